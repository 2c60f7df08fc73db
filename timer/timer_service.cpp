// The process-wide timer service, its task and the exported timer functions.
#include "os/task_list.h"
#include "timer/timer_service.h"

#include <cstdio>
#include <ctime>

#include "core/platform_global.h"
#include "mem/mem_pools.h"
#include "os/os_internal.h"

namespace lyr {

namespace {

constexpr uint8_t kTimerTaskPriority = 40;
constexpr LyrU32 kTimerTaskStack = 20480;
constexpr LyrU32 kPollMs = 3;
// With the 3 ms delay after each pass, 300 passes take at least 900 ms, so absolute timers, which
// are kept in whole seconds, are looked at about once a second.
constexpr uint32_t kAbsCheckEvery = 300;  // passes between two absolute-timer checks

uint32_t PlatformTick() { return LyrTickGet(); }

int64_t PlatformCalendarNow() { return static_cast<int64_t>(time(nullptr)); }

int PlatformPost(uint16_t appId, uint16_t instId, uint16_t event, uint32_t param) {
    return LyrPostMsg(LYR_MAKE_ID(appId, instId), event, &param, sizeof(param), 0, 0, 0, 1, MSGT_TIMER, 0);
}

// A timer can name an application that is not in the table, so a missing one is skipped and
// nothing is counted.
void PlatformProcessed(uint16_t appId) {
    if (CApp* app = AppAt(appId)) app->TimerProcessedIncrease();
}

// The node is passed along with the number because the instance may have armed the same number
// again meanwhile; matching both removes the fired timer's entry and keeps the newer one.
void PlatformForget(uint16_t appId, uint16_t instId, uint32_t timerNo, const void* node) {
    CApp* app = AppAt(appId);
    if (!app) return;
    if (CInstance* inst = app->InstanceAt(instId)) ForgetInstTimer(inst, timerNo, node);
}

constexpr TimerEnv kPlatformEnv = {PlatformTick, PlatformCalendarNow, PlatformPost, PlatformProcessed, PlatformForget};

// constinit makes the compiler refuse an initialiser that needs run-time code, so a static
// constructor elsewhere can use the manager whatever the initialisation order.
constinit CTimerManager g_timers{&kPlatformEnv, &TimerStack};

// Prints the five statistics lines; returns what the last print wrote.
int PrintStats() {
    CTimerManager& t = Timers();
    LyrPrintf(1, 0, "total active timer %d \n", t.ActiveNum());
    LyrPrintf(1, 0, "total free timer %d \n", t.FreeNum());
    LyrPrintf(1, 0, "total killed timer %d \n", t.KilledNum());
    LyrPrintf(1, 0, "total %d times reorder timer dueto post <timeout> failed \n", t.ReorderNum());
    // Read once, so that the printed line and the length computed from it use the same number even
    // if the timer task drops another timer in between.
    const int32_t dropped = t.DroppedNum();
    LyrPrintf(1, 0, "total %d timer dropped dueto exceed TTL\n", dropped);
    // With a null buffer and size 0, snprintf writes nothing and returns the length the text would
    // have; a count of 0 gives 39.
    return snprintf(nullptr, 0, "total %d timer dropped dueto exceed TTL\n", dropped);
}

}  // namespace

CTimerManager& Timers() { return g_timers; }

}  // namespace lyr

extern "C" {

void TimerTask(uintptr_t) {
    lyr::BlockSigpipe();
    lyr::CTimerManager& t = lyr::Timers();
    uint32_t passes = 0;
    while (!lyr::Quitting()) {
        t.RunTimers();
        if (++passes >= lyr::kAbsCheckEvery) {
            t.CheckAbsTimers();
            passes = 0;
        }
        LyrTaskDelay(lyr::kPollMs);
    }
    // Runs after the loop in the same task, so no pass of this task can be handling a timer while
    // the lists are emptied.
    t.ClearTimers();
    LyrTaskExit();
}

// Returns 1 on success and 0 when the task cannot be created. Start comes first because the new
// task may call RunTimers before LyrTaskCreate has even returned.
int TimerSysInit(void) {
    lyr::Timers().Start();
    LyrU32 taskId = 0;
    LyrTaskHandle task =
        LyrTaskCreate(TimerTask, "LyrTimerTask", lyr::kTimerTaskPriority, lyr::kTimerTaskStack, 0, 0, &taskId);
    if (!task) return 0;
    lyr::TaskRegistry().Add(task, taskId, "TimerTask");
    return 1;
}

void* SetTimerEx(LyrU32 appId, LyrU32 instId, LyrU32 timerId, LyrU32 intervalMs, LyrU32 param) {
    return lyr::Timers().AddRelTimer(static_cast<uint16_t>(appId), static_cast<uint16_t>(instId), timerId, intervalMs,
                                     param);
}

int LyrTimerShow(void) { return lyr::PrintStats(); }

void TimerShowAll(void) {
    lyr::PrintStats();
    lyr::Timers().ForEachShown([](int i, const lyr::TimerNode& n, int32_t left) {
        LyrPrintf(1, 0, "Timer Item%d: target appId=%d, instId=%d, timerid=%d, timeleft=%d ticks\n", i, n.appId,
                  n.instId, static_cast<int>(n.timerId), left);
    });
}

}  // extern "C"
