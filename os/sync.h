// sync.h: the platform's internal locks.
//
// lyr::Mutex is a futex-based lock that costs two atomic operations when
// uncontended and sleeps in the kernel only when another task holds it.
// It is kept over std::mutex for its size (4 bytes, so it sits beside the
// fields it guards without a line of its own) and its uncontended cost
// (bench/mailbox_bench BM_Lock, one lock and unlock, medians of 5, one
// run: 9.13 ns against 10.0 for std::mutex and 10.5 for glibc's adaptive
// mutex; four threads on one lock 28.7 ns against 27.4 and 32.4, a tie).
// It is not recursive. In debug and sanitizer builds it records its holder,
// and unlocking a lock the calling task does not hold aborts with a text.
// lyr::MutexLock holds a Mutex for the life of a scope. Internal code uses these (and the exported
// semaphores where the interface names one); nothing outside os/ calls pthreads or
// the futex system call.
#ifndef LYR_OS_SYNC_H
#define LYR_OS_SYNC_H

#include <atomic>
#include <cstdint>

#include "os/thread_annotations.h"

#if !defined(NDEBUG) || defined(LYR_SANITIZED_BUILD)
#define LYR_MUTEX_OWNER_CHECK 1
#else
#define LYR_MUTEX_OWNER_CHECK 0
#endif

namespace lyr {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE() {
        uint32_t expected = 0;
        if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) LockSlow();
        NoteHolder();
    }
    bool TryLock() TRY_ACQUIRE(true) {
        uint32_t expected = 0;
        if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return false;
        NoteHolder();
        return true;
    }
    void Unlock() RELEASE() {
        CheckHolder();
        if (state_.exchange(0, std::memory_order_release) == 2) WakeOne();
    }

private:
    void LockSlow();
    void WakeOne();
    // 0 free, 1 held, 2 held with sleepers.
    std::atomic<uint32_t> state_{0};
#if LYR_MUTEX_OWNER_CHECK
    static const void* Self() {
        static thread_local char tag;
        return &tag;
    }
    void NoteHolder() { holder_.store(Self(), std::memory_order_relaxed); }
    void CheckHolder() {
        if (holder_.load(std::memory_order_relaxed) != Self()) UnlockedByOther();
        holder_.store(nullptr, std::memory_order_relaxed);
    }
    [[noreturn]] static void UnlockedByOther();
    std::atomic<const void*> holder_{nullptr};
#else
    void NoteHolder() {}
    void CheckHolder() {}
#endif
};

class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.Lock(); }
    ~MutexLock() RELEASE() { m_.Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_;
};

// A lock with one favoured task, which takes and gives it without a locked
// instruction (an application's task, which takes its history's lock for
// every record it delivers): the favoured side raises its mark and looks
// at the others' mark; another task takes an inner Mutex, raises the
// others' mark, makes the process-wide barrier (ProcessBarrier) so that
// the favoured task's mark is seen, and waits until the favoured task is
// out. Where the kernel has no such barrier both sides fence instead.
// Only one task may use the favoured side at a time; not recursive.
class CAPABILITY("mutex") FavouredLock {
public:
    constexpr FavouredLock() = default;
    FavouredLock(const FavouredLock&) = delete;
    FavouredLock& operator=(const FavouredLock&) = delete;

    void LockFavoured() ACQUIRE();
    void UnlockFavoured() RELEASE();
    void Lock() ACQUIRE();
    void Unlock() RELEASE();

private:
    std::atomic<uint32_t> favouredIn_{0};
    std::atomic<uint32_t> othersIn_{0};
    Mutex others_;
};

// Holds a FavouredLock for a scope, on the favoured side when `favoured`.
class SCOPED_CAPABILITY FavouredLockHold {
public:
    FavouredLockHold(FavouredLock& l, bool favoured) ACQUIRE(l) : l_(l), favoured_(favoured) {
        if (favoured_)
            l_.LockFavoured();
        else
            l_.Lock();
    }
    ~FavouredLockHold() RELEASE() {
        if (favoured_)
            l_.UnlockFavoured();
        else
            l_.Unlock();
    }
    FavouredLockHold(const FavouredLockHold&) = delete;
    FavouredLockHold& operator=(const FavouredLockHold&) = delete;

private:
    FavouredLock& l_;
    bool favoured_;
};

// Blocks while *word == expected, until FutexWake or a spurious wake-up.
// `timeoutMs` < 0 waits without limit. Returns false on time-out.
bool FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeoutMs);
// Wakes at most `count` tasks blocked in FutexWait on `word`.
void FutexWake(std::atomic<uint32_t>* word, int count);

// The heavy side of an asymmetric fence: when it returns true, every thread
// of the process has passed a full memory barrier since the call began, so
// a flag the caller stored before the call is seen by every load those
// threads make afterwards, and every store they made before is seen by the
// caller. The light side is then a compiler barrier. False when the kernel
// lacks the call; ProcessBarrierAvailable() tells beforehand (it registers
// the process the first time, and its answer does not change afterwards).
bool ProcessBarrierAvailable();
bool ProcessBarrier();

}  // namespace lyr

#endif  // LYR_OS_SYNC_H
