#include "os/sync.h"

#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "os/spin_wait.h"

namespace lyr {

bool FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeoutMs) {
    timespec ts{};
    timespec* tsp = nullptr;
    if (timeoutMs >= 0) {
        ts.tv_sec = timeoutMs / 1000;
        ts.tv_nsec = (timeoutMs % 1000) * 1000000;
        tsp = &ts;
    }
    long rc = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, tsp, nullptr, 0);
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
        uint32_t expected = 0;
        return state_.load(std::memory_order_relaxed) == 0 &&
               state_.compare_exchange_weak(expected, 1, std::memory_order_acquire);
    };
    if (SpinRounds(100, taken)) return;
    while (state_.exchange(2, std::memory_order_acquire) != 0) FutexWait(&state_, 2, -1);
}

void Mutex::WakeOne() { FutexWake(&state_, 1); }

#if LYR_MUTEX_OWNER_CHECK
void Mutex::UnlockedByOther() {
    std::fputs("Lyr: a task unlocked a lock it does not hold\n", stderr);
    std::abort();
}
#endif

}  // namespace lyr
