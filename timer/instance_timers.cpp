// The instances' timer calls and their timer lists (number -> handle).
#include <climits>
#include <ctime>
#include <new>

#include "core/app_settings.h"
#include "core/layer_hooks.h"
#include "core/platform_global.h"
#include "mem/mem_pools.h"
#include "os/atomic_field.h"
#include "timer/timer_node.h"
#include "timer/timer_service.h"

namespace lyr {

namespace {

// Holds an instance's timerLock for a scope. An instance that was never
// started has no lock; its list is then only touched by its owner.
class TimerListLock {
public:
    explicit TimerListLock(LyrSemHandle sem) : sem_(sem && LyrSemTake(sem) != 0 ? sem : nullptr) {}
    ~TimerListLock() {
        if (sem_) LyrSemGive(sem_);
    }
    TimerListLock(const TimerListLock&) = delete;
    TimerListLock& operator=(const TimerListLock&) = delete;

private:
    LyrSemHandle sem_;  // the lock held, or null
};

// The list is guarded by the instance's timerLock. Both are fields of the
// public CInstance and the lock is a semaphore, which the thread-safety
// analysis cannot see: every use of ListOf is inside a TimerListLock.
InstTimerInfo*& ListOf(CInstance* inst) { return reinterpret_cast<InstTimerInfo*&>(inst->timerList); }

bool RefusedApp(uint16_t appId) { return appId == 0 || appId > LYR_MAX_APP_NUM; }

// Prints a trace line when the owning application traces timers.
void Trace(uint16_t appId, uint16_t instId, const char* format, LyrU32 timerNo) {
    CApp* app = AppAt(appId);
    if (!app) return;
    int screen, file;
    if (AppTraceOn(*app, TRC_TIMER, &screen, &file)) {
        LyrTrcPrintf(screen, file, format, static_cast<int>(appId), static_cast<int>(instId),
                     static_cast<int>(timerNo));
    }
}

// Pushes an entry; false when the pool had none.
bool AddEntry(CInstance* inst, LyrU32 timerNo, void* handle) {
    TimerListLock hold(inst->timerLock);
    void* p = InstTimeStack().GetStack();
    if (!p) return false;
    InstTimerInfo* e = new (p) InstTimerInfo{};
    e->timerNo = timerNo;
    e->handle = static_cast<TimerNode*>(handle);
    e->next = ListOf(inst);
    ListOf(inst) = e;
    return true;
}

// Unlinks the newest entry for `timerNo` (whose handle is `handle`, when
// one is given) and gives it back.
void RemoveEntry(CInstance* inst, LyrU32 timerNo, const void* handle) {
    TimerListLock hold(inst->timerLock);
    for (InstTimerInfo** at = &ListOf(inst); *at; at = &(*at)->next) {
        InstTimerInfo* e = *at;
        if (e->timerNo != timerNo || (handle != nullptr && e->handle != handle)) continue;
        *at = e->next;
        *e = InstTimerInfo{};
        InstTimeStack().ReturnStack(e);
        return;
    }
}

// Records the armed timer; one that cannot be recorded could never be
// killed by number, so it is killed and the call refused.
int Record(CInstance* inst, uint16_t appId, uint16_t instId, LyrU32 timerNo, TimerNode* node) {
    if (AddEntry(inst, timerNo, node)) return LYR_OK;
    Timers().KillTimerNode(appId, instId, timerNo, node);
    return LYR_FAIL;
}

// Local date and time -> calendar seconds, or -1 when outside
// 1970..2038-01-19 (the range of a signed 32-bit count).
int64_t CalendarSeconds(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second) {
    struct tm t = {};
    t.tm_year = static_cast<int>(year) - 1900;
    t.tm_mon = static_cast<int>(month) - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    const time_t secs = mktime(&t);
    if (secs < 0 || secs > INT32_MAX) return -1;
    return static_cast<int64_t>(secs);
}

}  // namespace

void ForgetInstTimer(CInstance* inst, uint32_t timerNo, const void* handle) {
    if (inst && handle) RemoveEntry(inst, timerNo, handle);
}

void InstanceTimersRelease(CInstance* inst) {
    if (!inst) return;
    const uint16_t appId = inst->GetAppID();
    const uint16_t instId = inst->GetInsID();
    // One hold of the service lock for the whole list, so that the timer
    // task cannot deliver into the list while it goes away.
    CTimerManager& timers = Timers();
    MutexLock service(timers.ServiceLock());
    TimerListLock hold(inst->timerLock);
    InstTimerInfo* e = ListOf(inst);
    ListOf(inst) = nullptr;
    while (e) {
        InstTimerInfo* next = e->next;
        timers.KillTimerNodeLocked(appId, instId, e->timerNo, e->handle);
        *e = InstTimerInfo{};
        InstTimeStack().ReturnStack(e);
        e = next;
    }
}

namespace {

int ArmRelTimer(CInstance* self, LyrU32 timerNo, LyrS32 ms, LyrU32 param) {
    const uint16_t app = self->GetAppID();
    const uint16_t inst = self->GetInsID();
    if (RefusedApp(app) || inst == CInstance::BY_ALIAS) return LYR_FAIL;
    if (void* old = self->FindInstTimerInfo(timerNo)) {
        Timers().KillTimerNode(app, inst, timerNo, static_cast<TimerNode*>(old));
        self->DelInstTimerInfo(timerNo);
    }
    Trace(app, inst, "app %d, ins %d set timer %d\n", timerNo);
    TimerNode* node = Timers().AddRelTimer(app, inst, timerNo, static_cast<uint32_t>(ms), param);
    if (!node) return LYR_FAIL;
    return Record(self, app, inst, timerNo, node);
}

int KillRelTimer(CInstance* self, LyrU32 timerNo) {
    const uint16_t app = self->GetAppID();
    const uint16_t inst = self->GetInsID();
    if (RefusedApp(app)) return LYR_FAIL;
    void* handle = self->FindInstTimerInfo(timerNo);
    if (!handle) return LYR_FAIL;
    Trace(app, inst, "app %d, ins %d kill timer %d\n", timerNo);
    Timers().KillTimerNode(app, inst, timerNo, static_cast<TimerNode*>(handle));
    self->DelInstTimerInfo(timerNo);
    return LYR_OK;
}

void ShowStats() { LyrTimerShow(); }

constexpr TimerHooks kInstanceTimerHooks{ArmRelTimer, KillRelTimer, InstanceTimersRelease, ShowStats};

// Instances may arm timers before LyrInit: the core learns how to reach
// them as soon as the library is loaded (start-up registers them again).
[[maybe_unused]] const bool g_linked = (SetTimerHooks(&kInstanceTimerHooks), true);

}  // namespace

const TimerHooks* InstanceTimerHooks() { return &kInstanceTimerHooks; }

}  // namespace lyr

