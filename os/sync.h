// sync.h: the platform's internal locks.
//
// lyr::Mutex is a futex-based lock that costs two atomic operations when
// uncontended and sleeps in the kernel only when another task holds it.
// It is not recursive and not owned-checked. lyr::MutexLock holds a Mutex
// for the life of a scope. Internal code uses these (and the exported
// semaphores where the interface names one); nothing outside os/ calls pthreads or
// the futex system call.
#ifndef LYR_OS_SYNC_H
#define LYR_OS_SYNC_H

#include <atomic>
#include <cstdint>

#include "os/thread_annotations.h"

namespace lyr {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE() {
        uint32_t expected = 0;
        if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
        LockSlow();
    }
    bool TryLock() TRY_ACQUIRE(true) {
        uint32_t expected = 0;
        return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire);
    }
    void Unlock() RELEASE() {
        if (state_.exchange(0, std::memory_order_release) == 2) WakeOne();
    }

private:
    void LockSlow();
    void WakeOne();
    // 0 free, 1 held, 2 held with sleepers.
    std::atomic<uint32_t> state_{0};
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
