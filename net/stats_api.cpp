// stats_api.cpp: the exported statistics snapshots. Every figure is read
// with an atomic load (or from a field only its owner writes): monitoring
// never takes a lock that a posting, receiving or logging task needs.
#include <cstring>

#include "core/app_name.h"
#include "core/app_state.h"
#include "core/platform_global.h"
#include "logging/log_object.h"
#include "mem/mem_pools.h"
#include "net/dispatch_pool.h"
#include "net/node_counters.h"
#include "net/node_table.h"
#include "os/atomic_field.h"

namespace {

// Copies at most LYR_STATS_NAME_LEN - 1 bytes and then adds the terminator, so a longer name is
// cut short. A null name leaves an empty string. Bytes of `out` past the terminator keep their old
// content.
void CopyName(const char* name, char* out) {
    out[0] = '\0';
    if (name == nullptr) return;
    size_t n = strnlen(name, LYR_STATS_NAME_LEN - 1);
    std::memcpy(out, name, n);
    out[n] = '\0';
}

}  // namespace

extern "C" {

LYR_API LyrU32 LyrAppStatsGet(LyrAppStats* out, LyrU32 max) {
    if (out == nullptr) return 0;
    LyrU32 filled = 0;
    // Ids start at 1. Unused ids are skipped without taking a row, so rows are packed and row i
    // need not be application i + 1: callers must go by appId. Once `max` rows are filled, the
    // remaining applications are left out.
    for (uint32_t id = 1; id <= LYR_MAX_APP_NUM && filled < max; ++id) {
        CApp* app = lyr::AppAt(id);
        if (app == nullptr) continue;
        lyr::AppCounters& c = lyr::CountersOf(static_cast<uint16_t>(id));
        LyrU32 done = c.processed.load(std::memory_order_relaxed);
        LyrU32 in = lyr::AppIncome(app, static_cast<uint16_t>(id));
        LyrAppStats& s = out[filled++];
        s.appId = static_cast<uint16_t>(id);
        // The name is copied inside the callback, so no pointer to it is kept afterwards.
        lyr::WithAppName(app, [&s](const char* name) { CopyName(name, s.name); });
        s.delivered = done;
        s.dropped = lyr::AtomicLoad(app->msgdropped, std::memory_order_relaxed);
        // The two counters are loaded one after the other, not as a pair, so `done` may appear
        // ahead. With in 105 and done 100 this gives 5; with in 99 and done 100 it gives 0, where
        // the bare unsigned subtraction would wrap to a huge number.
        s.waiting = in > done ? in - done : 0;
    }
    return filled;
}

LYR_API LyrU32 LyrNodeStatsGet(LyrNodeStats* out, LyrU32 max) {
    lyr::CNodePool& pool = lyr::NodePool();
    // A node table that does not exist yet counts as no nodes. The acquire load comes before any
    // indexing of the table below.
    if (out == nullptr || lyr::AtomicLoad(pool.nodes, std::memory_order_acquire) == nullptr) return 0;
    LyrU32 filled = 0;
    for (uint32_t id = 1; id <= pool.maxNodeNum.load(std::memory_order_relaxed) && filled < max; ++id) {
        lyr::NodeInfo& n = pool.nodes[id - 1];
        // The acquire load keeps the relaxed loads below from moving ahead of this check. They are
        // still separate loads, so one row is not a picture of a single instant.
        if (n.used.load(std::memory_order_acquire) == 0) continue;
        lyr::NodeCounters& c = lyr::CountersOfNode(id);
        LyrNodeStats& s = out[filled++];
        s.nodeId = id;
        s.peerIp = n.ipAddr.load(std::memory_order_relaxed);
        s.msgsIn = n.msgRecv.load(std::memory_order_relaxed);
        s.msgsOut = n.msgSend.load(std::memory_order_relaxed);
        s.bytesIn = c.bytesIn.load(std::memory_order_relaxed);
        s.bytesOut = c.bytesOut.load(std::memory_order_relaxed);
        s.heartbeatsSent = c.heartbeatsSent.load(std::memory_order_relaxed);
        s.heartbeatsAnswered = c.heartbeatsAnswered.load(std::memory_order_relaxed);
        s.lastRttUs = c.lastRttUs.load(std::memory_order_relaxed);
    }
    return filled;
}

LYR_API int LyrPlatformStatsGet(LyrPlatformStats* out) {
    if (out == nullptr) return 0;
    // Clears everything first, so entries not assigned below read 0, such as pool classes at or
    // beyond kSizeClassCount.
    std::memset(out, 0, sizeof(*out));
    lyr::CNodePool& pool = lyr::NodePool();
    out->disconnects[NODE_DISC_CONNECHO] = pool.discByConnEcho.load(std::memory_order_relaxed);
    out->disconnects[NODE_DISC_SENDFAIL] = pool.discBySendFail.load(std::memory_order_relaxed);
    out->disconnects[NODE_DISC_RECVFAIL] = pool.discByRecvFail.load(std::memory_order_relaxed);
    out->disconnects[NODE_DISC_APP] = pool.discByApp.load(std::memory_order_relaxed);
    out->disconnects[LYR_STATS_DISC_PEER_CLOSED] = pool.discByPeerClose.load(std::memory_order_relaxed);
    for (int i = 0; i < LYR_STATS_POOL_CLASSES && i < lyr::kSizeClassCount; ++i) {
        // Total and free come from separate calls and may disagree while blocks move. The
        // difference stays signed so that this shows: total 10 and free 12 give -2, reported as 0.
        int32_t used = lyr::ClassStack(i).TotalNum() - lyr::ClassStack(i).FreeNum();
        out->poolBlocksInUse[i] = used > 0 ? static_cast<LyrU32>(used) : 0;
    }
    lyr::CLogSystem& log = lyr::LogSys();
    out->logRecords = log.msgIncome.load(std::memory_order_relaxed);
    out->logDropped = log.msgDropped.load(std::memory_order_relaxed);
    lyr::CDispatchPool& dispatch = lyr::DispatchPool();
    uint32_t queued = dispatch.msgIncome.load(std::memory_order_relaxed);
    uint32_t sent = dispatch.msgProcessed.load(std::memory_order_relaxed);
    out->dispatchQueueLen = queued > sent ? queued - sent : 0;
    return 1;
}

}  // extern "C"
