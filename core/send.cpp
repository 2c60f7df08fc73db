// Posting and synchronous send from instances, and LyrSend for any task.
#include <cstring>

#include "core/app_entry.h"
#include "core/app_state.h"
#include "core/call_reply.h"
#include "core/main_records.h"
#include "core/layer_hooks.h"
#include "core/message.h"
#include "core/msg_trace.h"
#include "core/platform_global.h"
#include "core/post.h"
#include "os/atomic_field.h"

namespace lyr {

namespace {

// What a synchronous caller gets back.
struct ReplyTarget {
    // TakeReply accepts a null buffer: the caller then learns only the length and the result.
    void* buf;
    uint16_t size;
    uint16_t* outLen;
    LyrU32 node;  // the node the request went to: the only one that may answer
};

// Copies the reply when it fits; stores its length in every case.
int TakeReply(const ReplyTarget& t, const void* content, uint16_t length) {
    // The length goes out before the size check, so a caller whose buffer was too small learns the
    // size it needs. With size 8, an answer of 12 bytes stores 12, copies nothing and returns
    // LYR_REPLY_TOO_BIG; an answer of 4 bytes stores 4 and is copied.
    if (t.outLen != nullptr) *t.outLen = length;
    if (length > t.size) return LYR_REPLY_TOO_BIG;
    if (length > 0 && t.buf != nullptr && content != nullptr) std::memcpy(t.buf, content, length);
    return LYR_OK;
}

// LyrSend's wait, shared by the id and the alias form. `post` posts the
// type 3 record and returns its result.
template <class PostFn>
int CallSend(PostFn post, const ReplyTarget& target, uint16_t timeout) {
    const uint32_t dstnode = target.node;
    CPlatformGlobal& g = PlatformGlobal();
    LyrTaskSafe();
    // Held through the whole exchange, the wait included: there is one reply buffer in the
    // platform global, so calls through here run one after another.
    MutexLock whole(g.initLock);
    // Armed before the post, because the answer may arrive before post returns. The node given
    // here is the one the wait below names too.
    if (!CallReplyArm(dstnode)) {
        LyrTaskUnsafe();
        return LYR_FAIL;
    }
    int posted = post();
    // Nothing will answer a record that was not posted, so the arming is taken back and the caller
    // gets the post's own result code.
    if (posted != LYR_OK) {
        CallReplyDisarm();
        LyrTaskUnsafe();
        return posted;
    }
    // A timeout of 0 does not wait: the record is already posted, yet the caller gets LYR_NO_REPLY
    // at once. InstanceSend differs, as 0 there means a wait without a time limit.
    if (timeout == 0 || !CallReplyWait(timeout, dstnode)) {
        CallReplyDisarm();
        LyrTaskUnsafe();
        return LYR_NO_REPLY;
    }
    int result;
    {
        // The copy and the reset of the length happen under one hold of replyLock, so the bytes
        // and their length belong to the same answer.
        MutexLock hold(g.replyLock);
        result = TakeReply(target, g.replyBuf, g.replyLen);
        g.replyLen = 0;
    }
    LyrTaskUnsafe();
    return result;
}

// The wait of CInstance::send in the application's own task: records that
// are not the answer are parked in the backup mailbox for the task loop.
// `killTimer` kills the send's time-out (only when `timed`).
template <class KillFn>
int InstanceWait(CApp* app, const ReplyTarget& target, bool timed, KillFn killTimer) {
    // Called on the exits that leave a timer running. The exit on the send's own expiry skips it.
    auto kill = [&] {
        if (timed) killTimer();
    };
    for (;;) {
        // Asked before every take, so a quit request is seen even while a stream of other records
        // keeps the loop busy.
        if (AppQuitRequested(app->appId)) AppTaskQuit(app);
        CMessage* rec = nullptr;
        bool fresh;
        if (!TakeMainRecord(app, &rec, &fresh)) {
            // A closed mailbox never yields another record: give up rather
            // than spin on it.
            LyrLog(1, "Lyr: CInstance::send LyrRcvMsg fail, addr=%d.\n", 0);
            kill();
            return LYR_FAIL;
        }
        // A successful take without a record is only logged and tried again; only a failed take
        // ends the wait.
        if (rec == nullptr) {
            LyrLog(1, "Lyr: CInstance::send LyrRcvMsg fail, addr=%d.\n", 0);
            continue;
        }
        // Counted here for every record taken, also for those that are only parked below.
        app->MsgProcessedNumInc();
        // From here the record is freed on every way out of this pass, by return, continue or
        // break, unless the parking below releases it.
        RecordPtr owned(rec);
        // A quit that DropForeignQuit does not drop ends the task; the record and the timer are
        // disposed of first. A dropped one is freed by the continue below and the wait goes on.
        if (rec->event == LYR_QUIT && !DropForeignQuit(*app, *rec)) {
            owned.reset();
            kill();
            AppTaskQuit(app);
        }
        if (rec->event == LYR_QUIT) continue;
        switch (rec->type) {
        case MSGT_INST_REPLY:
            // An answer from another node must not end this wait. The break leaves only the
            // switch, so the record is freed and the loop takes the next one, with the time-out
            // still running.
            if (rec->srcnode != target.node) {
                LyrLog(1, "Lyr: reply from node %d dropped in CInstance::send, the request went to node %d.\n",
                       static_cast<int>(rec->srcnode), static_cast<int>(target.node));
                break;
            }
            kill();
            return TakeReply(target, rec->content, rec->length);
        case MSGT_TIMER:
            // The event is compared with the low 16 bits of the timer id. Expiries of the
            // instance's or the application's other timers fall through and are parked like posts.
            if (rec->event == (SYNC_SEND_TIMER & 0xffff)) {
                // Without a time-out of its own this wait armed no timer:
                // the expiry is a left-over, not its end.
                if (timed) return LYR_NO_REPLY;
                break;
            }
            [[fallthrough]];
        case MSGT_POST:
        case MSGT_INST_SEND:
        case MSGT_CALL_SEND: {
            // Only this task reads the backup mailbox: a write to it when
            // full would wait for ever.
            if (app->bakMsgNum >= MailboxCapacity(app->maxWaiting) ||
                LyrSndMsg(app->bakWrite, &rec, sizeof rec, 2000) == 0) {
                LyrLog(1, "Lyr: send message to mailbox failed in CInstance::send().\n");
                kill();
                return LYR_FAIL;
            }
            // The mailbox now holds the pointer, so ownership passes to whoever reads it.
            // Releasing earlier would leak the record when the write fails; not releasing would
            // leave a freed pointer in the mailbox.
            owned.release();
            // Keeps bakMsgNum in step with the mailbox, as the capacity test above relies on it.
            app->BakMsgNumInc();
            break;
        }
        default:
            kill();
            LyrLog(1, "Lyr: unknown message type encountered in CInstance::send.\n");
            return LYR_FAIL;
        }
    }
}

// CInstance::send after its record is built: arms the time-out, posts
// with `post` and waits for the answer.
template <class PostFn>
int InstanceSend(CInstance* inst, CApp* app, const ReplyTarget& target, uint16_t timeout, PostFn post) {
    // The time-out is armed before the post: when no timer can be armed,
    // nothing is sent and no orphan reply can arrive later.
    bool timed = timeout != 0;
    // With a timeout of 0 no timer is armed, and the wait ends only with an answer, a quit or a
    // failure.
    if (timed && ArmInstanceTimer(inst, SYNC_SEND_TIMER, timeout, 0) != 0) return LYR_FAIL;
    if (post() != 0) {
        // No wait will follow, so the timer must go: its expiry would otherwise reach the
        // application later as a stray record.
        if (timed) KillInstanceTimer(inst, SYNC_SEND_TIMER);
        return LYR_FAIL;
    }
    return InstanceWait(app, target, timed, [inst] { KillInstanceTimer(inst, SYNC_SEND_TIMER); });
}

}  // namespace

int SendByAlias(const char* alias, uint8_t aliasLen, uint16_t appId, uint16_t event, const void* content,
                uint16_t length, LyrU32 dstnode, LyrU32 srcid, LyrU32 srcnode, void* ackbuf, uint16_t ackbufsize,
                uint16_t* acklen, uint16_t timeout) {
    const lyr::RecordFields f =
        AliasFields(alias, aliasLen, appId, event, content, length, dstnode, srcid, srcnode, MSGT_CALL_SEND);
    lyr::TraceOutgoing(nullptr, "\nmessage send app %s = %d\n", f);
    // Captures the fields by reference, which is sound because CallSend runs it before this
    // function returns.
    auto post = [&] { return PostFieldsByAlias(f, 1); };
    return CallSend(post, ReplyTarget{ackbuf, ackbufsize, acklen, dstnode}, timeout);
}

}  // namespace lyr

