// CApp::CreateApp: the steps that bring an application up, undone together
// when one of them fails.
#include <cstring>

#include "core/app_settings.h"
#include "core/app_state.h"
#include "core/message.h"
#include "core/platform_global.h"
#include "os/atomic_field.h"
#include "os/mailbox.h"
#include "os/task_list.h"

namespace {

constexpr uint8_t kMinAppPriority = 80;
constexpr LyrU32 kMinAppStack = 204800;

// The refusals: an id outside 1..512, or this object's task still running
// (two tasks working on one object would corrupt it). Another object under
// the id is only warned about: it is replaced.
bool CreationAllowed(CApp& app, uint16_t id) {
    if (id == 0 || id > LYR_MAX_APP_NUM) {
        LyrLog(1, "Lyr: illegal appId=%d.\n", static_cast<int>(id));
        return false;
    }
    if (lyr::AppTaskRunning(&app)) {
        LyrLog(1, "Lyr: app%d create twice, maybe cause to unexpected issue.\n", static_cast<int>(id));
        return false;
    }
    if (lyr::AppAt(id) != nullptr) {
        LyrLog(1, "Lyr: app%d create twice, maybe cause to unexpected issue.\n", static_cast<int>(id));
    }
    return true;
}

// Forgets what an earlier run of this object left behind: counters, trace
// sets and thresholds, history, aliases.
void ResetForRun(CApp& app, const char* name, uint16_t id, uint8_t prio, uint16_t queueSize) {
    app.priority = prio < kMinAppPriority ? kMinAppPriority : prio;
    if (name != nullptr) app.SetName(name);
    app.ResetAliasTable();

    app.msgInCome = 0;
    app.msgProcessed = 0;
    app.msgWaitingTop = 0;
    lyr::AppCounters& counters = lyr::CountersOf(id);
    counters.inComeAdjust.store(0, std::memory_order_relaxed);
    counters.processed.store(0, std::memory_order_relaxed);
    counters.processedSeen.store(0, std::memory_order_relaxed);
    counters.processedAtRest.store(0, std::memory_order_relaxed);
    app.timersProcessed = 0;
    app.msgdropped = 0;
    app.bakMsgNum = 0;
    lyr::AppSettingsClear(app);
    app.histHead = app.histTail = 0;
    app.maxWaiting = queueSize;
    app.appId = id;
    app.pendCursor = 0;
    app.curMsg = nullptr;
}

void PrepareInstance(CInstance* inst, uint16_t appId, uint16_t insId, uint8_t maxAlias) {
    inst->appId = appId;
    inst->insId = insId;
    lyr::AtomicStore(inst->curState, 0, std::memory_order_relaxed);
    inst->lastState = 0;
    inst->maxAliasLen = maxAlias;
    lyr::AtomicStore(inst->aliasLen, 0, std::memory_order_relaxed);
    if (maxAlias > 0) std::memset(inst->aliasBuf, 0, sizeof inst->aliasBuf);
    inst->timerLock = nullptr;
    LyrSemBCreate(&inst->timerLock);
    inst->timerList = nullptr;
}

// The daemon and every instance learn their numbers and get a timer lock;
// a missing one is reported and skipped.
void PrepareInstances(CApp& app, uint16_t id) {
    uint8_t maxAlias = app.MaxAliasLength();
    if (CInstance* d = app.InstanceAt(CInstance::DAEMON)) {
        PrepareInstance(d, id, CInstance::DAEMON, maxAlias);
    } else {
        LyrLog(1, "Lyr: CInstance::DAEMON is NULL\n");
    }
    uint16_t count = app.InstanceCount();
    for (uint16_t i = 1; i <= count; ++i) {
        if (CInstance* inst = app.InstanceAt(i)) {
            PrepareInstance(inst, id, i, maxAlias);
        } else {
            LyrLog(1, "Lyr: Instance%d is NULL\n", static_cast<int>(i));
        }
    }
}

// What CreateApp has made so far: the two mailboxes, the table entry and
// the task mark. Unless committed, the destructor undoes it all, so every
// early return leaves the object and the table as they were.
class Creation {
public:
    Creation(CApp& app, uint16_t id) : app_(app), id_(id), slot_(&lyr::PlatformGlobal().appTable[id - 1]) {}
    ~Creation() {
        if (!committed_) Undo();
    }
    Creation(const Creation&) = delete;
    Creation& operator=(const Creation&) = delete;

