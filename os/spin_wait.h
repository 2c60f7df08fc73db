// spin_wait.h: the platform's one policy for looking before sleeping.
//
// A task that waits for something another task is about to do (the reply
// of a quick exchange, the next record of a burst, a lock about to be let
// go) first looks for it for a short while and only then sleeps in the
// kernel: a wake-up costs far more than the look.
#ifndef LYR_OS_SPIN_WAIT_H
#define LYR_OS_SPIN_WAIT_H

#include <atomic>
#include <climits>
#include <cstdint>

#include "os/os_internal.h"

namespace lyr {

// One round of a spin: tells the processor that this is a busy wait.
inline void CpuRelax() { __builtin_ia32_pause(); }

// Looks at most `rounds` times for `ready()`; true as soon as it holds.
template <class Ready>
inline bool SpinRounds(int rounds, Ready&& ready) {
    for (int i = 0; i < rounds; ++i) {
        if (ready()) return true;
        CpuRelax();
    }
    return false;
}

// Spin-then-sleep for a waiter whose waits come in exchanges: it looks for
// up to a window only when its previous wait was no longer than that (an
// exchange is under way), and goes straight to sleep after a long wait or a
// time-out. One object per waiting site; its memory of the last wait is
// relaxed, for several tasks may wait there in turn.
class AdaptiveSpin {
public:
    constexpr AdaptiveSpin() = default;

    // Begins a wait at MonotonicNs() (stored in `*start`) and looks for
    // `ready()` for up to `windowNs`: true once it holds, false when the
    // caller is to sleep.
    template <class Ready>
    bool Spin(int64_t windowNs, Ready&& ready, int64_t* start) {
        *start = MonotonicNs();
        if (windowNs <= 0 || lastWaitNs_.load(std::memory_order_relaxed) > windowNs) return false;
        do {
            if (ready()) return true;
            CpuRelax();
        } while (MonotonicNs() - *start < windowNs);
        return false;
    }
    // The wait begun at `start` has ended.
    void Ended(int64_t start) { lastWaitNs_.store(MonotonicNs() - start, std::memory_order_relaxed); }
    // The wait ended without its result (a time-out): the next one sleeps.
    void EndedWithout() { lastWaitNs_.store(INT64_MAX, std::memory_order_relaxed); }

private:
    std::atomic<int64_t> lastWaitNs_{INT64_MAX};
};

}  // namespace lyr

#endif  // LYR_OS_SPIN_WAIT_H
