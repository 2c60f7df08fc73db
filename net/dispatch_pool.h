// dispatch_pool.h: the queue of records bound for other nodes and the
// dispatch task that sends them.
//
// Any task puts records (NodeMsgPost); only the dispatch task takes them,
// so records for one node leave in the order they were put, each frame
// whole. The task sends every run of queued records for the same node with
// one vectored write. The put-side counters (msgIncome, msgWaitingTop) are
// added to by the posters; msgProcessed is written by the dispatch task
// only, once per run. The two sides' fields lie on separate cache lines, so
// that a post does not wait for the line the dispatch task last wrote.
#ifndef LYR_NET_DISPATCH_POOL_H
#define LYR_NET_DISPATCH_POOL_H

#include <atomic>
#include <climits>
#include <cstdint>

#include "lyr.h"
#include "os/spin_wait.h"
#include "os/tcp.h"
#include "os/sync.h"

namespace lyr {

// Held by whoever writes to node sockets at the moment, the dispatch task
// or a poster sending its own record (SendDirect), around one non-blocking
// write: frames of different writers never interleave.
Mutex& WireLock();

// What a record costs while it waits to be sent: its wire bytes (the
// node's own limits) and the bytes of the pool block that holds it (the
// process-wide bound, LYR_NODE_SEND_TOTAL_BYTES).
struct SendCost {
    uint64_t wire = 0;
    uint64_t block = 0;
};
SendCost CostOf(const CMessage& m);

// The pool-block bytes held by records waiting to be sent, over all nodes,
// and the number of nodes that hold any.
struct SendHeld {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint32_t> nodes{0};
};
SendHeld& SendHeldTotal();
// What one node may hold once the process-wide bound is reached: the
// bound shared out among the nodes that hold anything.
uint64_t SendShare();

// One queue entry. `generation` is the node's registration when the record was
// put: a record whose node has been deleted (and perhaps given to a new
// peer) meanwhile is dropped, not sent to the new peer.
struct DispatchItem {
    enum Kind : uint32_t { kMessage = 0, kQuit = 1 };
    CMessage* msg;
    uint32_t node;
    uint32_t generation;
    uint32_t kind;
};

// The records of one node that its socket could not take yet, oldest
// first, the first perhaps partly sent: the ring belongs to the dispatch
// task. `reserved` counts every record put for the node and not yet sent
// or released (in the queue or in the ring), records in its upper 32 bits
// and their wire bytes in the lower: a poster adds its record there first
// (one locked add) and is refused when that passes the limits, and the
// dispatch task takes the records of a run off together once they are gone.
// One cache line per node, so that posters to one node and the dispatch
// task's work on another do not share a line.
struct alignas(64) NodeBacklog {
    static constexpr uint64_t kOneRecord = uint64_t{1} << 32;

    DispatchItem* ring = nullptr;  // LYR_NODE_SEND_QUEUE_LEN entries, made on first use
    uint32_t head = 0;
    std::atomic<uint32_t> count{0};  // records in the ring
    std::atomic<uint32_t> bytes{0};  // their wire bytes
    std::atomic<uint64_t> reserved{0};
    uint32_t ReservedRecords() const { return static_cast<uint32_t>(reserved.load(std::memory_order_relaxed) >> 32); }
    // Gives room back and wakes the posters waiting for it (WaitForRoom).
    // Both sides' steps are sequentially consistent, so a poster that saw
    // no room is either seen waiting here or sees the room itself.
    void Release(uint32_t records, const SendCost& cost) {
        SendHeld& total = SendHeldTotal();
        if (heldBytes.fetch_sub(cost.block, std::memory_order_seq_cst) == cost.block && cost.block > 0)
            total.nodes.fetch_sub(1, std::memory_order_relaxed);
        total.bytes.fetch_sub(cost.block, std::memory_order_seq_cst);
        reserved.fetch_sub(kOneRecord * records + cost.wire, std::memory_order_seq_cst);
        if (roomWaiters.load(std::memory_order_seq_cst) == 0) return;
        roomSeq.fetch_add(1, std::memory_order_seq_cst);
        FutexWake(&roomSeq, INT_MAX);
    }
    // Posters waiting for room in this node's queue, and the count they
    // sleep on, moved by every release while one waits.
    std::atomic<uint32_t> roomWaiters{0};
    std::atomic<uint32_t> roomSeq{0};
    // Pool-block bytes of the records counted in `reserved`.
    std::atomic<uint64_t> heldBytes{0};
    // Dispatch task: the tick when the node last held no more than its
    // share of the process-wide bound.
    uint32_t withinShareTick = 0;
    size_t firstSent = 0;       // wire bytes of ring[head] already sent
    uint32_t lastProgress = 0;  // tick of the last byte the socket took
    uint32_t generation = 0;
    // A poster's own frame (SendDirect) is partly on the socket: nobody
    // else writes to the node until it is whole.
    bool directOpen GUARDED_BY(WireLock()) = false;
};


class CDispatchPool {
public:
    // Records sent with one vectored write at most.
    static constexpr uint32_t kMaxRun = 256;