namespace {

// Used by the two post forms; the send forms look the application up themselves and print their
// own text.
CApp* SenderApp(uint16_t appId) {
    CApp* app = lyr::AppAt(appId);
    if (app == nullptr) {
        LyrLog(1, "Lyr: instance's appId=%d error.\n", static_cast<int>(appId));
    }
    return app;
}

}  // namespace

int CInstance::post(LyrU32 dstid, uint16_t event, const void* content, uint16_t length, LyrU32 dstnode) {
    CApp* app = SenderApp(appId);
    if (app == nullptr) return LYR_FAIL;
    LyrU32 srcid = LYR_MAKE_ID(appId, insId);
    // The source node is not named and keeps its default; the alias form passes 0 for it
    // explicitly.
    const lyr::RecordFields f{.dstid = dstid,
                              .event = event,
                              .content = content,
                              .length = length,
                              .dstnode = dstnode,
                              .srcid = srcid,
                              .type = MSGT_POST};
    lyr::TraceOutgoing(app, "message post app: %s = %d\n", f);
    return lyr::PostFieldsById(f, 1);
}

int CInstance::post(const char* alias, uint8_t aliasLen, uint16_t dstApp, uint16_t event, const void* content,
                    uint16_t length, LyrU32 dstnode) {
    CApp* app = SenderApp(appId);
    if (app == nullptr) return LYR_FAIL;
    LyrU32 srcid = LYR_MAKE_ID(appId, insId);
    const lyr::RecordFields f =
        lyr::AliasFields(alias, aliasLen, dstApp, event, content, length, dstnode, srcid, 0, MSGT_POST);
    lyr::TraceOutgoing(app, "message post app: %s = %d\n", f);
    return lyr::PostFieldsByAlias(f, 1);
}

