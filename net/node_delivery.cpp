#include <cstdio>
#include <cstring>

#include "core/app_state.h"
#include "core/call_reply.h"
#include "core/msg_trace.h"
#include "core/platform_global.h"
#include "net/net_internal.h"
#include "net/node_table.h"
#include "os/atomic_field.h"

namespace lyr {

namespace {

void DeliverCallReply(CMessage* rec, uint32_t id) {
    // An empty reply sets the length to 0; a reply that no LyrSend waits for
    // is dropped.
    uint16_t len = rec->length > 0 && rec->content != nullptr ? rec->length : 0;
    CallReplyDeliver(rec->content, len, id);
    LyrFreeMem(rec);
}

void TraceUnknownApp(CMessage* rec, uint32_t id, uint32_t app) {
    char buf[MAX_LOG_MSG_LEN];
    int n = std::snprintf(buf, sizeof(buf), "\nLyr: node %d (%s) recv msg to unexist app%d\n", static_cast<int>(id),
                          DottedIp(NodePool().LastIp(id)).text, static_cast<int>(app));
    if (n <= 0 || n >= static_cast<int>(sizeof(buf))) return;
    size_t len = AppendMsgDump(buf, static_cast<size_t>(n), sizeof(buf), *rec);
    LyrMsgTrace(1, 1, buf, static_cast<LyrU32>(len));
}

}  // namespace

namespace {

// true when the record was taken; false only with `hold` set and the
// application at its waiting limit (the caller keeps the record).
bool HandToDestination(CMessage* rec, uint32_t id, bool hold) {
    if (rec->type == MSGT_CALL_REPLY) {
        DeliverCallReply(rec, id);
        return true;
    }
    uint32_t app = rec->dstid >> 16;
    // Timer expiries are made by this process's timer task only: one from a
    // peer would run the node manager's heartbeat check at the peer's pace
    // or cut an instance's send short.
    if (rec->type == MSGT_TIMER) {
        LyrLog(1, "Lyr: timer message from node %d to app%d dropped.\n", static_cast<int>(id), static_cast<int>(app));
        LyrFreeMem(rec);
        return true;
    }
    // A disconnect notice is this process's own word about a node it lost.
    if (rec->event == LYR_DISCONNECT) {
        LyrLog(1, "Lyr: disconnect notice from node %d to app%d dropped.\n", static_cast<int>(id),
               static_cast<int>(app));
        LyrFreeMem(rec);
        return true;
    }
    LyrMbHandle mb = app >= 1 && app <= LYR_MAX_APP_NUM ? SendQueIdFind(static_cast<uint16_t>(app)) : nullptr;
    if (mb == nullptr) {
        TraceUnknownApp(rec, id, app);
        LyrFreeMem(rec);
        return true;
    }
    CApp* a = AppAt(app);
    if (a == nullptr) {
        LyrFreeMem(rec);
        LyrPrintf(1, 0, "Lyr: App corresponding to AppID %d not exist.\n", static_cast<int>(app));
        return true;
    }
    // The drop rule as a local post applies it: exact, without reading the
    // application task's counter while the mailbox is far from the limit.
    if (AppWaitingFull(a, static_cast<uint16_t>(app), mb)) {
        if (hold) return false;
        LyrFreeMem(rec);
        LyrLog(1, "Lyr: node%d (%s) recv msg to app%d dropped\n", static_cast<int>(id),
               DottedIp(NodePool().LastIp(id)).text, static_cast<int>(app));
        AtomicAdd(a->msgdropped, 1, std::memory_order_relaxed);
        return true;
    }
    // The mailbox's claim of the record's position is its income count.
    if (!AppMailRecord(a, static_cast<uint16_t>(app), mb, rec)) {
        AtomicAdd(a->msgdropped, 1, std::memory_order_relaxed);
        LyrFreeMem(rec);
        LyrPrintf(1, 0, "Lyr: NodeMsgRcv, message from node%d (%s) send to app%d failed, discard it.\n",
                  static_cast<int>(id), DottedIp(NodePool().LastIp(id)).text, static_cast<int>(app));
    }
    return true;
}

}  // namespace

void DeliverFromNode(CMessage* rec, uint32_t id) { HandToDestination(rec, id, false); }

bool DeliverFromNodeUnlessFull(CMessage* rec, uint32_t id) { return HandToDestination(rec, id, true); }

namespace {

// A record that goes into its application's main mailbox as it is (no
// reply, timer or disconnect notice, which have their own ways).
bool PlainRecord(const CMessage& m) {
    return m.type != MSGT_CALL_REPLY && m.type != MSGT_TIMER && m.event != LYR_DISCONNECT;
}

}  // namespace

namespace {

// Both run deliveries: with `hold`, it stops at the first record that finds
// its application full and returns its index; without, it returns n.
uint32_t DeliverRun(CMessage* const* recs, uint32_t n, uint32_t id, bool hold) {
    for (uint32_t i = 0; i < n;) {
        const uint32_t app = recs[i]->dstid >> 16;
        uint32_t end = i;
        while (end < n && PlainRecord(*recs[end]) && recs[end]->dstid >> 16 == app) ++end;
        LyrMbHandle mb = end > i + 1 && app >= 1 && app <= LYR_MAX_APP_NUM
                             ? SendQueIdFind(static_cast<uint16_t>(app))
                             : nullptr;
        CApp* a = mb != nullptr ? AppAt(app) : nullptr;
        if (a == nullptr) {
            // One record (or a run for no known application): its own way,
            // with its texts.
            if (!HandToDestination(recs[i], id, hold)) return i;
            ++i;
            continue;
        }
        const auto appId = static_cast<uint16_t>(app);
        const uint32_t room = AppWaitingRoom(a, appId, mb, end - i);
        i += AppMailRecords(a, appId, mb, recs + i, room);
        // What did not go in meets the drop rule one by one.
        for (; i < end; ++i)
            if (!HandToDestination(recs[i], id, hold)) return i;
    }
    return n;
}

}  // namespace

void DeliverRunFromNode(CMessage* const* recs, uint32_t n, uint32_t id) { DeliverRun(recs, n, id, false); }

uint32_t DeliverRunFromNodeUnlessFull(CMessage* const* recs, uint32_t n, uint32_t id) {
    return DeliverRun(recs, n, id, true);
}

}  // namespace lyr
