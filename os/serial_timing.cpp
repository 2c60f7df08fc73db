/*
 * Turns a COMMTIMEOUTS record and a byte count into millisecond limits, with -1 for no limit.
 * Reads are matched against two MAXDWORD special cases before the general rule, and the general
 * read total and the write limit share one capped sum.
 */
#include <cstdint>

#include "os/serial_port.h"

namespace lyr {

namespace {

// multiplier * count + constant in milliseconds. The largest sum is just
// below 2^64, so it is added unsigned and capped to the signed range.
int64_t Limit(uint32_t multiplier, uint32_t count, uint32_t constant) {
    // Widening comes before the multiplication, as a 32-bit product would wrap.
    uint64_t sum = uint64_t{multiplier} * count + constant;
    return sum > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(sum);
}

}  // namespace

ReadPlan MakeReadPlan(const COMMTIMEOUTS& t, uint32_t count) {
    if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0)
        return ReadPlan{true, false, -1, -1};
    // A constant of 0 or MAXDWORD falls through to the general rule, where MAXDWORD is an ordinary
    // interval.
    if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
        t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < MAXDWORD)
        return ReadPlan{false, true, t.ReadTotalTimeoutConstant, -1};
    int64_t total = -1;
    // A multiplier alone with a count of 0 gives a total of 0, which is not the same as no limit.
    if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0)
        total = Limit(t.ReadTotalTimeoutMultiplier, count, t.ReadTotalTimeoutConstant);
    int64_t interval = t.ReadIntervalTimeout != 0 ? int64_t{t.ReadIntervalTimeout} : -1;
    return ReadPlan{false, false, total, interval};
}

int64_t WriteLimitMs(const COMMTIMEOUTS& t, uint32_t count) {
    if (t.WriteTotalTimeoutMultiplier == 0 && t.WriteTotalTimeoutConstant == 0) return -1;
    return Limit(t.WriteTotalTimeoutMultiplier, count, t.WriteTotalTimeoutConstant);
}

}  // namespace lyr
