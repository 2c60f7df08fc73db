// Posting: LyrPostMsg builds one record and hands its address over; the
// alias forms share everything after the build.
#include "core/post.h"

#include "core/app_state.h"
#include "core/layer_hooks.h"
#include "core/message.h"
#include "core/msg_trace.h"
#include "core/platform_global.h"
#include "os/atomic_field.h"

namespace lyr {

namespace {

constexpr char kDropText[] = "Lyr: postmsg, app %d's message dropped\n";
constexpr char kAliasDropText[] = "Lyr: postmsg, App%d's message dropped\n";

// Records the event on the sending application, found from the upper half of srcid: 0x00140001
// gives application 20. A source that is no application, or has no table entry, is skipped
// silently.
void NoteLastSendEvent(LyrU32 srcid, uint16_t event) {
    if (!IsAppId(srcid)) return;
    if (CApp* src = AppAt(srcid >> 16)) {
        AtomicStore(src->lastSendEvent, event, std::memory_order_relaxed);
    }
}

// Steps shared by both forms before the record is built. True when the
// post is finished already (the echo answer), with `*result` set.
bool PostPrologue(LyrU32 dstid, uint16_t event, LyrU32 srcid, int* result) {
    // Runs before the echo answer and before any delivery, so the noted event may belong to a post
    // that is never queued.
    NoteLastSendEvent(srcid, event);
    if (event == LYR_APPCONN_ACK) {
        LyrPrintf(1, 0, "Lyr: AppId %d received APP_CONNECT_ACK messaeg\n", static_cast<int>(dstid >> 16));
        *result = LYR_OK;
        return true;
    }
    return false;
}

}  // namespace

// Ownership decides the order here: `owned` frees the record on each failing return, and is
// released only where another holder takes over.
int PostRecord(CMessage* rec, int bDropIfFull, const char* dropText) {
    RecordPtr owned(rec);
    // The node layer takes the record whatever it returns, so it is released before the call. The
    // application table and the drop rule play no part on this route.
    if (rec->dstnode != 0) return ForwardToNode(owned.release(), rec->dstnode);

    uint32_t appId = rec->dstid >> 16;
    CApp* app = AppAt(appId);
    // An application without a mailbox is treated like a missing one: both leave mb null and count
    // as a failed post.
    LyrMbHandle mb = app != nullptr ? AtomicLoad(app->mailWrite, std::memory_order_acquire) : nullptr;
    if (mb == nullptr) {
        LyrLog(255, "Lyr: postmsg, app%d not exists\n", static_cast<int>(appId));
        PlatformGlobal().dwGloFailPostApp.fetch_add(1, std::memory_order_relaxed);
        return LYR_FAIL;
    }
    // The check and the write below are separate steps, so senders running at once can all pass
    // it. With a limit of 50 and 8 senders, up to 57 records may wait.
    if (bDropIfFull && AppWaitingFull(app, static_cast<uint16_t>(appId), mb)) {
        AtomicAdd(app->msgdropped, 1, std::memory_order_relaxed);
        LyrPrintf(1, 0, dropText, static_cast<int>(appId));
        return LYR_FAIL;
    }
    if (AppMailRecord(app, static_cast<uint16_t>(appId), mb, owned.get())) {
        // Released only after the mailbox has accepted the record. The receiving task may already
        // have freed it by now, so it must not be read here.
        owned.release();
        return LYR_OK;
    }
    // A failed mailbox write counts in the same counter as a drop by the rule above, but prints
    // its own text.
    AtomicAdd(app->msgdropped, 1, std::memory_order_relaxed);
    LyrPrintf(1, 0, "Lyr: postmsg, send message to app%d failed, discard it.\n", static_cast<int>(appId));
    return LYR_FAIL;
}

namespace {

// Builds the record of `f` and hands it to its destination (the common
// path of the id and alias forms of LyrPostMsg).
int BuildAndPost(const RecordFields& f, int bDropIfFull, const char* dropText) {
    int result = LYR_FAIL;
    // Comes before the node test, so a LYR_APPCONN_ACK is answered here even when it is addressed
    // to another node.
    if (PostPrologue(f.dstid, f.event, f.srcid, &result)) return result;
    // bDropIfFull and dropText have no effect on this route.
    if (f.dstnode != 0) {
        // The node layer copies the bytes into the node's queue itself: no
        // record is built for it.
        return ForwardViewToNode(RecordView(f), f.dstnode);
    }
    CMessage* rec = RecordBuild(f);
    if (rec == nullptr) return LYR_FAIL;
    return PostRecord(rec, bDropIfFull, dropText);
}

}  // namespace

int PostFieldsById(const RecordFields& f, int bDropIfFull) {
    // Needed ahead of BuildAndPost although RecordBuild checks too: the route to another node uses
    // RecordView, which narrows the length to 16 bits, so 65541 would become 5.
    if (f.length > LYR_MAX_MSG_LEN) return LYR_FAIL;
    return BuildAndPost(f, bDropIfFull, kDropText);
}

int PostFieldsByAlias(const RecordFields& f, int bDropIfFull) {
    // An alias is required because dstid names only the application and BY_ALIAS; without alias
    // bytes nothing would say which instance is meant. Refusing here also leaves the sender's last
    // event untouched.
    if (f.length > LYR_MAX_MSG_LEN || f.alias == nullptr || f.aliaslen == 0) return LYR_FAIL;
    return BuildAndPost(f, bDropIfFull, kAliasDropText);
}

int PostMsgByAlias(const char* alias, uint8_t aliasLen, uint16_t appId, LyrU32 dstnode, uint16_t event,
                   const void* content, uint16_t length, LyrU32 srcid, LyrU32 srcnode, int bDropIfFull, uint8_t type) {
    return PostFieldsByAlias(AliasFields(alias, aliasLen, appId, event, content, length, dstnode, srcid, srcnode, type),
                             bDropIfFull);
}

int PostByAlias(const char* alias, uint8_t aliasLen, uint16_t appId, uint16_t event, const void* content,
                uint16_t length, LyrU32 dstnode, LyrU32 srcid, LyrU32 srcnode) {
    const RecordFields f = AliasFields(alias, aliasLen, appId, event, content, length, dstnode, srcid, srcnode, MSGT_POST);
    // Traced before the checks, so a post that is then refused still shows up. The null sender
    // selects the process-wide trace set.
    TraceOutgoing(nullptr, "message post app: %s = %d\n", f);
    return PostFieldsByAlias(f, 1);
}

}  // namespace lyr

