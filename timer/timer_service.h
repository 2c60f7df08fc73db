// timer_service.h: the timer service's internal entry points.
#ifndef LYR_TIMER_TIMER_SERVICE_H
#define LYR_TIMER_TIMER_SERVICE_H

#include "lyr.h"

namespace lyr {

// Kills every timer in the instance's list and frees the list (the
// application quits). Safe on an empty list and twice.
void InstanceTimersRelease(CInstance* inst);

}  // namespace lyr

#endif  // LYR_TIMER_TIMER_SERVICE_H
