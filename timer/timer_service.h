// timer_service.h: the timer service's internal entry points.
#ifndef LYR_TIMER_TIMER_SERVICE_H
#define LYR_TIMER_TIMER_SERVICE_H

#include <cstdint>

namespace lyr {

// LyrInit step 11: starts and registers the timer task. 0 on failure.
int TimerServiceStart();

// Undoes a started timer service after a failed LyrInit.
void TimerServiceAbortStart();

}  // namespace lyr

#endif  // LYR_TIMER_TIMER_SERVICE_H
