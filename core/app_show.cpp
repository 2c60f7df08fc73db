// The show commands over the application table: LyrAppShow, LyrInstShow,
// LyrInstShowAll and LyrInstDump. They only read, without the applications'
// locks (the history is copied under its own), so values may be in motion.
#include "core/app_name.h"
#include "core/platform_global.h"
#include "os/atomic_field.h"

namespace lyr {

namespace {

// Lines printed before a show command sleeps for kPauseMs, so that a long listing comes out in
// portions.
constexpr uint32_t kLinesPerPause = 256;
constexpr LyrU32 kPauseMs = 256;

// Loads the length with acquire before the bytes are read, and passes it as the precision of %.*s
// so that printing stops at the alias's end.
void PrintAlias(const CInstance& inst, uint16_t app, uint16_t no) {
    // The alias is not NUL-terminated: print exactly its bytes.
    LyrPrintf(1, 0, "App is: %d, instance: %d, alias: %.*s, instance state: %d\n", app, no,
              static_cast<int>(lyr::AtomicLoad(inst.aliasLen, std::memory_order_acquire)), inst.aliasBuf,
              static_cast<int>(lyr::AtomicLoad(inst.curState, std::memory_order_relaxed)));
}

// Steps 2 to 5 of LyrInstShow for an existing application.
void ShowInstances(CApp* app, uint16_t appId) {
    // The name is printed inside the callback because it may be freed as soon as the name lock is
    // released. The pointer must not be kept for later.
    lyr::WithAppName(app,
                     [](const char* name) { LyrPrintf(1, 0, "application: %s\n", name != nullptr ? name : "(null)"); });
    uint16_t n = app->InstanceCount();
    LyrPrintf(1, 0, "Instance num in this application is : %d\n", n);
    uint32_t lines = 0;
    // The counter is wider than n, so the loop would still end if n were 65535; a 16-bit counter
    // would wrap to 0 and never pass it.
    for (uint32_t no = 1; no <= n; ++no) {
        CInstance* inst = app->InstanceAt(static_cast<uint16_t>(no));
        // Instances in state 0 are left out. The state is loaded again for printing, so a line may
        // still show 0 when the instance went idle in between.
        if (inst == nullptr || lyr::AtomicLoad(inst->curState, std::memory_order_relaxed) == 0) continue;
        if (lyr::AtomicLoad(inst->aliasLen, std::memory_order_acquire) > 0)
            PrintAlias(*inst, appId, static_cast<uint16_t>(no));
        else
            LyrPrintf(1, 0, "App is: %d, instance: %d, instance state: %d\n", appId, static_cast<int>(no),
                      static_cast<int>(lyr::AtomicLoad(inst->curState, std::memory_order_relaxed)));
        // The pause follows the 257th printed line, since the count must exceed 256. Skipped
        // instances do not count.
        if (++lines > kLinesPerPause) {
            LyrTaskDelay(kPauseMs);
            lines = 0;
        }
    }
    app->InstInfoShow();
}

}  // namespace

}  // namespace lyr

