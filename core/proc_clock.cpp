/*
 * Folds the coarse monotonic clock into 32-bit milliseconds, which wrap after about 49.7 days.
 */
#include "core/proc_clock.h"

#include <time.h>

namespace lyr {

uint32_t ProcClockMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    // The unsigned difference of two readings stays right across a single wrap.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

}  // namespace lyr
