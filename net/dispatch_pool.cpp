#include "net/dispatch_pool.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/message.h"
#include "core/platform_global.h"
#include "net/net_internal.h"
#include "net/node_counters.h"
#include "net/node_table.h"
#include "net/node_trace.h"
#include "net/wire_codec.h"
#include "os/os_internal.h"
#include "os/spin_wait.h"
#include "os/task_list.h"
#include "os/tcp.h"

namespace lyr {

namespace {

constinit CDispatchPool g_dispatchPool;

// How long the task looks at an empty queue before it sleeps, when its
// previous wait was no longer than this: the next entry of a quick
// exchange (a LyrSend's reply, the next request) then costs no wake-up,
// while a task that waits longer than that goes straight to sleep.
constexpr int64_t kQueueSpinNs = 200 * 1000;

constexpr char kNotExistsText[] = "Lyr: dispatch task to node %d (%s) not exists.\n";
// How long the task waits for a full socket to take bytes before it looks
// at its queue again.
constexpr int kBacklogWaitMs = 5;
// While posters keep appending to a node, the task looks at its outbox
// again after this pause instead of at once, so that it sends long runs
// and leaves the processor to the posters meanwhile.
constexpr int64_t kGatherNs = 20 * 1000;
// The longest the task leaves a stream's bytes to its posters.
constexpr int64_t kHoldNs = 200 * 1000;
}  // namespace

CDispatchPool& DispatchPool() { return g_dispatchPool; }

NodeOutbox* CDispatchPool::OutboxOf(uint32_t node) {
    return outboxes_ != nullptr && node >= 1 && node <= outboxNodes_ ? &outboxes_[node - 1] : nullptr;
}

int CDispatchPool::Start() {
    if (maxMsgWaiting == 0 || mbWrite.load() != nullptr) return 0;
    msgIncome = 0;
    msgWaitingTop = 0;
    processedSeen_ = 0;
    msgProcessed = 0;
    curSendNode = 0;
    // Left by a dispatch task that was terminated at quit.
    ReleaseOutboxes();
    SendHeldTotal().bytes = 0;
    SendHeldTotal().nodes = 0;
    uint32_t nodes = NodePool().maxNodeNum;
    if (nodes == 0) nodes = 1;
    outboxes_ = new (std::nothrow) NodeOutbox[nodes];
    pending_ = new (std::nothrow) uint32_t[nodes];
    outboxNodes_ = nodes;
    pendingCount_ = 0;
    LyrMbHandle r = nullptr;
    LyrMbHandle w = nullptr;
    // Room for a writer turn of every node beside the queue's own length,
    // so that handing a turn over never waits behind traced records.
    if (outboxes_ == nullptr || pending_ == nullptr ||
        !LyrCreateMailbox("LyrDispatchMailBox", maxMsgWaiting + nodes, sizeof(DispatchItem), &r, &w)) {
        ReleaseOutboxes();
        return 0;
    }
    mbRead = r;
    mbWrite.store(w);
    uint32_t id = 0;
    LyrTaskHandle t = LyrTaskCreate(DispatchTaskEntry, "LyrDispatchTask", 70, 40960, 0, 0, &id);
    if (t == nullptr) {
        mbWrite.store(nullptr);
        LyrCloseMailbox(r, w);
        mbRead = nullptr;
        ReleaseOutboxes();
        return 0;
    }
    task = t;
    taskId = id;
    TaskRegistry().Add(t, id, "LyrDispatchTask");
    return 1;
}

void CDispatchPool::Stop() {
    posters_.fetch_add(1);
    LyrMbHandle w = mbWrite.load();
    if (w == nullptr) {
        posters_.fetch_sub(1);
        return;
    }
    auto* rec = static_cast<CMessage*>(LyrAllocMem(sizeof(CMessage)));
    if (rec != nullptr) {
        std::memset(rec, 0, sizeof(*rec));
        rec->event = LYR_QUIT;
        DispatchItem item{rec, 0, 0, DispatchItem::kQuit};
        if (!LyrSndMsg(w, &item, sizeof(item), 2000)) {
            LyrFreeMem(rec);
            std::printf("Lyr: send message to mailbox failed in LyrQuit().\n");
        }
    } else {
        std::printf("Lyr: send message to mailbox failed in LyrQuit().\n");
    }
    posters_.fetch_sub(1);
}

uint32_t CDispatchPool::StallLimitMs(uint32_t node) {
    CNodePool& pool = NodePool();
    NodeInfo* n = pool.GetNode(node);
    if (n == nullptr) return LYR_NODE_SEND_STALL_MS;
    // The heartbeat settings change under the table lock, by the node's
    // deletion too, which a poster's own send may make while this task
    // looks.
    MutexLock hold(NodeTableLock());
    if (n->discTime == 0) return LYR_NODE_SEND_STALL_MS;
    uint32_t count = n->discHBs > 0 ? n->discHBs : 1;
    return static_cast<uint32_t>(n->discTime) * count * 1000u;
}

CDispatchPool::Drained CDispatchPool::Drain(uint32_t node) {
    CNodePool& pool = NodePool();
    NodeOutbox& o = outboxes_[node - 1];
    uint32_t generation;
    uint32_t epoch = 0;
    ChunkList list;
    {
        MutexLock hold(o.lock);
        // A poster is sending: look again at the next pass.
        if (o.sending) return Drained::kBusy;
        if (o.fill.empty()) {
            o.writerTurn = false;
            o.TrimSpares();
            return Drained::kEmpty;
        }
        generation = o.generation;
        o.appendsSeen = o.appends.load(std::memory_order_relaxed);
        list = o.BeginSend(&epoch);
        o.lastSendNs = MonotonicNs();
    }
    msgProcessed.fetch_add(list.records, std::memory_order_relaxed);
    const int fd = pool.PinSendSock(node, generation);
    if (fd == -1) {
        uint32_t dropped;
        {
            MutexLock hold(o.lock);
            dropped = o.FreeList(list) + o.DropAll();
            o.EndSend(list, epoch);
        }
        o.WakeRoomWaiters();
        ReportDropped(node, dropped, kNotExistsText, 255);
        return Drained::kGone;
    }
    const uint32_t start = LyrTickGet();
    const SendStep step = o.SendSome(node, fd, list);
    pool.UnpinSendSock();
    const uint32_t took = LyrTickGet() - start;
    if (took > MaxSendInterval().load(std::memory_order_relaxed))
        MaxSendInterval().store(took, std::memory_order_relaxed);
    if (step.sent > 0) o.lastProgress = LyrTickGet();
    bool wake;
    {
        MutexLock hold(o.lock);
        wake = o.EndSend(list, epoch);
    }
    if (wake) o.WakeRoomWaiters();
    if (step.failed) {
        FailSend(node, generation, step.err);
        return Drained::kGone;
    }
    return step.blocked ? Drained::kBlocked : Drained::kMore;
}

bool CDispatchPool::HoldForPoster(NodeOutbox& o) {
    // Posters still appending send their own runs, from their own caches:
    // the task sends for them only once appending stops, or at the latest
    // kHoldNs after its last send.
    const uint32_t appends = o.appends.load(std::memory_order_relaxed);
    if (appends == o.appendsSeen || MonotonicNs() - o.lastSendNs >= kHoldNs) return false;
    o.appendsSeen = appends;
    return true;
}

bool CDispatchPool::Appending(NodeOutbox& o) {
    return o.appends.load(std::memory_order_relaxed) != o.appendsSeen;
}

void CDispatchPool::ReportDropped(uint32_t node, uint32_t records, const char* text, int level) {
    for (uint32_t i = 0; text != nullptr && i < records; ++i) {
        LyrLog(level, text, static_cast<int>(node), DottedIp(NodePool().LastIp(node)).text);
        PlatformGlobal().dwGloFailDispNode.fetch_add(1, std::memory_order_relaxed);
    }
}

void CDispatchPool::DropOutbox(uint32_t node, const char* text, int level) {
    NodeOutbox* o = OutboxOf(node);
    if (o == nullptr) return;
    uint32_t dropped;
    {
        MutexLock hold(o->lock);
        dropped = o->DropAll();
    }
    o->WakeRoomWaiters();
    ReportDropped(node, dropped, text, level);
    RemoveWatched(node);
}

void CDispatchPool::FailSend(uint32_t node, uint32_t generation, int err) {
    CNodePool& pool = NodePool();
    DropOutbox(node, nullptr, 0);
    LyrLog(1, "Lyr: sock send error, errno %d\n", err);
    LyrLog(1, "Lyr:  Dispatchtask send message to node %d (%s) fail.\n", static_cast<int>(node),
           DottedIp(pool.LastIp(node)).text);
    LyrLog(1, "\nLyr: send errno = %d\n", err);
    pool.NodeDelete(node, NODE_DISC_SENDFAIL, generation);
}

void CDispatchPool::Watch(uint32_t node, Drained d) {
    if (d == Drained::kEmpty || d == Drained::kGone) {
        RemoveWatched(node);
        return;
    }
    NodeOutbox& o = outboxes_[node - 1];
    for (uint32_t i = 0; i < pendingCount_; ++i) {
        if (pending_[i] != node) continue;
        o.socketFull = d == Drained::kBlocked;
        return;
    }
    o.withinShareTick = LyrTickGet();
    o.socketFull = d == Drained::kBlocked;
    pending_[pendingCount_++] = node;
}

void CDispatchPool::RemoveWatched(uint32_t node) {
    for (uint32_t i = 0; i < pendingCount_; ++i) {
        if (pending_[i] != node) continue;
        pending_[i] = pending_[--pendingCount_];
        return;
    }
}

CDispatchPool::Drained CDispatchPool::DrainWhileQuiet(uint32_t node) {
    NodeOutbox& o = outboxes_[node - 1];
    // Sends at once what is there; again at once while nobody appended in
    // the meantime (the rest of what was there), otherwise later.
    Drained d = Drain(node);
    while (d == Drained::kMore && !Appending(o)) d = Drain(node);
    return d;
}

void CDispatchPool::HandleSchedule(const DispatchItem& item) {
    if (item.node == 0 || item.node > outboxNodes_) return;
    NodeOutbox& o = outboxes_[item.node - 1];
    // The turn came from a poster: the socket took no byte of it yet.
    o.lastProgress = LyrTickGet();
    Watch(item.node, DrainWhileQuiet(item.node));
}

void CDispatchPool::HandleRecord(DispatchItem& item) {
    CMessage* m = item.msg;
    const uint32_t node = item.node;
    NodeOutbox* o = OutboxOf(node);
    if (o == nullptr) {
        LyrLog(1, "Lyr: system error: internal message to out dispatch queue\n");
        LyrLog(1, "pMsg srcnode(%d) dstnode(%d) dstid(%d) srcid(%d) type(%d) event(%d) length(%d)\n",
               static_cast<int>(m->srcnode), static_cast<int>(m->dstnode), static_cast<int>(m->dstid),
               static_cast<int>(m->srcid), m->type, m->event, m->length);
        LyrFreeMem(m);
        return;
    }
    CNodePool& pool = NodePool();
    const bool traced = pool.sendTrace.load(std::memory_order_relaxed) != 0;
    if (traced && pool.GetNode(node) != nullptr) {
        LyrPrintf(1, 0, "Lyr : Start Send a massage to node %d\r\n", static_cast<int>(node));
        TraceNodeMessage("\nLyr: message send to node %d\n", node, m);
    }
    uint8_t header[LYR_WIRE_HEADER_LEN];
    IoSlice parts[3];
    const int count = FrameParts(*m, header, parts);
    bool appended = false;
    {
        MutexLock hold(o->lock);
        --o->viaTask;
        if (o->Idle()) o->generation = item.generation;
        if (o->generation == item.generation && !o->closed && o->Append(parts, count)) {
            appended = true;
            o->writerTurn = true;
        }
    }
    LyrFreeMem(m);
    if (!appended) {
        // Meant for a registration whose bytes are still being sent or
        // dropped: that peer is gone.
        ReportDropped(node, 1, kNotExistsText, 255);
        return;
    }
    const uint32_t failsBefore = pool.discBySendFail.load(std::memory_order_relaxed);
    o->lastProgress = LyrTickGet();
    Watch(node, DrainWhileQuiet(node));
    if (!traced) return;
    if (pool.discBySendFail.load(std::memory_order_relaxed) != failsBefore)
        LyrPrintf(1, 0, "Lyr : End Send a massage to node %d error\r\n", static_cast<int>(node));
    else
        LyrPrintf(1, 0, "Lyr : End Send a massage to node %d\r\n", static_cast<int>(node));
}

void CDispatchPool::ServiceWatched() {
    CNodePool& pool = NodePool();
    for (uint32_t i = pendingCount_; i > 0; --i) {
        if (i > pendingCount_) continue;
        const uint32_t node = pending_[i - 1];
        NodeOutbox& o = outboxes_[node - 1];
        if (!o.socketFull && HoldForPoster(o)) continue;
        const Drained d = DrainWhileQuiet(node);
        Watch(node, d);
        if (d != Drained::kBlocked) continue;
        if (DeleteIfOverShare(node, o)) continue;
        const uint32_t limit = StallLimitMs(node);
        if (LyrTickGet() - o.lastProgress < limit) continue;
        uint32_t generation;
        {
            MutexLock hold(o.lock);
            generation = o.generation;
        }
        DropOutbox(node, nullptr, 0);
        LyrLog(1, "Lyr: node %d (%s) took no bytes for %u ms, will be deleted.\n", static_cast<int>(node),
               DottedIp(pool.LastIp(node)).text, limit);
        LyrLog(1, "Lyr:  Dispatchtask send message to node %d (%s) fail.\n", static_cast<int>(node),
               DottedIp(pool.LastIp(node)).text);
        pool.NodeDelete(node, NODE_DISC_SENDFAIL, generation);
    }
}

bool CDispatchPool::DeleteIfOverShare(uint32_t node, NodeOutbox& o) {
    const uint32_t now = LyrTickGet();
    const uint64_t total = SendHeldTotal().bytes.load(std::memory_order_relaxed);
    const uint64_t held = o.heldBytes.load(std::memory_order_relaxed);
    const uint64_t share = SendShare();
    if (total <= LYR_NODE_SEND_TOTAL_BYTES || held <= share) {
        o.withinShareTick = now;
        return false;
    }
    // Over its share for its stall window: treated as a node that stalled.
    if (now - o.withinShareTick < StallLimitMs(node)) return false;
    CNodePool& pool = NodePool();
    uint32_t generation;
    {
        MutexLock hold(o.lock);
        generation = o.generation;
    }
    DropOutbox(node, nullptr, 0);
    LyrLog(1, "Lyr: node %d (%s) holds %u KB waiting to be sent, over its share of %u KB, will be deleted.\n",
           static_cast<int>(node), DottedIp(pool.LastIp(node)).text, static_cast<unsigned>(held / 1024),
           static_cast<unsigned>(share / 1024));
    LyrLog(1, "Lyr:  Dispatchtask send message to node %d (%s) fail.\n", static_cast<int>(node),
           DottedIp(pool.LastIp(node)).text);
    pool.NodeDelete(node, NODE_DISC_SENDFAIL, generation);
    return true;
}

void CDispatchPool::WaitWhileWatching() {
    int fds[64];
    while (pendingCount_ > 0 && LyrMBAvailMsgs(mbRead, sizeof(DispatchItem)) == 0) {
        int k = 0;
        bool appending = false;
        for (uint32_t i = 0; i < pendingCount_; ++i) {
            NodeOutbox& o = outboxes_[pending_[i] - 1];
            if (!o.socketFull) {
                appending = true;
                continue;
            }
            NodeInfo* n = NodePool().GetNode(pending_[i]);
            if (k < 64) fds[k++] = n != nullptr ? n->sock.load(std::memory_order_relaxed) : -1;
        }
        if (appending)
            SleepNs(kGatherNs);
        else
            WaitWritable(fds, k, kBacklogWaitMs);
        ServiceWatched();
    }
}

void CDispatchPool::ReleaseOutboxes() {
    for (uint32_t i = 0; outboxes_ != nullptr && i < outboxNodes_; ++i) {
        NodeOutbox& o = outboxes_[i];
        MutexLock hold(o.lock);
        o.DropAll();
    }
    delete[] outboxes_;
    delete[] pending_;
    outboxes_ = nullptr;
    pending_ = nullptr;
    outboxNodes_ = 0;
    pendingCount_ = 0;
}

LyrMbHandle CDispatchPool::CloseAfterQuit() {
    LyrMbHandle w = mbWrite.exchange(nullptr);
    for (uint32_t i = 0; i < outboxNodes_; ++i) {
        NodeOutbox& o = outboxes_[i];
        MutexLock hold(o.lock);
        o.closed = true;
        if (o.roomWaiters > 0) o.roomSeq.fetch_add(1, std::memory_order_release);
    }
    for (uint32_t i = 0; i < outboxNodes_; ++i) outboxes_[i].WakeRoomWaiters();
    // Posters that saw the mailbox open finish their put (a poster writing
    // its own frame finishes it); their entries are released here, never
    // sent and never leaked.
    for (;;) {
        while (LyrMBAvailMsgs(mbRead, sizeof(DispatchItem)) > 0) {
            DispatchItem item{};
            LyrU32 got = 0;
            if (!LyrRcvMsg(mbRead, -1, &item, sizeof(item), &got) || got == 0) break;
            if (item.msg != nullptr) LyrFreeMem(item.msg);
        }
        if (posters_.load() == 0 && LyrMBAvailMsgs(mbRead, sizeof(DispatchItem)) == 0) break;
        LyrTaskDelay(1);
    }
    return w;
}

void CDispatchPool::Run() {
    MarkDispatchTask();
    PreciseShortSleeps();
    for (;;) {
        if (pendingCount_ > 0) WaitWhileWatching();
        int64_t start = 0;
        queueSpin_.Spin(
            kQueueSpinNs, [this] { return LyrMBAvailMsgs(mbRead, sizeof(DispatchItem)) != 0; }, &start);
        DispatchItem item{};
        LyrU32 got = 0;
        const int rc = LyrRcvMsg(mbRead, pendingCount_ > 0 ? 0 : -1, &item, sizeof(item), &got);
        queueSpin_.Ended(start);
        if (!rc || got == 0) {
            if (pendingCount_ > 0) continue;
            LyrLog(1, "Lyr: dispatch task LyrRevMsg fail, ret=%d, lenrcv=%d.\n", rc, static_cast<int>(got));
            // A queue that keeps failing must not turn this task into a
            // busy loop that floods the log.
            LyrTaskDelay(100);
            continue;
        }
        if (item.kind == DispatchItem::kQuit) {
            msgProcessed.fetch_add(1, std::memory_order_relaxed);
            LyrFreeMem(item.msg);
            LyrMbHandle w = CloseAfterQuit();
            LyrCloseMailbox(mbRead, w);
            mbRead = nullptr;
            ReleaseOutboxes();
            task = nullptr;
            taskId = 0;
            return;
        }
        if (item.kind == DispatchItem::kSchedule)
            HandleSchedule(item);
        else
            HandleRecord(item);
        if (pendingCount_ > 0) ServiceWatched();
    }
}

void CDispatchPool::Show() {
    LyrPrintf(1, 0, "current dipatchtask id %d\n", 0);
    LyrPrintf(1, 0, "current send message to node %d\n", static_cast<int>(curSendNode.load()));
    LyrPrintf(1, 0, "maxMsgWaiting %d\n", static_cast<int>(maxMsgWaiting));
    uint32_t income = msgIncome.load(std::memory_order_relaxed);
    uint32_t waitingTop = msgWaitingTop.load(std::memory_order_relaxed);
    LyrPrintf(1, 0, "msgIncome %d\n", static_cast<int>(income));
    LyrPrintf(1, 0, "msgProcessed %d\n", static_cast<int>(msgProcessed.load()));
    LyrPrintf(1, 0, "msgWaitingTop %d\n", static_cast<int>(waitingTop));
}

}  // namespace lyr

extern "C" {

LYR_API int DispatchSysInit(void) { return lyr::DispatchPool().Start(); }

LYR_API void DispatchSysExit(void) { lyr::DispatchPool().Stop(); }

LYR_API void DispatchTaskEntry(uintptr_t) {
    lyr::BlockSigpipe();
    lyr::DispatchPool().Run();
}

LYR_API int LyrSockSend(int sock, const void* buf, LyrU32 length) {
    if (sock == -1 || buf == nullptr) return 0;
    LyrU32 sent = 0;
    while (sent < length) {
        lyr::IoSlice iov{const_cast<char*>(static_cast<const char*>(buf)) + sent, length - sent};
        long n = lyr::SendVector(sock, &iov, 1);
        if (n < 0) {
            LyrLog(1, "Lyr: sock send error, errno %d\n", errno);
            return 0;
        }
        sent += static_cast<LyrU32>(n);
    }
    return 1;
}

}  // extern "C"
