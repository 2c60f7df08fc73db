// Placeholder instance timers: every timer is refused. Replaced by the
// timer service implementation.
#include "lyr.h"
#include "timer/timer_service.h"

namespace lyr {
void InstanceTimersRelease(CInstance*) {}
}  // namespace lyr

extern "C" int TimerSysInit(void) { return 1; }
extern "C" void* SetTimerEx(LyrU32, LyrU32, LyrU32, LyrU32, LyrU32) { return nullptr; }
extern "C" int LyrTimerShow(void) { return 0; }
extern "C" void TimerShowAll(void) {}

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
