// LyrAppEntry, the application task: take a record, deliver it, answer it
// if it was synchronous, release it.
#include "core/app_entry.h"

#include "core/app_name.h"
#include "core/app_state.h"
#include "core/call_reply.h"
#include "core/main_records.h"
#include "core/message.h"
#include "core/msg_trace.h"
#include "core/platform_global.h"
#include "os/atomic_field.h"
#include "os/os_internal.h"

namespace lyr {

namespace {

// Releases the record being processed (and its reply) however the task
// leaves the step, also when it ends inside an instance's send.
class RecordFreedAtStepEnd {
public:
    // curMsg is written atomically: the listing and tests read it from
    // other tasks.
    RecordFreedAtStepEnd(CApp* app, CMessage* rec) : app_(app), rec_(rec) {
        AtomicStore(app_->curMsg, rec, std::memory_order_release);
    }
    ~RecordFreedAtStepEnd() {
        AtomicStore(app_->curMsg, nullptr, std::memory_order_release);
        LyrFreeMem(rec_->ackbuf);
        LyrFreeMem(rec_);
    }
    RecordFreedAtStepEnd(const RecordFreedAtStepEnd&) = delete;
    RecordFreedAtStepEnd& operator=(const RecordFreedAtStepEnd&) = delete;

private:
    CApp* app_;
    CMessage* rec_;
};

// Clears the running mark of the application object when the task ends,
// whether it returns, exits or is terminated.
class RunningMark {
public:
    explicit RunningMark(CApp* app) : app_(app) {}
    ~RunningMark() { AppTaskEnded(app_); }
    RunningMark(const RunningMark&) = delete;
    RunningMark& operator=(const RunningMark&) = delete;

private:
    CApp* app_;
};

// Records the step in the application's history and runs the instance's
// entry function on the record.
void EnterInstance(CApp* app, CInstance* inst, CMessage* rec) {
    AppHistoryAdd(app, inst->insId, lyr::AtomicLoad(inst->curState, std::memory_order_relaxed), rec->event,
                  AtomicLoad(app->lastSendEvent, std::memory_order_relaxed));
    inst->InstanceEntry(rec);
}

void AnswerToSender(CMessage* rec, uint16_t event) {
    LyrPost(rec->srcid, event, rec->content, rec->length, rec->srcnode, rec->dstid, rec->dstnode, 2000);
}

void EnterIdleInstance(CApp* app, CMessage* rec, uint16_t limit) {
    uint16_t n = app->InstanceCount();
    if (n > limit) n = limit;
    if (n > 0) {
        uint16_t cursor = static_cast<uint16_t>(app->pendCursor % n);
        app->pendCursor = cursor;
        for (uint16_t k = 1; k <= n; ++k) {
            uint16_t no = static_cast<uint16_t>((cursor + k - 1) % n + 1);
            CInstance* inst = app->InstanceAt(no);
            if (inst != nullptr && lyr::AtomicLoad(inst->curState, std::memory_order_relaxed) == 0) {
                app->pendCursor = no;
                EnterInstance(app, inst, rec);
                return;
            }
        }
    }
    LyrPost(rec->srcid, LYR_OVERFLOW, rec->content, rec->length, rec->srcnode, 0, 0, 2000);
}

void EnterActiveInstances(CApp* app, CMessage* rec, uint16_t limit) {
    for (uint16_t no = 1; no <= limit; ++no) {
        CInstance* inst = app->InstanceAt(no);
        if (inst != nullptr && lyr::AtomicLoad(inst->curState, std::memory_order_relaxed) != 0)
            EnterInstance(app, inst, rec);
    }
}

void DispatchToInstances(CApp* app, CMessage* rec, uint16_t no, uint16_t limit) {
    switch (no) {
    case CInstance::IDLE_ANY:
        EnterIdleInstance(app, rec, limit);
        return;
    case CInstance::DAEMON:
        if (CInstance* d = app->InstanceAt(CInstance::DAEMON)) {
            AppHistoryAdd(app, d->insId, lyr::AtomicLoad(d->curState, std::memory_order_relaxed), rec->event,
                          AtomicLoad(app->lastSendEvent, std::memory_order_relaxed));
            d->DaemonInstanceEntry(rec, app);
        }
        return;
    case CInstance::ECHO:
        LyrPost(LYR_MAKE_ID(app->appId, 0), LYR_APPCONN_ACK, nullptr, 0, 0, kPlatformSrcId, 0, 2000);
        return;
    case CInstance::BROADCAST_ACK:
        EnterActiveInstances(app, rec, limit);
        AnswerToSender(rec, LYR_BROADCASTACK);
        return;
    case CInstance::BROADCAST:
        EnterActiveInstances(app, rec, limit);
        return;
    default:
        break;
    }
    if (no > limit) {
        LyrLog(1, "Lyr: illegal instance appid %d instid %d instmax %d\n", static_cast<int>(app->appId),
               static_cast<int>(no), static_cast<int>(limit));
        LyrLog(1, "pMsg srcnode(%d) dstnode(%d) dstid(%d) srcid(%d) type(%d) event(%d) length(%d)\n",
               static_cast<int>(rec->srcnode), static_cast<int>(rec->dstnode), static_cast<int>(rec->dstid),
               static_cast<int>(rec->srcid), static_cast<int>(rec->type), static_cast<int>(rec->event),
               static_cast<int>(rec->length));
        return;
    }
    if (CInstance* inst = app->InstanceAt(no)) EnterInstance(app, inst, rec);
}

void AnswerSync(CMessage* rec) {
    uint16_t len = rec->ackbuf != nullptr ? rec->acklen : 0;
    if (rec->type == MSGT_INST_SEND) {
        LyrPostMsg(rec->srcid, SYNC_REPLY_EVENT, rec->ackbuf, len, rec->srcnode, rec->dstid, rec->dstnode, 0,
                   MSGT_INST_REPLY, 2000);
    } else if (rec->type == MSGT_CALL_SEND) {
        if (rec->srcnode == 0) {
            CallReplyDeliver(rec->ackbuf, len);
        } else {
            LyrPostMsg(rec->srcid, SYNC_REPLY_EVENT, rec->ackbuf, len, rec->srcnode, rec->dstid, rec->dstnode, 0,
                       MSGT_CALL_REPLY, 2000);
        }
    }
}

// A received record's trace line with the application's name, which
// another task may be replacing.
void TraceReceived(int toScreen, int toFile, const char* heading, const CApp& app, const CMessage& rec) {
    WithAppName(&app, [&](const char* name) { TraceMessage(toScreen, toFile, heading, name, app.appId, rec); });
}

// The coarse clock as the end of one record's handling left it: the start
// of the next one when that follows at once (no wait for the mailbox, no
// trace output in between).
struct RecordClock {
    uint32_t tick = 0;
    bool valid = false;
};

// One record, start to end. False when the task must end.
bool HandleRecord(CApp* app, CMessage* rec, uint16_t limit, RecordClock* clock) {
    RecordFreedAtStepEnd hold(app, rec);
    bool clockValid = clock->valid;
    clock->valid = false;
    if (rec->length == 0 && rec->content != nullptr) return true;
    if (rec->event == LYR_QUIT) {
        if (DropForeignQuit(*app, *rec)) return true;
        return false;
    }
    int toScreen = 0, toFile = 0;
    bool tracing = AppMsgTraceOn(*app, &toScreen, &toFile);
    uint16_t no = static_cast<uint16_t>(rec->dstid & 0xffffu);
    if (no == CInstance::BY_ALIAS) {
        CInstance* inst = app->FindInstByAlias(rec->alias, rec->aliaslen);
        if (inst == nullptr) {
            if (tracing) {
                TraceReceived(toScreen, toFile, "alias message recved but instance not found, app: %s = %d\n", *app,
                              *rec);
            }
            return true;
        }
        rec->dstid = LYR_MAKE_ID(inst->appId, inst->insId);
        no = inst->insId;
    }
    if (rec->type == MSGT_INST_REPLY || rec->type == MSGT_CALL_REPLY) {
        if (tracing) {
            TraceReceived(toScreen, toFile, "Lyr: unexpected syncack message recved in app: %s = %d\n", *app, *rec);
        }
        return true;
    }
    if (tracing) TraceReceived(toScreen, toFile, "message recved app: %s = %d\n", *app, *rec);
    // The coarse clock: the maximum is shown in milliseconds, and a
    // reading of a few ms' resolution costs far less than the precise
    // clock. Records handled back to back share a reading: one's end is
    // the next one's start.
    uint32_t start = clockValid && !tracing ? clock->tick : CoarseTickMs();
    DispatchToInstances(app, rec, no, limit);
    AnswerSync(rec);
    uint32_t end = CoarseTickMs();
    clock->tick = end;
    clock->valid = true;
    uint32_t took = end - start;
    uint32_t top = PlatformGlobal().maxProcTime.load(std::memory_order_relaxed);
    if (took > top) PlatformGlobal().maxProcTime.store(took, std::memory_order_relaxed);
    return true;
}

// The next record: parked ones first, then the main mailbox. False when the
// main mailbox can no longer be read. `*fresh` is false when the record was
// at hand (see TakeMainRecord).
bool NextRecord(CApp* app, CMessage** rec, bool* fresh) {
    LyrU32 got = 0;
    if (app->bakMsgNum > 0) {
        *fresh = false;
        --app->bakMsgNum;
        if (LyrRcvMsg(app->bakRead, -1, rec, sizeof *rec, &got) != 0) return true;
        *rec = nullptr;
        return true;
    }
    if (!TakeMainRecord(app, rec, fresh)) return false;
    app->MsgProcessedNumInc();
    return true;
}

}  // namespace

bool DropForeignQuit(const CApp& app, const CMessage& rec) {
    if (rec.srcnode == 0) return false;
    LyrLog(1, "Lyr: LYR_QUIT from node %d to app%d dropped.\n", static_cast<int>(rec.srcnode),
           static_cast<int>(app.appId));
    return true;
}

void AppTaskQuit(CApp* app) {
    app->QuitApp();
    LyrTaskExit();
    __builtin_unreachable();
}

}  // namespace lyr

extern "C" LYR_API void LyrAppEntry(uintptr_t param) {
    CApp* app = reinterpret_cast<CApp*>(param);
    if (app == nullptr) return;
    lyr::BlockSigpipe();
    lyr::RunningMark mark(app);
    lyr::MainRecords batch(app);
    lyr::RecordClock clock;
    const uint16_t limit = app->InstanceCount();
    for (;;) {
        if (lyr::AppQuitRequested(app->appId)) {
            app->QuitApp();
            return;
        }
        CMessage* rec = nullptr;
        bool fresh;
        if (!lyr::NextRecord(app, &rec, &fresh)) {
            LyrPrintf(1, 0, "lyrrcvmsg fail, quit app[%d]\n", static_cast<int>(app->appId));
            return;
        }
        if (rec == nullptr) {
            clock.valid = false;
            LyrLog(1, "Lyr: LyrAppEntry LyrRcvMsg fail, addr=%d.\n", 0);
            continue;
        }
        if (fresh) clock.valid = false;
        if (!lyr::HandleRecord(app, rec, limit, &clock)) {
            app->QuitApp();
            return;
        }
    }
}