    // Starts the queue and the task: 1, or 0 with nothing left running.
    int Start();
    // Queues the quit record; the task ends after sending what came before.
    // Safe when the pool never started and when called twice.
    void Stop();
    // Takes the record in every case. 0 when it is queued; 1 when the put
    // failed (the record is freed and the text printed). A node whose queue
    // is full holds the poster until there is room: the post fails only
    // when the node (registration `generation`) is deleted meanwhile or the
    // platform quits. Posters to other nodes go on meanwhile. The post
    // daemon, the dispatch task and the node manager (inside
    // PostsDoNotWaitScope) never wait: their post is refused at once.
    int NodeMsgPost(uint32_t node, CMessage* msg, uint32_t generation);
    void Show();
    // The dispatch task's loop.
    void Run();
    // A synchronous exchange's record (a LyrSend or CInstance::send and
    // their replies) that finds nothing else waiting for its node is written
    // by its poster: the exchange then crosses no dispatch task
    // (dispatch_direct.cpp). True when the record has left (or was partly
    // sent and then failed, with the node deleted); false when nothing of it
    // was sent and it is to be queued as usual.
    bool SendDirect(NodeBacklog& b, uint32_t node, CMessage* msg, uint32_t generation);

    LyrTaskHandle task = nullptr;
    uint32_t taskId = 0;
    LyrMbHandle mbRead = nullptr;
    std::atomic<LyrMbHandle> mbWrite{nullptr};
    uint32_t maxMsgWaiting = 0;
    std::atomic<uint32_t> curSendNode{0};
    // The posters' line.
    alignas(64) std::atomic<uint32_t> msgIncome{0};
    std::atomic<uint32_t> msgWaitingTop{0};

private:
    // Posts under way, and the last msgProcessed a poster read (the bound
    // of the waiting count, see CountIncome).
    std::atomic<int> posters_{0};
    std::atomic<uint32_t> processedSeen_{0};

public:
    // The dispatch task's line.
    alignas(64) std::atomic<uint32_t> msgProcessed{0};

private:
    // Takes the first entry (waiting for it) and whatever else is queued
    // already, up to `cap`. 0 when the read failed.
    uint32_t TakeBatch(DispatchItem* items, uint32_t cap);
    // Sends items[0] (and the records after it that can go with it in one
    // write) out of the `n` taken; frees what it handled and returns how
    // many that was, at least 1. items[0] is no quit record.
    uint32_t HandleNext(DispatchItem* items, uint32_t n);
    // After the quit record: releases what is still queued, closes the
    // mailbox and forgets the task.
    void ShutDown(DispatchItem& quit);
    // Sends items[0..n) (same node and registration); frees them all.
    void SendRun(DispatchItem* items, uint32_t n);
    void SendTraced(DispatchItem& item);
    bool CheckItem(DispatchItem& item);
    // Queues items[0..n) behind the node's backlog (dropping what does not
    // fit, with the text of a failed put).
    // false (all freed) when no queue could be made.
    bool Enqueue(NodeBacklog& b, uint32_t node, const DispatchItem* items, uint32_t n);
    // Sends what the node's socket takes now; false when the send failed
    // (the node is then deleted and its backlog released).
    bool Flush(uint32_t node);
    // Releases every record of the backlog, with `text` (one %d for the
    // node, one %s for its address) once per record when given.
    void DropBacklog(uint32_t node, const char* text, int level);
    // Waits for the queue while some node has a backlog: sends what the
    // sockets take and deletes stalled nodes meanwhile.
    void WaitWithBacklog();
    // Sends what the backlogged sockets take and deletes the nodes whose
    // socket has taken nothing for their stall limit.
    void ServiceBacklogs();
    void ReleaseBacklogs();
    void FailSend(uint32_t node, uint32_t generation, int err);
    NodeBacklog* BacklogOf(uint32_t node);
    // Frees a record that has left (sent, dropped or released) and takes it
    // off its node's reservation.
    void Release(const DispatchItem& item);
    // The same for items[0..n), all of one node, with one update of the
    // reservation.
    void ReleaseRun(const DispatchItem* items, uint32_t n);
    // Reserves room for `size` wire bytes in the node's queue, waiting for
    // it while the node's registration `generation` lives: false when it is
    // gone or the platform quits.
    bool WaitForRoom(NodeBacklog& b, uint32_t node, uint32_t generation, const SendCost& cost);
    // A node that has held more than its share of the process-wide bound
    // for its stall window, while the bound is reached, is deleted as a
    // stalled one. True when it was.
    bool DeleteIfOverShare(uint32_t node, NodeBacklog& b);
    // Counts a record as put: msgIncome and its high-water mark.
    void CountIncome();
    uint32_t StallLimitMs(uint32_t node);
    // Closes the queue to posters and releases what they still put; returns
    // the write end for the close.
    LyrMbHandle DrainAfterQuit();

