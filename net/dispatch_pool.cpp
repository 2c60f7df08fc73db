#include "net/dispatch_pool.h"
#include "os/atomic_field.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/platform_global.h"
#include "mem/mem_pools.h"
#include "net/net_internal.h"
#include "net/node_counters.h"
#include "net/node_link.h"
#include "net/node_table.h"
#include "net/node_trace.h"
#include "core/message.h"
#include "net/wire_codec.h"
#include "os/os_internal.h"
#include "os/task_list.h"
#include "os/spin_wait.h"
#include "os/tcp.h"

namespace lyr {

namespace {

constinit CDispatchPool g_dispatchPool;

// The bytes after which a run is cut (a run never mixes nodes, so cutting
// keeps the order).
constexpr size_t kMaxRunBytes = 256 * 1024;

// How long the task looks at an empty queue before it sleeps, when its
// previous wait was no longer than this: the next record of a quick
// exchange (a LyrSend's reply, the next request) then costs no wake-up,
// while a task that waits longer than that goes straight to sleep.
constexpr int64_t kQueueSpinNs = 200 * 1000;

constexpr char kPutFailText[] = "Lyr: send message failed in CDispatchPool::NodeMsgPost().\n";
constexpr char kNotExistsText[] = "Lyr: dispatch task to node %d (%s) not exists.\n";
// How long the task waits for a backlogged socket to take bytes before it
// looks at its queue again.
constexpr int kBacklogWaitMs = 5;

// A synchronous exchange's record that is its node's only one (see
// dispatch_direct.cpp), untraced and of a valid length.
bool WantsDirect(const NodeBacklog& b, const CMessage& m) {
    return m.type >= MSGT_INST_SEND && m.type <= MSGT_CALL_REPLY && m.length <= LYR_MAX_MSG_LEN &&
           b.ReservedRecords() == 1 && NodePool().sendTrace.load(std::memory_order_relaxed) == 0;
}

// Reserves room for one record: false when the node's queue is full (one
// record always fits an empty queue), or when the process-wide bound is
// reached and the node holds its share already.
bool Reserve(NodeBacklog& b, const SendCost& cost) {
    const uint64_t one = NodeBacklog::kOneRecord | cost.wire;
    uint64_t before = b.reserved.fetch_add(one, std::memory_order_seq_cst);
    uint32_t n = static_cast<uint32_t>(before >> 32);
    uint32_t bytes = static_cast<uint32_t>(before);
    bool fits = n == 0 || (n < LYR_NODE_SEND_QUEUE_LEN && bytes + cost.wire <= LYR_NODE_SEND_QUEUE_BYTES);
    SendHeld& total = SendHeldTotal();
    if (fits && n > 0 && total.bytes.load(std::memory_order_relaxed) + cost.block > LYR_NODE_SEND_TOTAL_BYTES &&
        b.heldBytes.load(std::memory_order_relaxed) + cost.block > SendShare())
        fits = false;
    if (!fits) {
        // Not b.Release: taking back a reservation that never held room
        // wakes nobody.
        b.reserved.fetch_sub(one, std::memory_order_relaxed);
        return false;
    }
    if (b.heldBytes.fetch_add(cost.block, std::memory_order_seq_cst) == 0 && cost.block > 0)
        total.nodes.fetch_add(1, std::memory_order_relaxed);
    total.bytes.fetch_add(cost.block, std::memory_order_seq_cst);
    return true;
}

void Unreserve(NodeBacklog& b, uint32_t records, const SendCost& cost) { b.Release(records, cost); }

constinit SendHeld g_sendHeld;

// How often a poster waiting for room looks whether its node still lives.
constexpr int64_t kRoomLookMs = 10;

// Set by PostsDoNotWaitScope.
thread_local bool t_postsDoNotWait = false;
// True in the dispatch task, which makes the room posters wait for.
thread_local bool t_isDispatchTask = false;

}  // namespace

CDispatchPool& DispatchPool() { return g_dispatchPool; }

SendCost CostOf(const CMessage& m) {
    const int cls = ClassIndexForSize(RecordBlockSize(m.length, m.aliaslen));
    return SendCost{WireFrameSize(m), cls >= 0 ? uint64_t{64} << cls : 0};
}

SendHeld& SendHeldTotal() { return g_sendHeld; }

uint64_t SendShare() {
    const uint32_t nodes = g_sendHeld.nodes.load(std::memory_order_relaxed);
    return LYR_NODE_SEND_TOTAL_BYTES / (nodes > 0 ? nodes : 1);
}

size_t CDispatchPool::SendNow(int fd, const DispatchItem* items, uint32_t n, size_t skip, bool* failed, int* err) {
    int count = 0;
    for (uint32_t i = 0; i < n && i < kMaxRun; ++i) {
        const CMessage* m = items[i].msg;
        WireHeaderEncode(*m, sendHeaders_[i]);
        sendIov_[count++] = {sendHeaders_[i], LYR_WIRE_HEADER_LEN};
        sendIov_[count++] = {m->content, m->length};
        sendIov_[count++] = {m->alias, m->aliaslen};
    }
    size_t total = NodeLinkSendWhatFits(items[0].node, fd, sendIov_, SkipBytes(sendIov_, count, skip), failed);
    if (*failed) *err = errno;
    return total;
}

int CDispatchPool::Start() {
    if (maxMsgWaiting == 0 || mbWrite.load() != nullptr) return 0;
    msgIncome = 0;
    msgWaitingTop = 0;
    processedSeen_ = 0;
    msgProcessed = 0;
    curSendNode = 0;
    if (backlogs_ != nullptr) {
        // Left by a dispatch task that was terminated at quit; its records
        // went with the pools.
        for (uint32_t i = 0; i < backlogNodes_; ++i) delete[] backlogs_[i].ring;
        delete[] backlogs_;
        delete[] pending_;
    }
    g_sendHeld.bytes = 0;
    g_sendHeld.nodes = 0;
    uint32_t nodes = NodePool().maxNodeNum;
    backlogs_ = new (std::nothrow) NodeBacklog[nodes > 0 ? nodes : 1];
    pending_ = new (std::nothrow) uint32_t[nodes > 0 ? nodes : 1];
    backlogNodes_ = nodes;
    pendingCount_ = 0;
    LyrMbHandle r = nullptr;
    LyrMbHandle w = nullptr;
    if (backlogs_ == nullptr || pending_ == nullptr ||
        !LyrCreateMailbox("LyrDispatchMailBox", maxMsgWaiting, sizeof(DispatchItem), &r, &w)) {
        ReleaseBacklogs();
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
        ReleaseBacklogs();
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

PostsDoNotWaitScope::PostsDoNotWaitScope() : before_(t_postsDoNotWait) { t_postsDoNotWait = true; }

PostsDoNotWaitScope::~PostsDoNotWaitScope() { t_postsDoNotWait = before_; }

bool CDispatchPool::WaitForRoom(NodeBacklog& b, uint32_t node, uint32_t generation, const SendCost& cost) {
    if (Reserve(b, cost)) return true;
    if (t_postsDoNotWait || InPostDaemon() || t_isDispatchTask) return false;
    b.roomWaiters.fetch_add(1, std::memory_order_seq_cst);
    bool reserved = false;
    for (;;) {
        const uint32_t seq = b.roomSeq.load(std::memory_order_seq_cst);
        if ((reserved = Reserve(b, cost))) break;
        NodeInfo* n = NodePool().GetNode(node);
        if (n == nullptr || n->generation.load() != generation || QuitComing() || mbWrite.load() == nullptr) break;
        // The dispatch task wakes the waiters as it sends; the time-out
        // looks at the node's deletion and at a quit, also one that waits
        // for the initLock a LyrSend poster holds.
        FutexWait(&b.roomSeq, seq, kRoomLookMs);
    }
    b.roomWaiters.fetch_sub(1, std::memory_order_seq_cst);
    return reserved;
}

int CDispatchPool::NodeMsgPost(uint32_t node, CMessage* msg, uint32_t generation) {
    posters_.fetch_add(1);
    LyrMbHandle w = mbWrite.load();
    NodeBacklog* b = w != nullptr ? BacklogOf(node) : nullptr;
    const SendCost cost = CostOf(*msg);
    if (b != nullptr && !WaitForRoom(*b, node, generation, cost)) {
        // The node was deleted (or the platform quits) while the poster
        // waited for room in its queue.
        posters_.fetch_sub(1);
        LyrFreeMem(msg);
        LyrLog(1, kPutFailText);
        return 1;
    }
    CountIncome();
    if (curSendNode.load(std::memory_order_relaxed) != node) curSendNode.store(node, std::memory_order_relaxed);
    DispatchItem item{msg, node, generation, DispatchItem::kMessage};
    const uint32_t contentLen = msg->length, aliasLen = msg->aliaslen;  // the record is not ours after the hand-over
    bool ok = w != nullptr && ((b != nullptr && WantsDirect(*b, *msg) && SendDirect(*b, node, msg, generation)) ||
                               LyrSndMsg(w, &item, sizeof(item), 2000));
    posters_.fetch_sub(1);
    if (!ok) {
        if (b != nullptr) Unreserve(*b, 1, cost);
        LyrFreeMem(msg);
        LyrLog(1, kPutFailText);
        uint32_t in = msgIncome.load(std::memory_order_relaxed);
        while (in > 0 && !msgIncome.compare_exchange_weak(in, in - 1, std::memory_order_relaxed)) {
        }
        return 1;
    }
    if (NodeInfo* n = NodePool().GetNode(node); n != nullptr && n->generation.load() == generation) {
        n->msgSend.fetch_add(1, std::memory_order_relaxed);
        NodeCountWireBytes(CountersOfNode(node).bytesOut, contentLen, aliasLen);
    }
    return 0;
}

void CDispatchPool::CountIncome() {
    uint32_t in = msgIncome.fetch_add(1, std::memory_order_relaxed) + 1;
    // in - processedSeen_ bounds the records waiting from above (the task's
    // count only grows), so while it stays within the known maximum the
    // maximum stands and the task's line need not be read.
    uint32_t top = msgWaitingTop.load(std::memory_order_relaxed);
    if (in - processedSeen_.load(std::memory_order_relaxed) <= top) return;
    uint32_t done = msgProcessed.load(std::memory_order_relaxed);
    processedSeen_.store(done, std::memory_order_relaxed);
    if (in <= done) return;
    while (in - done > top && !msgWaitingTop.compare_exchange_weak(top, in - done, std::memory_order_relaxed)) {
    }
}

uint32_t CDispatchPool::TakeBatch(DispatchItem* items, uint32_t cap) {
    int64_t start = 0;
    queueSpin_.Spin(
        kQueueSpinNs, [this] { return LyrMBAvailMsgs(mbRead, sizeof(DispatchItem)) != 0; }, &start);
    LyrU32 got = 0;
    int rc = LyrRcvMsg(mbRead, -1, &items[0], sizeof(DispatchItem), &got);
    queueSpin_.Ended(start);
    if (!rc || got == 0) {
        LyrLog(1, "Lyr: dispatch task LyrRevMsg fail, ret=%d, lenrcv=%d.\n", rc, static_cast<int>(got));
        // A queue that keeps failing must not turn this task into a busy
        // loop that floods the log.
        LyrTaskDelay(100);
        return 0;
    }
    uint32_t n = 1;
    // Whatever is queued already comes without waiting.
    uint32_t ready = LyrMBAvailMsgs(mbRead, sizeof(DispatchItem));
    while (n < cap && ready > 0 && items[n - 1].kind != DispatchItem::kQuit) {
        got = 0;
        if (!LyrRcvMsg(mbRead, -1, &items[n], sizeof(DispatchItem), &got) || got == 0) break;
        ++n;
        --ready;
    }
    return n;
}

// Checks one record before it is sent: false when it was dropped (and freed).
bool CDispatchPool::CheckItem(DispatchItem& item) {
    CMessage* m = item.msg;
    CNodePool& pool = NodePool();
    if (m->length > LYR_MAX_MSG_LEN) {
        LyrLog(1,
               "Lyr: dispatch task to node %d (%s) message length error, message length=%d, "
               "alias length=%d.\n",
               static_cast<int>(m->dstnode), DottedIp(pool.LastIp(m->dstnode)).text, m->length, m->aliaslen);
        Release(item);
        return false;
    }
    if (item.node == 0 || item.node > pool.maxNodeNum) {
        LyrLog(1, "Lyr: system error: internal message to out dispatch queue\n");
        LyrLog(1, "pMsg srcnode(%d) dstnode(%d) dstid(%d) srcid(%d) type(%d) event(%d) length(%d)\n",
               static_cast<int>(m->srcnode), static_cast<int>(m->dstnode), static_cast<int>(m->dstid),
               static_cast<int>(m->srcid), m->type, m->event, m->length);
        Release(item);
        return false;
    }
    return true;
}

NodeBacklog* CDispatchPool::BacklogOf(uint32_t node) {
    return backlogs_ != nullptr && node >= 1 && node <= backlogNodes_ ? &backlogs_[node - 1] : nullptr;
}

void CDispatchPool::Release(const DispatchItem& item) {
    if (NodeBacklog* b = BacklogOf(item.node); b != nullptr && item.kind == DispatchItem::kMessage)
        Unreserve(*b, 1, CostOf(*item.msg));
    LyrFreeMem(item.msg);
}

void CDispatchPool::ReleaseRun(const DispatchItem* items, uint32_t n) {
    if (n == 0) return;
    SendCost sum;
    for (uint32_t i = 0; i < n; ++i) {
        const SendCost c = CostOf(*items[i].msg);
        sum.wire += c.wire;
        sum.block += c.block;
        LyrFreeMem(items[i].msg);
    }
    if (NodeBacklog* b = BacklogOf(items[0].node); b != nullptr) Unreserve(*b, n, sum);
}

uint32_t CDispatchPool::StallLimitMs(uint32_t node) {
    CNodePool& pool = NodePool();
    NodeInfo* n = pool.GetNode(node);
    if (n == nullptr) return LYR_NODE_SEND_STALL_MS;
    // The heartbeat settings change under the table lock, by the node's
    // deletion too, which a poster's own send (SendDirect) may make while
    // this task looks.
    MutexLock hold(NodeTableLock());
    if (n->discTime == 0) return LYR_NODE_SEND_STALL_MS;
    uint32_t count = n->discHBs > 0 ? n->discHBs : 1;
    return static_cast<uint32_t>(n->discTime) * count * 1000u;
}

void CDispatchPool::SendRun(DispatchItem* items, uint32_t n) {
    CNodePool& pool = NodePool();
    uint32_t node = items[0].node;
    NodeBacklog* b = BacklogOf(node);
    if (b != nullptr && b->count.load(std::memory_order_relaxed) > 0) {
        // A backlog of an earlier registration of this id is never sent to
        // the new peer; one of this registration keeps the order.
        if (b->generation != items[0].generation) DropBacklog(node, kNotExistsText, 255);
        if (b->count.load(std::memory_order_relaxed) > 0) {
            Enqueue(*b, node, items, n);
            Flush(node);
            return;
        }
    }
    int fd = pool.PinSendSock(node, items[0].generation);
    if (fd == -1) {
        for (uint32_t i = 0; i < n; ++i) {
            Release(items[i]);
            LyrLog(255, kNotExistsText, static_cast<int>(node), DottedIp(pool.LastIp(node)).text);
            PlatformGlobal().dwGloFailDispNode.fetch_add(1, std::memory_order_relaxed);
        }
        return;
    }
    uint32_t start = LyrTickGet();
    bool failed = false;
    int err = 0;
    size_t sent = 0;
    {
        // A poster finishing its own frame keeps the node: the run waits
        // behind it as behind a full socket.
        MutexLock wire(WireLock());
        if (b == nullptr || !b->directOpen) sent = SendNow(fd, items, n, 0, &failed, &err);
    }
    uint32_t took = LyrTickGet() - start;
    pool.UnpinSendSock();
    if (took > MaxSendInterval().load(std::memory_order_relaxed))
        MaxSendInterval().store(took, std::memory_order_relaxed);
    uint32_t done = 0;
    while (done < n && sent >= WireFrameSize(*items[done].msg)) sent -= WireFrameSize(*items[done++].msg);
    ReleaseRun(items, done);
    if (failed) {
        ReleaseRun(items + done, n - done);
        FailSend(node, items[0].generation, err);
        return;
    }
    if (done == n) return;
    // The socket is full: the rest waits in the node's own queue, the first
    // record perhaps partly sent.
    if (b == nullptr) {
        ReleaseRun(items + done, n - done);
        FailSend(node, items[0].generation, ENOMEM);
        return;
    }
    b->generation = items[0].generation;
    b->firstSent = sent;
    if (!Enqueue(*b, node, items + done, n - done)) {
        // Without room for the rest the stream would go on in mid-frame.
        FailSend(node, items[0].generation, ENOMEM);
    }
}

void CDispatchPool::FailSend(uint32_t node, uint32_t generation, int err) {
    CNodePool& pool = NodePool();
    DropBacklog(node, nullptr, 0);
    LyrLog(1, "Lyr: sock send error, errno %d\n", err);
    LyrLog(1, "Lyr:  Dispatchtask send message to node %d (%s) fail.\n", static_cast<int>(node),
           DottedIp(pool.LastIp(node)).text);
    LyrLog(1, "\nLyr: send errno = %d\n", err);
    pool.NodeDelete(node, NODE_DISC_SENDFAIL, generation);
}

bool CDispatchPool::Enqueue(NodeBacklog& b, uint32_t node, const DispatchItem* items, uint32_t n) {
    if (b.ring == nullptr) b.ring = new (std::nothrow) DispatchItem[LYR_NODE_SEND_QUEUE_LEN];
    if (b.ring == nullptr) {
        for (uint32_t i = 0; i < n; ++i) Release(items[i]);
        LyrLog(1, kPutFailText);
        return false;
    }
    uint32_t count = b.count.load(std::memory_order_relaxed);
    if (count == 0) {
        b.head = 0;
        b.bytes.store(0, std::memory_order_relaxed);
        b.lastProgress = LyrTickGet();
        b.withinShareTick = b.lastProgress;
        pending_[pendingCount_++] = node;
    }
    uint32_t bytes = b.bytes.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t size = static_cast<uint32_t>(WireFrameSize(*items[i].msg));
        if (count >= LYR_NODE_SEND_QUEUE_LEN || (count > 0 && bytes + size > LYR_NODE_SEND_QUEUE_BYTES)) {
            Release(items[i]);
            LyrLog(1, kPutFailText);
            continue;
        }
        b.ring[(b.head + count) % LYR_NODE_SEND_QUEUE_LEN] = items[i];
        ++count;
        bytes += size;
    }
    b.bytes.store(bytes, std::memory_order_relaxed);
    b.count.store(count, std::memory_order_relaxed);
    return true;
}

bool CDispatchPool::Flush(uint32_t node) {
    DispatchItem* run = flushRun_;
    CNodePool& pool = NodePool();
    NodeBacklog& b = backlogs_[node - 1];
    if (b.count.load(std::memory_order_relaxed) == 0) return true;
    int fd = pool.PinSendSock(node, b.generation);
    if (fd == -1) {
        DropBacklog(node, kNotExistsText, 255);
        return true;
    }
    bool failed = false;
    int err = 0;
    for (;;) {
        uint32_t count = b.count.load(std::memory_order_relaxed);
        if (count == 0) break;
        uint32_t n = count < kMaxRun ? count : kMaxRun;
        size_t want = 0;
        for (uint32_t i = 0; i < n; ++i) {
            run[i] = b.ring[(b.head + i) % LYR_NODE_SEND_QUEUE_LEN];
            want += WireFrameSize(*run[i].msg);
        }
        want -= b.firstSent;
        size_t sent = 0;
        {
            MutexLock wire(WireLock());
            if (!b.directOpen) sent = SendNow(fd, run, n, b.firstSent, &failed, &err);
        }
        if (sent > 0) b.lastProgress = LyrTickGet();
        size_t total = b.firstSent + sent;
        uint32_t bytes = b.bytes.load(std::memory_order_relaxed);
        // run[] holds the ring's first n records, so the ones sent are its
        // first `gone`.
        uint32_t gone = 0;
        while (gone < n && total >= WireFrameSize(*run[gone].msg)) {
            size_t size = WireFrameSize(*run[gone].msg);
            total -= size;
            bytes -= static_cast<uint32_t>(size);
            ++gone;
        }
        ReleaseRun(run, gone);
        b.head = (b.head + gone) % LYR_NODE_SEND_QUEUE_LEN;
        count -= gone;
        b.firstSent = total;
        b.bytes.store(bytes, std::memory_order_relaxed);
        b.count.store(count, std::memory_order_relaxed);
        if (failed || sent < want) break;
    }
    pool.UnpinSendSock();
    if (failed) {
        FailSend(node, b.generation, err);
        return false;
    }
    if (b.count.load(std::memory_order_relaxed) == 0) DropBacklog(node, nullptr, 0);
    return true;
}

void CDispatchPool::DropBacklog(uint32_t node, const char* text, int level) {
    NodeBacklog* b = BacklogOf(node);
    if (b == nullptr) return;
    uint32_t count = b->count.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; ++i) {
        Release(b->ring[(b->head + i) % LYR_NODE_SEND_QUEUE_LEN]);
        if (text != nullptr) {
            LyrLog(level, text, static_cast<int>(node), DottedIp(NodePool().LastIp(node)).text);
            PlatformGlobal().dwGloFailDispNode.fetch_add(1, std::memory_order_relaxed);
        }
    }
    b->count.store(0, std::memory_order_relaxed);
    b->bytes.store(0, std::memory_order_relaxed);
    b->head = 0;
    b->firstSent = 0;
    for (uint32_t i = 0; i < pendingCount_; ++i) {
        if (pending_[i] != node) continue;
        pending_[i] = pending_[--pendingCount_];
        break;
    }
}

void CDispatchPool::ServiceBacklogs() {
    CNodePool& pool = NodePool();
    for (uint32_t i = pendingCount_; i > 0; --i) {
        uint32_t node = pending_[i - 1];
        if (!Flush(node)) continue;
        NodeBacklog& b = backlogs_[node - 1];
        if (b.count.load(std::memory_order_relaxed) == 0) continue;
        if (DeleteIfOverShare(node, b)) continue;
        uint32_t limit = StallLimitMs(node);
        if (LyrTickGet() - b.lastProgress < limit) continue;
        uint32_t generation = b.generation;
        DropBacklog(node, nullptr, 0);
        LyrLog(1, "Lyr: node %d (%s) took no bytes for %u ms, will be deleted.\n", static_cast<int>(node),
               DottedIp(pool.LastIp(node)).text, limit);
        LyrLog(1, "Lyr:  Dispatchtask send message to node %d (%s) fail.\n", static_cast<int>(node),
               DottedIp(pool.LastIp(node)).text);
        pool.NodeDelete(node, NODE_DISC_SENDFAIL, generation);
    }
}

bool CDispatchPool::DeleteIfOverShare(uint32_t node, NodeBacklog& b) {
    const uint32_t now = LyrTickGet();
    const uint64_t total = g_sendHeld.bytes.load(std::memory_order_relaxed);
    const uint64_t held = b.heldBytes.load(std::memory_order_relaxed);
    const uint64_t share = SendShare();
    if (total <= LYR_NODE_SEND_TOTAL_BYTES || held <= share) {
        b.withinShareTick = now;
        return false;
    }
    // Over its share for its stall window: treated as a node that stalled.
    if (now - b.withinShareTick < StallLimitMs(node)) return false;
    CNodePool& pool = NodePool();
    const uint32_t generation = b.generation;
    DropBacklog(node, nullptr, 0);
    LyrLog(1, "Lyr: node %d (%s) holds %u KB waiting to be sent, over its share of %u KB, will be deleted.\n",
           static_cast<int>(node), DottedIp(pool.LastIp(node)).text, static_cast<unsigned>(held / 1024),
           static_cast<unsigned>(share / 1024));
    LyrLog(1, "Lyr:  Dispatchtask send message to node %d (%s) fail.\n", static_cast<int>(node),
           DottedIp(pool.LastIp(node)).text);
    pool.NodeDelete(node, NODE_DISC_SENDFAIL, generation);
    return true;
}

void CDispatchPool::WaitWithBacklog() {
    int fds[64];
    while (pendingCount_ > 0 && LyrMBAvailMsgs(mbRead, sizeof(DispatchItem)) == 0) {
        int k = 0;
        for (uint32_t i = 0; i < pendingCount_ && k < 64; ++i) {
            NodeInfo* n = NodePool().GetNode(pending_[i]);
            fds[k++] = n != nullptr ? n->sock.load(std::memory_order_relaxed) : -1;
        }
        WaitWritable(fds, k, kBacklogWaitMs);
        ServiceBacklogs();
    }
}

void CDispatchPool::ReleaseBacklogs() {
    for (uint32_t i = 0; backlogs_ != nullptr && i < backlogNodes_; ++i) {
        DropBacklog(i + 1, nullptr, 0);
        delete[] backlogs_[i].ring;
    }
    delete[] backlogs_;
    delete[] pending_;
    backlogs_ = nullptr;
    pending_ = nullptr;
    backlogNodes_ = 0;
    pendingCount_ = 0;
}

void CDispatchPool::SendTraced(DispatchItem& item) {
    uint32_t node = item.node;
    if (NodePool().GetNode(node) == nullptr) {
        SendRun(&item, 1);  // drops it with the "not exists" text
        return;
    }
    LyrPrintf(1, 0, "Lyr : Start Send a massage to node %d\r\n", static_cast<int>(node));
    TraceNodeMessage("\nLyr: message send to node %d\n", node, item.msg);
    uint32_t failsBefore = NodePool().discBySendFail.load(std::memory_order_relaxed);
    SendRun(&item, 1);
    if (NodePool().discBySendFail.load(std::memory_order_relaxed) != failsBefore)
        LyrPrintf(1, 0, "Lyr : End Send a massage to node %d error\r\n", static_cast<int>(node));
    else
        LyrPrintf(1, 0, "Lyr : End Send a massage to node %d\r\n", static_cast<int>(node));
}

LyrMbHandle CDispatchPool::DrainAfterQuit() {
    LyrMbHandle w = mbWrite.exchange(nullptr);
    // Posters that saw the mailbox open finish their put; their records are
    // released here, never sent and never leaked.
    for (;;) {
        while (LyrMBAvailMsgs(mbRead, sizeof(DispatchItem)) > 0) {
            DispatchItem item{};
            LyrU32 got = 0;
            if (!LyrRcvMsg(mbRead, -1, &item, sizeof(item), &got) || got == 0) break;
            Release(item);
        }
        if (posters_.load() == 0 && LyrMBAvailMsgs(mbRead, sizeof(DispatchItem)) == 0) break;
        LyrTaskDelay(1);
    }
    return w;
}

uint32_t CDispatchPool::HandleNext(DispatchItem* items, uint32_t n) {
    DispatchItem* run = run_;
    if (!CheckItem(items[0])) {
        msgProcessed.fetch_add(1, std::memory_order_relaxed);
        return 1;
    }
    if (NodePool().sendTrace.load(std::memory_order_relaxed) != 0) {
        msgProcessed.fetch_add(1, std::memory_order_relaxed);
        SendTraced(items[0]);
        return 1;
    }
    // The run: this record and the following ones for the same
    // registration, as long as they pass their checks.
    uint32_t k = 0;
    size_t bytes = WireFrameSize(*items[0].msg);
    run[k++] = items[0];
    while (k < n && items[k].kind == DispatchItem::kMessage && items[k].node == run[0].node &&
           items[k].generation == run[0].generation && items[k].msg->length <= LYR_MAX_MSG_LEN &&
           bytes < kMaxRunBytes) {
        bytes += WireFrameSize(*items[k].msg);
        run[k] = items[k];
        ++k;
    }
    // Counted before the send, as the records are taken: one add per run.
    msgProcessed.fetch_add(k, std::memory_order_relaxed);
    SendRun(run, k);
    return k;
}

void CDispatchPool::ShutDown(DispatchItem& quit) {
    msgProcessed.fetch_add(1, std::memory_order_relaxed);
    LyrFreeMem(quit.msg);
    LyrMbHandle w = DrainAfterQuit();
    LyrCloseMailbox(mbRead, w);
    mbRead = nullptr;
    ReleaseBacklogs();
    task = nullptr;
    taskId = 0;
}

void CDispatchPool::Run() {
    t_isDispatchTask = true;
    DispatchItem* items = batch_;
    for (;;) {
        if (pendingCount_ > 0) WaitWithBacklog();
        const uint32_t n = TakeBatch(items, kMaxRun);
        for (uint32_t i = 0; i < n;) {
            if (items[i].kind == DispatchItem::kQuit) {
                ShutDown(items[i]);
                return;
            }
            i += HandleNext(&items[i], n - i);
        }
        if (pendingCount_ > 0) ServiceBacklogs();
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
