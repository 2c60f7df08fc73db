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

}  // namespace lyr

#endif  // LYR_OS_SYNC_H
