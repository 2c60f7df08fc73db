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

constexpr char kPutFailText[] = "Lyr: send message failed in CDispatchPool::NodeMsgPost().\n";
constexpr char kNotExistsText[] = "Lyr: dispatch task to node %d (%s) not exists.\n";
// How long the task waits for a full socket to take bytes before it looks
// at its queue again.
constexpr int kBacklogWaitMs = 5;
// A writer that has just sent everything waits for a run of this many
// bytes while posters keep appending (a look every kGatherPauses pauses,
// about half a microsecond), at most kGatherNs: a lone frame leaves at
// once, a stream in long writes.
constexpr uint32_t kRunBytes = 32 * 1024;
constexpr int kGatherPauses = 16;
constexpr int64_t kGatherNs = 50 * 1000;
// How often a poster waiting for room looks whether its node still lives.
constexpr int64_t kRoomLookMs = 10;
// How long one try to hand a writer turn to the task waits for the mailbox.
constexpr LyrU32 kScheduleTryMs = 100;

// Set by PostsDoNotWaitScope.
thread_local bool t_postsDoNotWait = false;
// True in the dispatch task, which makes the room posters wait for.
thread_local bool t_isDispatchTask = false;

// A synchronous exchange's record, untraced: its poster may write it.
bool WantsDirect(const CMessage& m) {
    return m.type >= MSGT_INST_SEND && m.type <= MSGT_CALL_REPLY &&
           NodePool().sendTrace.load(std::memory_order_relaxed) == 0;
}

// The frame's pieces: the header (encoded into `header`), content, alias.
int FrameParts(const CMessage& m, uint8_t header[LYR_WIRE_HEADER_LEN], IoSlice parts[3]) {
    WireHeaderEncode(m, header);
    int count = 0;
    parts[count++] = {header, LYR_WIRE_HEADER_LEN};
    if (m.length > 0) parts[count++] = {m.content, m.length};
    if (m.aliaslen > 0) parts[count++] = {m.alias, m.aliaslen};
    return count;
}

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

PostsDoNotWaitScope::PostsDoNotWaitScope() : before_(t_postsDoNotWait) { t_postsDoNotWait = true; }

PostsDoNotWaitScope::~PostsDoNotWaitScope() { t_postsDoNotWait = before_; }

bool CDispatchPool::WaitForRoom(NodeOutbox& o, uint32_t node, uint32_t generation, uint32_t size) {
    // A poster for a new registration of the id waits until the bytes of
    // the old one are dropped.
    auto ready = [&]() REQUIRES(o.lock) {
        return !o.closed && (o.Idle() || o.generation == generation) && o.Fits(size);
    };
    if (ready()) return true;
    if (o.closed || t_postsDoNotWait || InPostDaemon() || t_isDispatchTask) return false;
    ++o.roomWaiters;
    bool ok = false;
    for (;;) {
        const uint32_t seq = o.roomSeq.load(std::memory_order_acquire);
        o.lock.Unlock();
        NodeInfo* n = NodePool().GetNode(node);
        const bool gone =
            n == nullptr || n->generation.load() != generation || QuitComing() || mbWrite.load() == nullptr;
        // The writers wake the waiters as they send; the time-out looks at
        // the node's deletion and at a quit, also one that waits for the
        // initLock a LyrSend poster holds.
        if (!gone) FutexWait(&o.roomSeq, seq, kRoomLookMs);
        o.lock.Lock();
        if ((ok = ready()) || gone || o.closed) break;
    }
    --o.roomWaiters;
    return ok;
}

void CDispatchPool::Schedule(uint32_t node, uint32_t generation) {
    DispatchItem item{nullptr, node, generation, DispatchItem::kSchedule};
    // The mailbox has room for every node's turn; a put fails only while
    // the platform quits, and the task then drops every outbox.
    for (;;) {
        LyrMbHandle w = mbWrite.load();
        if (w == nullptr || LyrSndMsg(w, &item, sizeof(item), kScheduleTryMs)) return;
        if (QuitComing()) return;
    }
}

