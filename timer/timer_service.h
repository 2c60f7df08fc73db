// timer_service.h: the timer service's internal entry points.
//
// One CTimerManager per process, constant-initialised, so that timers can be
// armed before LyrInit (they start counting at once and are re-filed when the
// service starts). TimerSysInit (LyrInit) starts the timer task; the task
// ends on the platform's quitting flag after giving every timer back.
#ifndef LYR_TIMER_TIMER_SERVICE_H
#define LYR_TIMER_TIMER_SERVICE_H

#include "core/layer_hooks.h"
#include "lyr.h"
#include "timer/timer_manager.h"

namespace lyr {

// The process-wide timer service. It reads LyrTickGet (replaceable through
// SetTickSource), posts with LyrPostMsg and reaches instances through the
// application table.
CTimerManager& Timers();

// Kills every timer in the instance's list and frees the list (the
// application quits). Safe on an empty list and twice. Must not be called
// with the instance's timer-list lock held.
void InstanceTimersRelease(CInstance* inst);

// The instances' timers as the messaging core reaches them
// (core/layer_hooks.h): CInstance::SetTimer, CInstance::KillTimer,
// InstanceTimersRelease and LyrTimerShow.
const TimerHooks* InstanceTimerHooks();

// Removes the instance's list entry for `timerNo` whose handle is `handle`
// (a timer that fired or was dropped); other entries stay.
void ForgetInstTimer(CInstance* inst, uint32_t timerNo, const void* handle);

}  // namespace lyr

#endif  // LYR_TIMER_TIMER_SERVICE_H
