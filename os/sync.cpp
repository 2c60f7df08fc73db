/*
 * Puts tasks to sleep and wakes them on 32-bit futex words, and builds the contended path of Mutex
 * and both sides of FavouredLock on that. Each sleeping loop looks at its word again after
 * FutexWait, because a return does not prove that the value changed. FavouredLock rests on each
 * side storing its own mark, fencing, then loading the other's: at least one of two racing sides
 * sees the other and waits. Both sides must therefore agree on the kind of fence, which is settled
 * once per process.
 */
#include "os/sync.h"

#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>

#include "os/spin_wait.h"

namespace lyr {

bool FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeoutMs) {
    timespec ts{};
    timespec* tsp = nullptr;
    if (timeoutMs >= 0) {
        // The time is relative: 1500 ms becomes 1 s and 500000000 ns.
        ts.tv_sec = timeoutMs / 1000;
        ts.tv_nsec = (timeoutMs % 1000) * 1000000;
        tsp = &ts;
    }
    long rc = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, tsp, nullptr, 0);
    // An interruption, or a word that no longer held `expected`, also gives true.
    return !(rc == -1 && errno == ETIMEDOUT);
}

void FutexWake(std::atomic<uint32_t>* word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

namespace {

bool RegisterProcessBarrier() {
    long cmds = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (cmds < 0 || (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

}  // namespace

bool ProcessBarrierAvailable() {
    static const bool available = RegisterProcessBarrier();
    return available;
}

bool ProcessBarrier() {
    if (!ProcessBarrierAvailable()) return false;
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) return true;
    // A process made by fork() may have to register afresh.
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 &&
           syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
}

void Mutex::LockSlow() {
    // A short spin catches holders that are about to let go.
    auto taken = [this] {
        // A failed exchange overwrites `expected`, so each round starts again from 0.
        uint32_t expected = 0;
        return state_.load(std::memory_order_relaxed) == 0 &&
               state_.compare_exchange_weak(expected, 1, std::memory_order_acquire);
    };
    // After the spin the lock is taken as 2, not 1, since other sleepers may remain: at worst
    // Unlock makes one needless wake.
    if (SpinRounds(100, taken)) return;
    while (state_.exchange(2, std::memory_order_acquire) != 0) FutexWait(&state_, 2, -1);
}

void Mutex::WakeOne() { FutexWake(&state_, 1); }

namespace {

// Both sides of a FavouredLock pair a store of their own mark with a load of
// the other's: the favoured side needs only a compiler barrier when the
// others make the process-wide one.
bool FavouredUsesBarrier() {
    static const bool barrier = ProcessBarrierAvailable();
    return barrier;
}

void FavouredFence() {
    if (FavouredUsesBarrier())
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}

void OthersFence() {
    if (!FavouredUsesBarrier()) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    } else if (!ProcessBarrier()) {
        // The favoured side made only a compiler barrier, so going on could let both sides in.
        std::fputs("Lyr: the process-wide barrier failed\n", stderr);
        std::abort();
    }
}

}  // namespace

// The lock primitive itself: the analysis checks its users.
void FavouredLock::LockFavoured() NO_THREAD_SAFETY_ANALYSIS {
    for (;;) {
        favouredIn_.store(1, std::memory_order_relaxed);
        FavouredFence();
        if (othersIn_.load(std::memory_order_acquire) == 0) return;
        // Another task wants it: step back until it is done.
        favouredIn_.store(0, std::memory_order_release);
        // Lock() may be asleep on this mark; without the wake each side would sleep waiting for
        // the other.
        FutexWake(&favouredIn_, INT_MAX);
        while (othersIn_.load(std::memory_order_acquire) != 0) FutexWait(&othersIn_, 1, -1);
    }
}

void FavouredLock::UnlockFavoured() NO_THREAD_SAFETY_ANALYSIS {
    favouredIn_.store(0, std::memory_order_release);
    // Keeps the load below from passing the store above, which could miss a sleeper that still saw
    // 1.
    FavouredFence();
    if (othersIn_.load(std::memory_order_relaxed) != 0) FutexWake(&favouredIn_, INT_MAX);
}

void FavouredLock::Lock() NO_THREAD_SAFETY_ANALYSIS {
    // Held until Unlock, so othersIn_ has one writer at a time and 0 or 1 is enough.
    others_.Lock();
    othersIn_.store(1, std::memory_order_seq_cst);
    OthersFence();
    auto out = [&] { return favouredIn_.load(std::memory_order_acquire) == 0; };
    if (SpinRounds(100, out)) return;
    while (!out()) FutexWait(&favouredIn_, 1, -1);
}

void FavouredLock::Unlock() NO_THREAD_SAFETY_ANALYSIS {
    // Cleared before others_ is released: later, it could erase the mark of the next task in
    // Lock().
    othersIn_.store(0, std::memory_order_release);
    FutexWake(&othersIn_, INT_MAX);
    others_.Unlock();
}

#if LYR_MUTEX_OWNER_CHECK
void Mutex::UnlockedByOther() {
    std::fputs("Lyr: a task unlocked a lock it does not hold\n", stderr);
    std::abort();
}
#endif

}  // namespace lyr