int CDispatchPool::NodeMsgPost(uint32_t node, CMessage* msg, uint32_t generation) {
    posters_.fetch_add(1);
    NodeOutbox* o = mbWrite.load() != nullptr ? OutboxOf(node) : nullptr;
    if (o == nullptr || msg->length > LYR_MAX_MSG_LEN) {
        posters_.fetch_sub(1);
        if (o != nullptr) {
            LyrLog(1,
                   "Lyr: dispatch task to node %d (%s) message length error, message length=%d, "
                   "alias length=%d.\n",
                   static_cast<int>(node), DottedIp(NodePool().LastIp(node)).text, msg->length, msg->aliaslen);
            LyrFreeMem(msg);
            return 0;
        }
        LyrFreeMem(msg);
        LyrLog(1, kPutFailText);
        return 1;
    }
    const uint32_t size = WireFrameSize(*msg);
    const uint32_t contentLen = msg->length, aliasLen = msg->aliaslen;
    const bool traced = NodePool().sendTrace.load(std::memory_order_relaxed) != 0;
    uint8_t header[LYR_WIRE_HEADER_LEN];
    IoSlice parts[3];
    const int count = FrameParts(*msg, header, parts);
    enum { kFailed, kAppended, kDirect, kViaTask } how = kFailed;
    bool schedule = false;
    bool wake = false;
    {
        MutexLock hold(o->lock);
        if (WaitForRoom(*o, node, generation, size)) {
            if (o->Idle()) o->generation = generation;
            if (traced || o->viaTask > 0) {
                ++o->viaTask;
                how = kViaTask;
            } else if (o->Idle() && WantsDirect(*msg)) {
                o->writerTurn = true;
                how = kDirect;
            } else if (o->Append(parts, count)) {
                how = kAppended;
                if (!o->writerTurn) o->writerTurn = schedule = true;
            }
        }
        wake = how == kFailed && o->roomWaiters > 0;
    }
    if (wake) o->WakeRoomWaiters();
    if (how == kFailed) {
        posters_.fetch_sub(1);
        LyrFreeMem(msg);
        LyrLog(1, kPutFailText);
        return 1;
    }
    CountIncome();
    if (curSendNode.load(std::memory_order_relaxed) != node) curSendNode.store(node, std::memory_order_relaxed);
    if (how == kViaTask) {
        DispatchItem item{msg, node, generation, DispatchItem::kMessage};
        LyrMbHandle w = mbWrite.load();
        if (w == nullptr || !LyrSndMsg(w, &item, sizeof(item), 2000)) {
            {
                MutexLock hold(o->lock);
                --o->viaTask;
            }
            posters_.fetch_sub(1);
            UncountIncome();
            LyrFreeMem(msg);
            LyrLog(1, kPutFailText);
            return 1;
        }
        msg = nullptr;
    } else if (how == kDirect) {
        SendDirect(*o, node, *msg, generation);
    } else if (schedule) {
        Schedule(node, generation);
    }
    posters_.fetch_sub(1);
    if (msg != nullptr) LyrFreeMem(msg);
    if (NodeInfo* n = NodePool().GetNode(node); n != nullptr && n->generation.load() == generation) {
        n->msgSend.fetch_add(1, std::memory_order_relaxed);
        NodeCountWireBytes(CountersOfNode(node).bytesOut, contentLen, aliasLen);
    }
    return 0;
}

void CDispatchPool::CountIncome() {
    uint32_t in = msgIncome.fetch_add(1, std::memory_order_relaxed) + 1;
    // in - processedSeen_ bounds the records waiting from above (the
    // writers' count only grows), so while it stays within the known
    // maximum the maximum stands and the writers' line need not be read.
    uint32_t top = msgWaitingTop.load(std::memory_order_relaxed);
    if (in - processedSeen_.load(std::memory_order_relaxed) <= top) return;
    uint32_t done = msgProcessed.load(std::memory_order_relaxed);
    processedSeen_.store(done, std::memory_order_relaxed);
    if (in <= done) return;
    while (in - done > top && !msgWaitingTop.compare_exchange_weak(top, in - done, std::memory_order_relaxed)) {
    }
}

