// proc_clock.h: the clock that times each delivery for the processing-time
// maximum.
#ifndef LYR_CORE_PROC_CLOCK_H
#define LYR_CORE_PROC_CLOCK_H

#include <cstdint>

namespace lyr {

// Milliseconds of a coarse monotonic clock (resolution of a few ms, like the
// tick the maximum was first measured with). Read twice per delivered
// record, so it must cost next to nothing: the precise tick of LyrTickGet
// costs several times more. Only differences of two readings mean anything.
uint32_t ProcClockMs();

}  // namespace lyr

#endif  // LYR_CORE_PROC_CLOCK_H