using lyr::InstTimerInfo;
using lyr::TimerNode;

int CInstance::SetTimer(LyrU32 timerNo, LyrS32 ms, LyrU32 param) { return lyr::ArmRelTimer(this, timerNo, ms, param); }

int CInstance::SetAbsTimer(LyrU32 timerNo, uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
                           uint8_t second, LyrU32 param) {
    if (month > 12 || day > 31 || hour > 23 || minute > 59 || second > 59) return LYR_FAIL;
    const int64_t target = lyr::CalendarSeconds(year, month, day, hour, minute, second);
    if (target < 0) return LYR_FAIL;
    if (target - static_cast<int64_t>(time(nullptr)) <= 0) return LYR_FAIL;
    const uint16_t app = GetAppID();
    const uint16_t inst = GetInsID();
    if (lyr::RefusedApp(app) || inst == BY_ALIAS) return LYR_FAIL;
    if (FindInstTimerInfo(timerNo)) {
        lyr::Timers().KillAbsTimerById(app, inst, timerNo);
        DelInstTimerInfo(timerNo);
    }
    lyr::Trace(app, inst, "app %d, ins %d set AbsTimer %d\n", timerNo);
    TimerNode* node = lyr::Timers().AddAbsTimer(app, inst, timerNo, target, param);
    if (!node) return LYR_FAIL;
    return lyr::Record(this, app, inst, timerNo, node);
}

int CInstance::KillTimer(LyrU32 timerNo) { return lyr::KillRelTimer(this, timerNo); }

int CInstance::KillAbsTimer(LyrU32 timerNo) {
    const uint16_t app = GetAppID();
    const uint16_t inst = GetInsID();
    if (lyr::RefusedApp(app) || inst == BY_ALIAS) return LYR_FAIL;
    lyr::Trace(app, inst, "app %d, ins %d del AbsTimer %d\n", timerNo);
    return lyr::Timers().KillAbsTimerById(app, inst, timerNo) == 1 ? LYR_OK : LYR_FAIL;
}

void CInstance::AddInstTimerInfo(LyrU32 timerNo, void* handle) { lyr::AddEntry(this, timerNo, handle); }

void CInstance::DelInstTimerInfo(LyrU32 timerNo) { lyr::RemoveEntry(this, timerNo, nullptr); }

void* CInstance::FindInstTimerInfo(LyrU32 timerNo) {
    lyr::TimerListLock hold(timerLock);
    for (InstTimerInfo* e = lyr::ListOf(this); e; e = e->next) {
        if (e->timerNo == timerNo) return e->handle;
    }
    return nullptr;
}

void CInstance::DelAllInstTimerInfo() {
    lyr::TimerListLock hold(timerLock);
    InstTimerInfo* e = lyr::ListOf(this);
    lyr::ListOf(this) = nullptr;
    while (e) {
        InstTimerInfo* next = e->next;
        *e = InstTimerInfo{};
        lyr::InstTimeStack().ReturnStack(e);
        e = next;
    }
}