    // Sends as much of items[0..n) as the socket takes now, leaving out the
    // first `skip` wire bytes. The bytes sent; `*failed` (with `*err`) when
    // the socket failed rather than being full.
    size_t SendNow(int fd, const DispatchItem* items, uint32_t n, size_t skip, bool* failed, int* err);

    // The task's look at an empty queue before it sleeps.
    AdaptiveSpin queueSpin_;
    // The dispatch task's scratch: the records taken at once (Run), the run
    // being sent (HandleNext), the backlog's run (Flush, which SendRun calls
    // while the run of HandleNext is in use) and the vectored write's
    // headers and slices (SendNow).
    DispatchItem batch_[kMaxRun] = {};
    DispatchItem run_[kMaxRun] = {};
    DispatchItem flushRun_[kMaxRun] = {};
    uint8_t sendHeaders_[kMaxRun][LYR_WIRE_HEADER_LEN] = {};
    IoSlice sendIov_[kMaxRun * 3] = {};
    // One backlog per node id (index id - 1), and the ids that have one.
    NodeBacklog* backlogs_ = nullptr;
    uint32_t backlogNodes_ = 0;
    uint32_t* pending_ = nullptr;
    uint32_t pendingCount_ = 0;
};

CDispatchPool& DispatchPool();

// While one lives, the task's posts to a node with a full queue are refused
// at once instead of waiting for room: a task whose work for every node
// must not stop for one stalled node (the node manager's heartbeats, which
// count a refused echo as unanswered).
class PostsDoNotWaitScope {
public:
    PostsDoNotWaitScope();
    ~PostsDoNotWaitScope();
    PostsDoNotWaitScope(const PostsDoNotWaitScope&) = delete;
    PostsDoNotWaitScope& operator=(const PostsDoNotWaitScope&) = delete;

private:
    bool before_;
};

}  // namespace lyr

#endif  // LYR_NET_DISPATCH_POOL_H