extern "C" {

LYR_API int LyrPostMsg(LyrU32 dstid, uint16_t event, const void* content, uint16_t length, LyrU32 dstnode, LyrU32 srcid,
                       LyrU32 srcnode, int bDropIfFull, uint8_t type, LyrS32 timeout) {
    (void)timeout;  // the mailbox write does not time out
    // Gives no trace of its own, unlike LyrPost, and leaves the alias fields at their empty
    // defaults.
    return lyr::PostFieldsById({.dstid = dstid,
                                .event = event,
                                .content = content,
                                .length = length,
                                .dstnode = dstnode,
                                .srcid = srcid,
                                .srcnode = srcnode,
                                .type = type},
                               bDropIfFull);
}

LYR_API int LyrPost(LyrU32 dstid, uint16_t event, const void* content, uint16_t length, LyrU32 dstnode, LyrU32 srcid,
                    LyrU32 srcnode, LyrS32 timeout) {
    (void)timeout;  // the mailbox write does not time out
    const lyr::RecordFields f{.dstid = dstid,
                              .event = event,
                              .content = content,
                              .length = length,
                              .dstnode = dstnode,
                              .srcid = srcid,
                              .srcnode = srcnode,
                              .type = MSGT_POST};
    lyr::TraceOutgoing(nullptr, "message post app: %s = %d\n", f);
    // The 1 turns the drop rule on, so a full application makes this return LYR_FAIL rather than
    // queue the record.
    return lyr::PostFieldsById(f, 1);
}

// Reads the same handle PostRecord writes to. Null covers an id outside 1..512, an unused table
// entry and an application with no mailbox.
LYR_API LyrMbHandle SendQueIdFind(uint16_t appId) {
    CApp* app = lyr::AppAt(appId);
    return app != nullptr ? lyr::AtomicLoad(app->mailWrite, std::memory_order_acquire) : nullptr;
}

// The read-side counterpart, with the same null cases; it loads mailRead, which is kept apart from
// mailWrite.
LYR_API LyrMbHandle RcvQueIdFind(uint16_t appId) {
    CApp* app = lyr::AppAt(appId);
    return app != nullptr ? lyr::AtomicLoad(app->mailRead, std::memory_order_acquire) : nullptr;
}

}  // extern "C"
