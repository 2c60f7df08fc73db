// A poster's side of sending to a node: its frame into the node's outbox,
// the wait for room, and the writes a poster makes itself.
//
// A poster writes the socket in two cases, each as the outbox's one sender:
// - a synchronous exchange's record (a LyrSend and its reply, one record
//   each way with the sender waiting) that finds the outbox empty and with
//   no writer: handing it to the dispatch task would cost a task switch on
//   both nodes. An empty outbox means every frame posted before it has
//   left; frames posted meanwhile are concurrent with it and queue behind.
// - an append that makes a run of kRunBytes: the poster sends the run from
//   its own cache instead of handing every byte to another processor.
// What the socket does not take goes back in front of the outbox, and the
// dispatch task is given the turn for it.
#include <cerrno>
#include <cstring>

#include "core/message.h"
#include "core/platform_global.h"
#include "net/dispatch_pool.h"
#include "net/net_internal.h"
#include "net/node_link.h"
#include "net/node_counters.h"
#include "net/node_table.h"
#include "net/wire_codec.h"
#include "os/os_internal.h"
#include "os/tcp.h"

namespace lyr {

namespace {

constexpr char kPutFailText[] = "Lyr: send message failed in CDispatchPool::NodeMsgPost().\n";
// How often a poster waiting for room looks whether its node still lives.
constexpr int64_t kRoomLookMs = 10;
// How long one try to hand a writer turn to the task waits for the mailbox.
constexpr LyrU32 kScheduleTryMs = 100;

// Set by PostsDoNotWaitScope.
thread_local bool t_postsDoNotWait = false;
// True in the dispatch task, which makes the room posters wait for.
thread_local bool t_isDispatchTask = false;

// A synchronous exchange's record: its poster may write it when the
// outbox is empty (a traced one goes through the task before this is asked).
bool WantsDirect(const CMessage& m) { return m.type >= MSGT_INST_SEND && m.type <= MSGT_CALL_REPLY; }

void ReportSendFailure(uint32_t node, int err) {
    LyrLog(1, "Lyr: sock send error, errno %d\n", err);
    LyrLog(1, "Lyr:  Dispatchtask send message to node %d (%s) fail.\n", static_cast<int>(node),
           DottedIp(NodePool().LastIp(node)).text);
    LyrLog(1, "\nLyr: send errno = %d\n", err);
}

}  // namespace

void MarkDispatchTask() { t_isDispatchTask = true; }

int FrameParts(const CMessage& m, uint8_t header[LYR_WIRE_HEADER_LEN], IoSlice parts[3]) {
    WireHeaderEncode(m, header);
    int count = 0;
    parts[count++] = {header, LYR_WIRE_HEADER_LEN};
    if (m.length > 0) parts[count++] = {m.content, m.length};
    if (m.aliaslen > 0) parts[count++] = {m.alias, m.aliaslen};
    return count;
}

PostsDoNotWaitScope::PostsDoNotWaitScope() : before_(t_postsDoNotWait) { t_postsDoNotWait = true; }

PostsDoNotWaitScope::~PostsDoNotWaitScope() { t_postsDoNotWait = before_; }

bool CDispatchPool::WaitForRoom(NodeOutbox& o, uint32_t node, uint32_t generation, uint32_t size) {
    // A poster for a new registration of the id waits until the bytes of
    // the old one are gone.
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
        // The senders wake the waiters as they send; the time-out looks at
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

void CDispatchPool::PosterSend(NodeOutbox& o, uint32_t node, uint32_t generation, ChunkList list, uint32_t epoch,
                               const IoSlice* frame, int frameParts) {
    CNodePool& pool = NodePool();
    SendStep step;
    int slot = 0;
    const int fd = pool.PinSendSockAnySlot(node, generation, &slot);
    if (fd != -1) {
        const uint32_t start = LyrTickGet();
        if (frame != nullptr) {
            IoSlice rest[3];
            std::memcpy(rest, frame, sizeof(IoSlice) * static_cast<size_t>(frameParts));
            size_t size = 0;
            for (int i = 0; i < frameParts; ++i) size += frame[i].len;
            step.sent = NodeLinkSendWhatFits(node, fd, rest, frameParts, &step.failed);
            step.err = errno;
            if (step.failed) {
                step.sent = size;  // done with; the node goes
            } else if (step.sent < size) {
                list = o.CopyOut(frame, frameParts, step.sent);
                if (list.empty()) {
                    // Without memory for its rest the stream would stop
                    // in mid-frame.
                    step.failed = true;
                    step.err = ENOMEM;
                } else if (step.sent > 0) {
                    // On the socket in part: for the limits and the texts
                    // a frame that has left.
                    list.records = 0;
                    list.tail->records = 0;
                }
            }
            if (step.sent > 0) msgProcessed.fetch_add(1, std::memory_order_relaxed);
        } else {
            step = o.SendSome(node, fd, list);
        }
        pool.UnpinSendSock(slot);
        const uint32_t took = LyrTickGet() - start;
        if (took > MaxSendInterval().load(std::memory_order_relaxed))
            MaxSendInterval().store(took, std::memory_order_relaxed);
    } else if (frame != nullptr) {
        // No free pin, or the node is gone: the task sends it or drops it
        // with its text.
        list = o.CopyOut(frame, frameParts, 0);
        if (list.empty()) {
            step.failed = true;
            step.err = ENOMEM;
        }
    }
    if (step.failed) {
        ReportSendFailure(node, step.err);
        pool.NodeDelete(node, NODE_DISC_SENDFAIL, generation);
    }
    bool wake;
    bool schedule = false;
    {
        MutexLock hold(o.lock);
        if (step.failed) o.DropAll();
        wake = o.EndSend(list, epoch);
        if (!o.fill.empty() && !o.writerTurn) o.writerTurn = schedule = true;
    }
    if (wake) o.WakeRoomWaiters();
    if (schedule) Schedule(node, generation);
}

int CDispatchPool::NodeMsgPost(uint32_t node, CMessage* msg, uint32_t generation) {
    return NodeFramePost(node, *msg, generation, msg);
}

int CDispatchPool::NodeFramePost(uint32_t node, const CMessage& m, uint32_t generation, CMessage* owned) {
    // The record, if the caller gave one, is freed on every way out but one
    // (kViaTask, which hands it on).
    RecordPtr record(owned);
    posters_.fetch_add(1);
    NodeOutbox* o = mbWrite.load() != nullptr ? OutboxOf(node) : nullptr;
    if (o == nullptr) {
        posters_.fetch_sub(1);
        LyrLog(1, kPutFailText);
        return 1;
    }
    if (m.length > LYR_MAX_MSG_LEN) {
        // Never sent; the post itself is taken, as the queue took it.
        posters_.fetch_sub(1);
        LyrLog(1,
               "Lyr: dispatch task to node %d (%s) message length error, message length=%d, "
               "alias length=%d.\n",
               static_cast<int>(node), DottedIp(NodePool().LastIp(node)).text, m.length, m.aliaslen);
        return 0;
    }
    const uint32_t size = WireFrameSize(m);
    const uint32_t contentLen = m.length, aliasLen = m.aliaslen;
    const bool traced = NodePool().sendTrace.load(std::memory_order_relaxed) != 0;
    uint8_t header[LYR_WIRE_HEADER_LEN];
    IoSlice parts[3];
    const int count = FrameParts(m, header, parts);
    enum { kFailed, kAppended, kDirect, kRun, kViaTask } how = kFailed;
    bool schedule = false;
    bool wake = false;
    ChunkList run;
    uint32_t epoch = 0;
    {
        MutexLock hold(o->lock);
        if (WaitForRoom(*o, node, generation, size)) {
            if (o->Idle()) o->generation = generation;
            if (traced || o->viaTask > 0) {
                ++o->viaTask;
                how = kViaTask;
            } else if (o->Idle() && WantsDirect(m)) {
                o->BeginSend(&epoch);
                how = kDirect;
            } else if (o->Append(parts, count)) {
                how = kAppended;
                if (!o->sending && o->fill.bytes >= NodeOutbox::kRunBytes) {
                    run = o->BeginSend(&epoch);
                    how = kRun;
                } else if (!o->writerTurn) {
                    o->writerTurn = schedule = true;
                }
            }
        }
        wake = how == kFailed && o->roomWaiters > 0;
    }
    if (wake) o->WakeRoomWaiters();
    if (how == kFailed) {
        posters_.fetch_sub(1);
        LyrLog(1, kPutFailText);
        return 1;
    }
    CountIncome();
    if (curSendNode.load(std::memory_order_relaxed) != node) curSendNode.store(node, std::memory_order_relaxed);
    if (how == kViaTask) {
        if (record == nullptr) record.reset(RecordBuild(FieldsOf(m)));
        DispatchItem item{record.get(), node, generation, DispatchItem::kMessage};
        LyrMbHandle w = mbWrite.load();
        if (record == nullptr || w == nullptr || !LyrSndMsg(w, &item, sizeof(item), 2000)) {
            {
                MutexLock hold(o->lock);
                --o->viaTask;
            }
            posters_.fetch_sub(1);
            UncountIncome();
            LyrLog(1, kPutFailText);
            return 1;
        }
        (void)record.release();
    } else if (how == kDirect) {
        PosterSend(*o, node, generation, ChunkList{}, epoch, parts, count);
    } else if (how == kRun) {
        msgProcessed.fetch_add(run.records, std::memory_order_relaxed);
        PosterSend(*o, node, generation, run, epoch, nullptr, 0);
    } else if (schedule) {
        Schedule(node, generation);
    }
    posters_.fetch_sub(1);
    record.reset();
    if (NodeInfo* n = NodePool().GetNode(node); n != nullptr && n->generation.load() == generation) {
        n->msgSend.fetch_add(1, std::memory_order_relaxed);
        NodeCountWireBytes(CountersOfNode(node).bytesOut, contentLen, aliasLen);
    }
    return 0;
}

void CDispatchPool::CountIncome() {
    uint32_t in = msgIncome.fetch_add(1, std::memory_order_relaxed) + 1;
    // in - processedSeen_ bounds the records waiting from above (the
    // senders' count only grows), so while it stays within the known
    // maximum the maximum stands and the senders' line need not be read.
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

}  // namespace lyr
