/*
 * Implements a pooled counting semaphore and its C entry points. Take, Give and Delete decode the
 * handle and enter the object's gate, which keeps the object out of the pool until the call
 * leaves. Takers try the count first and sleep on a separate sequence word; givers raise the
 * count, then bump that word and wake one taker if any is registered. Deletion closes the gate and
 * wakes them all.
 */
#include "os/semaphore.h"

#include <pthread.h>
#include <time.h>

#include <climits>

#include "os/os_internal.h"

namespace lyr {

namespace {

constinit ObjectPool<Semaphore> g_pool;

int64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class WaiterCount {
public:
    explicit WaiterCount(std::atomic<uint32_t>& n) : n_(n) { n_.fetch_add(1, std::memory_order_seq_cst); }
    // Runs also when a cancellation unwinds the wait, so the count does not keep a task that is
    // gone.
    ~WaiterCount() { n_.fetch_sub(1, std::memory_order_relaxed); }
    WaiterCount(const WaiterCount&) = delete;
    WaiterCount& operator=(const WaiterCount&) = delete;

private:
    std::atomic<uint32_t>& n_;
};

}  // namespace

Semaphore* Semaphore::Decode(LyrSemHandle h) {
    return reinterpret_cast<Semaphore*>(reinterpret_cast<uintptr_t>(h) & kHandleAddrMask);
}

void Semaphore::Finish(Semaphore* sem) { g_pool.Give(sem); }

LyrSemHandle Semaphore::Create(uint32_t initial, uint32_t maximum) {
    if (maximum == 0 || initial > maximum) return nullptr;
    Semaphore* sem = g_pool.Take();
    if (!sem) return nullptr;
    sem->count_.store(initial, std::memory_order_relaxed);
    sem->max_ = maximum;
    sem->gate_.Renew(sem->generation);
    return reinterpret_cast<LyrSemHandle>(MakeHandle(sem, sem->generation));
}

bool Semaphore::TryTake() {
    uint32_t c = count_.load(std::memory_order_seq_cst);
    // A failed exchange reloads c, so the loop ends once others have taken the last count.
    while (c > 0) {
        if (count_.compare_exchange_weak(c, c - 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
}

bool Semaphore::Take(LyrSemHandle h, int64_t ms) {
    if (!h) return false;
    Semaphore* sem = Decode(h);
    GateCall<Semaphore, Finish> call(sem, sem->gate_);
    uint16_t generation = HandleGeneration(reinterpret_cast<uintptr_t>(h));
    if (!CallGate::Usable(call.word(), generation)) return false;
    if (sem->TryTake()) return true;
    if (ms == 0) return false;
    int64_t deadline = ms > 0 ? MonotonicMs() + ms : 0;
    // Declared after the gate call and so destroyed before it: the waiter count is down again
    // before the object can go back to the pool.
    WaiterCount waiting(sem->waiters_);
    for (;;) {
        // Read before the count and the closed flag: if this reads 7 and a give then moves the
        // word to 8, the futex sees a mismatch and does not sleep, so no wake-up is lost.
        uint32_t seen = sem->wakeSeq_.load(std::memory_order_seq_cst);
        if (sem->TryTake()) return true;
        if (sem->gate_.Load() & CallGate::kClosed) return false;
        int64_t left = -1;
        if (ms > 0) {
            // Computed anew each round, since another task may win the count after a wake-up: with
            // ms = 100 and a wake-up after 30, the next wait gets 70.
            left = deadline - MonotonicMs();
            if (left <= 0) return false;
        }
        CancellableFutexWait(&sem->wakeSeq_, seen, left);
    }
}

bool Semaphore::Give(LyrSemHandle h) {
    if (!h) return false;
    Semaphore* sem = Decode(h);
    GateCall<Semaphore, Finish> call(sem, sem->gate_);
    if (!CallGate::Usable(call.word(), HandleGeneration(reinterpret_cast<uintptr_t>(h)))) return false;
    uint32_t c = sem->count_.load(std::memory_order_relaxed);
    do {
        if (c >= sem->max_) return false;
    } while (!sem->count_.compare_exchange_weak(c, c + 1, std::memory_order_seq_cst, std::memory_order_relaxed));
    // Pairs with a taker counting itself as waiting and then trying the count.
    if (sem->waiters_.load(std::memory_order_seq_cst) != 0) {
        sem->wakeSeq_.fetch_add(1, std::memory_order_seq_cst);
        FutexWake(&sem->wakeSeq_, 1);
    }
    return true;
}

bool Semaphore::Delete(LyrSemHandle h) {
    if (!h) return false;
    Semaphore* sem = Decode(h);
    GateCall<Semaphore, Finish> call(sem, sem->gate_);
    if (!CallGate::Usable(call.word(), HandleGeneration(reinterpret_cast<uintptr_t>(h)))) return false;
    // Two deletes may both pass the check above; the one that sets the flag succeeds.
    if (!sem->gate_.SetFlag(CallGate::kClosed)) return false;
    sem->wakeSeq_.fetch_add(1, std::memory_order_seq_cst);
    FutexWake(&sem->wakeSeq_, INT_MAX);
    return true;
}

}  // namespace lyr

extern "C" {

// Starts full, so the first take passes at once and a give before it fails.
LYR_API int LyrSemBCreate(LyrSemHandle* outSem) { return LyrSemCCreate(outSem, 1, 1); }

LYR_API int LyrSemCCreate(LyrSemHandle* outSem, LyrU32 initial, LyrU32 maximum) {
    if (!outSem) return 0;
    *outSem = lyr::Semaphore::Create(initial, maximum);
    return *outSem ? 1 : 0;
}

LYR_API int LyrSemTake(LyrSemHandle sem) { return lyr::Semaphore::Take(sem, -1) ? 1 : 0; }

LYR_API int LyrSemTakeByTime(LyrSemHandle sem, LyrU32 ms) {
    // 0xFFFFFFFF is the customary "wait forever".
    int64_t limit = ms == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(ms);
    return lyr::Semaphore::Take(sem, limit) ? 1 : 0;
}

LYR_API int LyrSemGive(LyrSemHandle sem) { return lyr::Semaphore::Give(sem) ? 1 : 0; }

LYR_API int LyrSemDelete(LyrSemHandle sem) { return lyr::Semaphore::Delete(sem) ? 1 : 0; }

}  // extern "C"
