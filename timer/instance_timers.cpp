// Placeholder instance timers: every timer is refused. Replaced by the
// timer service implementation.
#include "lyr.h"
#include "timer/timer_service.h"

namespace lyr {
int TimerServiceStart() { return 1; }
void TimerServiceAbortStart() {}
}  // namespace lyr

int CInstance::SetTimer(LyrU32, LyrS32, LyrU32) { return 1; }
int CInstance::SetAbsTimer(LyrU32, uint16_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, LyrU32) {
    return 1;
}
int CInstance::KillTimer(LyrU32) { return 1; }
int CInstance::KillAbsTimer(LyrU32) { return 1; }
void CInstance::AddInstTimerInfo(LyrU32, void*) {}
void CInstance::DelInstTimerInfo(LyrU32) {}
void* CInstance::FindInstTimerInfo(LyrU32) { return nullptr; }
void CInstance::DelAllInstTimerInfo() {}
