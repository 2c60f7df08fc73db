// task_priority.h: platform priorities (0 most urgent .. 255 least) and
// their six bands.
//
// Each band stands for one thread priority class of the platform's origin
// and is applied on Linux as a per-thread nice value. A thread reports the
// lower bound of its band.
#ifndef LYR_OS_TASK_PRIORITY_H
#define LYR_OS_TASK_PRIORITY_H

#include <cstdint>

namespace lyr {

struct PriorityBand {
    uint8_t low;       // first platform priority of the band, and what it reads as
    uint8_t high;      // last platform priority of the band
    int nice;          // the thread's nice value for the band
    const char* name;  // the thread priority class it stands for
};

inline constexpr PriorityBand kPriorityBands[] = {
    {0, 49, -10, "time critical"}, {50, 99, -5, "highest"},       {100, 119, -2, "above normal"},
    {120, 149, 0, "normal"},       {150, 199, 5, "below normal"}, {200, 255, 10, "lowest"},
};

// What a thread reads as when the platform never set its priority.
inline constexpr uint8_t kDefaultPriority = 120;

constexpr const PriorityBand& BandOf(uint8_t priority) {
    for (const PriorityBand& b : kPriorityBands)
        if (priority <= b.high) return b;
    return kPriorityBands[5];
}

}  // namespace lyr

#endif  // LYR_OS_TASK_PRIORITY_H