void CDispatchPool::UncountIncome() {
    uint32_t in = msgIncome.load(std::memory_order_relaxed);
    while (in > 0 && !msgIncome.compare_exchange_weak(in, in - 1, std::memory_order_relaxed)) {
    }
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
    {
        MutexLock hold(o.lock);
        generation = o.generation;
    }
    const int fd = pool.PinSendSock(node, generation);
    if (fd == -1) {
        DropOutbox(node, kNotExistsText, 255);
        return Drained::kGone;
    }
    const uint32_t start = LyrTickGet();
    Drained result = Drained::kEmpty;
    bool streaming = false;
    for (;;) {
        if (o.taken.empty()) {
            // Posters still appending: let the run grow before the next
            // write, as long as they keep coming.
            if (streaming) GatherRun(o);
            streaming = true;
            uint32_t records = 0;
            bool done = false;
            {
                MutexLock hold(o.lock);
                if (o.fill.empty()) {
                    o.writerTurn = false;
                    done = true;
                } else {
                    records = o.TakeFill();
                }
            }
            if (done) break;
            msgProcessed.fetch_add(records, std::memory_order_relaxed);
        }
        int count = 0;
        size_t want = 0;
        for (OutChunk* c = o.taken.head; c != nullptr && count < kMaxChunks; c = c->next) {
            sendIov_[count++] = {c->data, c->used};
            want += c->used;
        }
        sendIov_[0].base = static_cast<uint8_t*>(sendIov_[0].base) + o.takenSent;
        sendIov_[0].len -= o.takenSent;
        want -= o.takenSent;
        bool failed = false;
        const size_t sent = SendWhatFits(fd, sendIov_, count, &failed);
        const int err = errno;
        if (sent > 0) o.lastProgress = LyrTickGet();
        // The chunks sent whole go back to the outbox.
        size_t left = o.takenSent + sent;
        OutChunk* gone = o.taken.head;
        OutChunk* last = nullptr;
        uint32_t records = 0;
        uint64_t bytes = 0;
        while (o.taken.head != nullptr && left >= o.taken.head->used) {
            left -= o.taken.head->used;
            records += o.taken.head->records;
            bytes += o.taken.head->used;
            last = o.taken.head;
            o.taken.head = o.taken.head->next;
        }
        o.takenSent = left;
        if (last != nullptr) {
            last->next = nullptr;
            if (o.taken.head == nullptr) o.taken.tail = nullptr;
            o.taken.records -= records;
            o.taken.bytes -= bytes;
            bool wake;
            {
                MutexLock hold(o.lock);
                wake = o.GiveBack(gone, records, bytes);
            }
            if (wake) o.WakeRoomWaiters();
        }
        if (failed) {
            pool.UnpinSendSock();
            FailSend(node, generation, err);
            return Drained::kGone;
        }
        if (sent < want) {
            result = Drained::kBlocked;
            break;
        }
    }
    pool.UnpinSendSock();
    const uint32_t took = LyrTickGet() - start;
    if (took > MaxSendInterval().load(std::memory_order_relaxed))
        MaxSendInterval().store(took, std::memory_order_relaxed);
    return result;
}

void CDispatchPool::GatherRun(NodeOutbox& o) {
    const int64_t until = MonotonicNs() + kGatherNs;
    uint32_t seen = o.appends.load(std::memory_order_relaxed);
    while (o.fillBytes.load(std::memory_order_relaxed) < kRunBytes) {
        for (int i = 0; i < kGatherPauses; ++i) CpuRelax();
        const uint32_t now = o.appends.load(std::memory_order_relaxed);
        if (now == seen || MonotonicNs() > until) return;
        seen = now;
    }
}