// Blocks the application's task until the answer comes. Other records that arrive meanwhile are
// parked, not handled, so no other entry of this application runs inside the call.
int CInstance::send(LyrU32 dstid, uint16_t event, const void* content, uint16_t length, LyrU32 dstnode, void* ackbuf,
                    uint16_t ackbufsize, uint16_t* acklen, uint16_t timeout) {
    CApp* app = lyr::AppAt(appId);
    if (app == nullptr) {
        LyrPrintf(1, 0, "Lyr: fatal error in CInstance::send(): pcApp is NULL.\n");
        return LYR_FAIL;
    }
    LyrU32 srcid = LYR_MAKE_ID(appId, insId);
    const lyr::RecordFields f{.dstid = dstid,
                              .event = event,
                              .content = content,
                              .length = length,
                              .dstnode = dstnode,
                              .srcid = srcid,
                              .type = MSGT_INST_SEND};
    lyr::TraceOutgoing(app, "message send app %s = %d\n", f);
    return lyr::InstanceSend(this, app, {ackbuf, ackbufsize, acklen, dstnode}, timeout,
                             [&] { return lyr::PostFieldsById(f, 1); });
}

int CInstance::send(const char* alias, uint8_t aliasLen, uint16_t dstApp, uint16_t event, const void* content,
                    uint16_t length, LyrU32 dstnode, void* ackbuf, uint16_t ackbufsize, uint16_t* acklen,
                    uint16_t timeout) {
    CApp* app = lyr::AppAt(appId);
    if (app == nullptr) {
        LyrPrintf(1, 0, "Lyr: fatal error in CInstance::send(): pcApp is NULL.\n");
        return LYR_FAIL;
    }
    LyrU32 srcid = LYR_MAKE_ID(appId, insId);
    const lyr::RecordFields f =
        lyr::AliasFields(alias, aliasLen, dstApp, event, content, length, dstnode, srcid, 0, MSGT_INST_SEND);
    // The leading newline and the missing space before the number are part of the expected text:
    // the send trace test looks for exactly this form.
    lyr::TraceOutgoing(app, "\nmessage send app %s =%d\n", f);
    return lyr::InstanceSend(this, app, {ackbuf, ackbufsize, acklen, dstnode}, timeout,
                             [&] { return lyr::PostFieldsByAlias(f, 1); });
}

int CInstance::SetSyncAck(const void* replyBytes, uint16_t length) {
    // An empty answer cannot be set: null bytes or a length of 0 fail, as does anything longer
    // than LYR_MAX_MSG_LEN.
    if (replyBytes == nullptr || length == 0 || length > LYR_MAX_MSG_LEN) return LYR_FAIL;
    CApp* app = lyr::AppAt(appId);
    // The answer is attached to the record now being delivered; with none current there is nothing
    // to answer and the call fails.
    CMessage* cur = app != nullptr ? lyr::AtomicLoad(app->curMsg, std::memory_order_acquire) : nullptr;
    if (cur == nullptr) return LYR_FAIL;
    // The new copy is complete before the old answer is freed, so a failed allocation keeps the
    // earlier answer, and the bytes passed in may even lie in it. After several calls the last one
    // counts.
    auto* copy = static_cast<char*>(LyrAllocMem(length));
    if (copy == nullptr) return LYR_FAIL;
    std::memcpy(copy, replyBytes, length);
    LyrFreeMem(cur->ackbuf);
    cur->ackbuf = copy;
    cur->acklen = length;
    return LYR_OK;
}

int CInstance::reply(const void* replyBytes, uint16_t length) { return SetSyncAck(replyBytes, length); }

extern "C" LYR_API int LyrSend(LyrU32 dstid, uint16_t event, const void* content, uint16_t length, LyrU32 dstnode,
                               LyrU32 srcid, LyrU32 srcnode, void* ackbuf, uint16_t ackbufsize, uint16_t* acklen,
                               uint16_t timeout) {
    const lyr::RecordFields f{.dstid = dstid,
                              .event = event,
                              .content = content,
                              .length = length,
                              .dstnode = dstnode,
                              .srcid = srcid,
                              .srcnode = srcnode,
                              .type = MSGT_CALL_SEND};
    // No application is known here, so the trace gets a null one and shows "(null) = 0".
    lyr::TraceOutgoing(nullptr, "\nmessage send app %s = %d\n", f);
    auto post = [&] { return lyr::PostFieldsById(f, 1); };
    return lyr::CallSend(post, {ackbuf, ackbufsize, acklen, dstnode}, timeout);
}