extern "C" {

// Walks the whole table and reads each application's counters while its task may be changing them,
// so the numbers of one block need not agree with each other.
LYR_API void LyrAppShow(void) {
    lyr::CPlatformGlobal& g = lyr::PlatformGlobal();
    LyrPrintf(1, 0, "dwGloFailDispNode: %d ,dwGloFailPostNode: %d,dwGloFailPostApp: %d\n",
              static_cast<int>(g.dwGloFailDispNode.load()), static_cast<int>(g.dwGloFailPostNode.load()),
              static_cast<int>(g.dwGloFailPostApp.load()));
    uint32_t lines = 0;
    for (uint32_t id = 1; id <= LYR_MAX_APP_NUM; ++id) {
        CApp* app = lyr::AppAt(id);
        if (app == nullptr) continue;
        lyr::WithAppName(app, [id](const char* name) {
            if (name != nullptr)
                LyrPrintf(1, 0, "app %d : \"%s\"", static_cast<int>(id), name);
            else
                LyrPrintf(1, 0, "app %d :", static_cast<int>(id));
        });
        LyrPrintf(1, 0, "\n\tmaxWaiting = %d\n", static_cast<int>(app->maxWaiting));
        LyrPrintf(1, 0, "\tmsgInCome = %d\n", static_cast<int>(app->GetMsgIncomeNum()));
        // This field is a snapshot, refreshed by the counter methods and every 256 records, so it
        // may lag behind the true count.
        LyrPrintf(1, 0, "\tmsgProcessed = %d\n", static_cast<int>(app->msgProcessed));
        LyrPrintf(1, 0, "\tmsgWaitingTop = %d\n", static_cast<int>(app->msgWaitingTop));
        LyrPrintf(1, 0, "\tmsgdropped = %d\n", static_cast<int>(app->msgdropped));
        LyrPrintf(1, 0, "\tscrnLogLevel = 0x%x\n", static_cast<unsigned>(app->scrnLogLevel));
        LyrPrintf(1, 0, "\tscrnTraceFlag = 0x%x\n\n", static_cast<unsigned>(app->scrnTraceFlag));
        // Counts the name line and the seven value lines. 32 applications make 256, which is not
        // yet over the limit, so the first pause comes after the 33rd.
        lines += 8;
        if (lines > lyr::kLinesPerPause) {
            LyrTaskDelay(lyr::kPauseMs);
            lines = 0;
        }
    }
}

// An id outside 1..512 returns without a word; only a valid id with no application gets the
// message.
LYR_API void LyrInstShow(uint16_t appId) {
    if (appId == 0 || appId > LYR_MAX_APP_NUM) return;
    CApp* app = lyr::AppAt(appId);
    if (app == nullptr) {
        LyrPrintf(1, 0, "this application is not exist!\n");
        return;
    }
    lyr::ShowInstances(app, appId);
}

LYR_API void LyrInstShowAll(void) {
    LyrPrintf(1, 0, "\n");
    for (uint32_t id = 1; id <= LYR_MAX_APP_NUM; ++id) {
        CApp* app = lyr::AppAt(id);
        if (app == nullptr) continue;
        LyrPrintf(1, 0, "the app id is :  %d\n", static_cast<int>(id));
        // ShowInstances starts its line count at 0 for each application, so pauses depend on the
        // length of one application's list and not on the whole output.
        lyr::ShowInstances(app, static_cast<uint16_t>(id));
        LyrPrintf(1, 0, "\n\n");
    }
    LyrPrintf(1, 0, "\n");
}

// The instance number selects the target: DAEMON the daemon instance through its own hook, 0 every
// instance, BROADCAST only those not in state 0, and another number that one instance. The hooks
// run in the caller's task, not in the application's.
LYR_API void LyrInstDump(uint16_t appId, uint16_t instNo, LyrU32 param) {
    if (appId == 0 || appId > LYR_MAX_APP_NUM) return;
    CApp* app = lyr::AppAt(appId);
    if (app == nullptr) {
        LyrPrintf(1, 0, "this application is not exist!\n");
        return;
    }
    if (instNo == CInstance::DAEMON) {
        if (CInstance* d = app->InstanceAt(CInstance::DAEMON)) d->DaemonInstanceDump(param);
        return;
    }
    if (instNo == 0 || instNo == CInstance::BROADCAST) {
        uint16_t n = app->InstanceCount();
        for (uint32_t no = 1; no <= n; ++no) {
            CInstance* inst = app->InstanceAt(static_cast<uint16_t>(no));
            if (inst == nullptr) continue;
            if (instNo == CInstance::BROADCAST && lyr::AtomicLoad(inst->curState, std::memory_order_relaxed) == 0)
                continue;
            inst->InstanceDump(param);
        }
        return;
    }
    if (CInstance* inst = app->InstanceAt(instNo)) inst->InstanceDump(param);
}

}  // extern "C"