void CDispatchPool::DropOutbox(uint32_t node, const char* text, int level) {
    NodeOutbox* o = OutboxOf(node);
    if (o == nullptr) return;
    ChunkList fill;
    OutChunk* spare;
    bool wake;
    {
        MutexLock hold(o->lock);
        fill = o->fill;
        o->fill = ChunkList{};
        o->fillBytes.store(0, std::memory_order_relaxed);
        spare = o->spare;
        o->spare = nullptr;
        o->takenRecords = 0;
        o->takenBytes = 0;
        o->writerTurn = false;
        wake = o->roomWaiters > 0;
        if (wake) o->roomSeq.fetch_add(1, std::memory_order_release);
    }
    if (wake) o->WakeRoomWaiters();
    // A frame partly on the socket counts as sent.
    const uint32_t records = fill.records + o->taken.records - (o->takenSent > 0 && o->taken.records > 0 ? 1 : 0);
    o->FreeList(fill);
    o->FreeList(o->taken);
    o->takenSent = 0;
    if (spare != nullptr) {
        ChunkList one{spare, spare, 0, 0};
        spare->next = nullptr;
        o->FreeList(one);
    }
    if (text != nullptr) {
        for (uint32_t i = 0; i < records; ++i) {
            LyrLog(level, text, static_cast<int>(node), DottedIp(NodePool().LastIp(node)).text);
            PlatformGlobal().dwGloFailDispNode.fetch_add(1, std::memory_order_relaxed);
        }
    }
    RemovePending(node);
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

void CDispatchPool::AddPending(uint32_t node) {
    for (uint32_t i = 0; i < pendingCount_; ++i)
        if (pending_[i] == node) return;
    NodeOutbox& o = outboxes_[node - 1];
    o.withinShareTick = LyrTickGet();
    pending_[pendingCount_++] = node;
}

void CDispatchPool::RemovePending(uint32_t node) {
    for (uint32_t i = 0; i < pendingCount_; ++i) {
        if (pending_[i] != node) continue;
        pending_[i] = pending_[--pendingCount_];
        return;
    }
}

void CDispatchPool::HandleSchedule(const DispatchItem& item) {
    if (item.node == 0 || item.node > outboxNodes_) return;
    NodeOutbox& o = outboxes_[item.node - 1];
    // The turn came from a poster: the socket took no byte of it yet.
    o.lastProgress = LyrTickGet();
    if (Drain(item.node) == Drained::kBlocked) AddPending(item.node);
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
    bool mine = false;
    bool appended = false;
    {
        MutexLock hold(o->lock);
        --o->viaTask;
        if (o->Idle()) o->generation = item.generation;
        if (o->generation == item.generation && !o->closed && o->Append(parts, count)) {
            appended = true;
            if (!o->writerTurn) o->writerTurn = mine = true;
        }
    }
    LyrFreeMem(m);
    if (!appended) {
        // Meant for a registration whose bytes are still being sent or
        // dropped by another writer: that peer is gone.
        LyrLog(255, kNotExistsText, static_cast<int>(node), DottedIp(pool.LastIp(node)).text);
        PlatformGlobal().dwGloFailDispNode.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const uint32_t failsBefore = pool.discBySendFail.load(std::memory_order_relaxed);
    if (mine) {
        o->lastProgress = LyrTickGet();
        if (Drain(node) == Drained::kBlocked) AddPending(node);
    }
    if (!traced) return;
    if (pool.discBySendFail.load(std::memory_order_relaxed) != failsBefore)
        LyrPrintf(1, 0, "Lyr : End Send a massage to node %d error\r\n", static_cast<int>(node));
    else
        LyrPrintf(1, 0, "Lyr : End Send a massage to node %d\r\n", static_cast<int>(node));
}

void CDispatchPool::ServiceBacklogs() {
    CNodePool& pool = NodePool();
    for (uint32_t i = pendingCount_; i > 0; --i) {
        if (i > pendingCount_) continue;
        const uint32_t node = pending_[i - 1];
        const Drained d = Drain(node);
        if (d != Drained::kBlocked) {
            RemovePending(node);
            continue;
        }
        NodeOutbox& o = outboxes_[node - 1];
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

void CDispatchPool::ReleaseOutboxes() {
    for (uint32_t i = 0; outboxes_ != nullptr && i < outboxNodes_; ++i) DropOutbox(i + 1, nullptr, 0);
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
    t_isDispatchTask = true;
    for (;;) {
        if (pendingCount_ > 0) WaitWithBacklog();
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