    // The main and the backup mailbox, each with room for the drop rule.
    bool OpenMailboxes(uint16_t queueSize, const char* shown) {
        // The main mailbox ("LyrAppMailbox") has a lane per posting task.
        if (queueSize == 0 || !lyr::Mailbox::CreateLaned(lyr::MailboxCapacity(queueSize), &read_, &write_)) {
            read_ = write_ = nullptr;
            LyrLog(1, "Lyr: create %s task mailbox fail\n", shown);
            return false;
        }
        if (!LyrCreateMailbox("LyrAppBakMailbox", lyr::MailboxCapacity(queueSize), sizeof(CMessage*), &bakRead_,
                              &bakWrite_)) {
            bakRead_ = bakWrite_ = nullptr;
            LyrLog(1, "Lyr: create %s task's backup mailbox fail\n", shown);
            return false;
        }
        return true;
    }

    // The entry goes into the table before the task starts, so that the
    // task's first posts to its own application are delivered.
    void Publish() {
        lyr::AtomicStore(app_.mailRead, read_, std::memory_order_release);
        app_.bakRead = bakRead_;
        app_.bakWrite = bakWrite_;
        app_.appLock = nullptr;  // the history's lock lives in the core (HistoryLock)
        lyr::AtomicStore(app_.mailWrite, write_, std::memory_order_release);
        previous_ = lyr::AtomicExchange(*slot_, &app_, std::memory_order_acq_rel);
        lyr::AppQuitClear(id_);
        lyr::AppTaskStarted(&app_, id_);
        published_ = true;
    }

    bool StartTask(LyrU32 stackSize, const char* shown) {
        LyrU32 stack = stackSize < kMinAppStack ? kMinAppStack : stackSize;
        LyrU32 tid = 0;
        LyrTaskHandle task = LyrTaskCreate(LyrAppEntry, app_.appName != nullptr ? app_.appName : "LyrApp",
                                           app_.priority, stack, reinterpret_cast<uintptr_t>(&app_), 0, &tid);
        if (task == nullptr) {
            LyrLog(1, "Lyr: create %s task fail\n", shown);
            return false;
        }
        app_.taskHandle = task;
        app_.taskId = tid;
        return true;
    }

    void Commit() { committed_ = true; }

private:
    void Undo() {
        if (published_) {
            lyr::AppTaskEnded(&app_);
            CApp* self = &app_;
            lyr::AtomicCompareExchange(*slot_, self, previous_, std::memory_order_acq_rel, std::memory_order_acquire);
            lyr::AtomicStore(app_.mailWrite, nullptr, std::memory_order_release);
            lyr::AtomicStore(app_.mailRead, nullptr, std::memory_order_release);
            app_.bakRead = app_.bakWrite = nullptr;
        }
        if (read_ != nullptr || write_ != nullptr) LyrCloseMailbox(read_, write_);
        if (bakRead_ != nullptr || bakWrite_ != nullptr) LyrCloseMailbox(bakRead_, bakWrite_);
    }

    CApp& app_;
    const uint16_t id_;
    CApp** const slot_;
    CApp* previous_ = nullptr;
    LyrMbHandle read_ = nullptr;
    LyrMbHandle write_ = nullptr;
    LyrMbHandle bakRead_ = nullptr;
    LyrMbHandle bakWrite_ = nullptr;
    bool published_ = false;
    bool committed_ = false;
};

// Registers the started task so that LyrQuit waits for it. A name that the
// registry refuses (none, or 40 characters or more) leaves the task
// unregistered: LyrQuit will not wait for it, so nobody else would give
// the handle back.
void RegisterTask(CApp& app) {
    LyrTaskHandle task = app.taskHandle;
    if (!lyr::TaskRegistry().Add(task, app.taskId, app.appName)) {
        app.taskHandle = nullptr;
        LyrTaskHandleClose(task);
    }
}

}  // namespace

int CApp::CreateApp(const char* name, uint16_t id, uint8_t prio, uint16_t queueSize, LyrU32 stackSize) {
    if (!CreationAllowed(*this, id)) return LYR_FAIL;
    ResetForRun(*this, name, id, prio, queueSize);
    PrepareInstances(*this, id);

    const char* shown = appName != nullptr ? appName : "(null)";
    Creation creation(*this, id);
    if (!creation.OpenMailboxes(queueSize, shown)) return LYR_FAIL;
    creation.Publish();
    if (!creation.StartTask(stackSize, shown)) return LYR_FAIL;
    creation.Commit();
    RegisterTask(*this);
    return LYR_OK;
}
