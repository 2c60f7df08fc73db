// dispatch_pool.h: posting to other nodes, and the dispatch task that
// writes the node sockets whose turn it holds.
//
// A poster encodes its frame into the node's outbox (net/node_outbox.h)
// under the outbox's lock, so one poster's frames to one node leave in the
// order they were posted, each whole. The first poster to find no writer
// hands the node's writer turn to the dispatch task with one mailbox entry;
// the task sends the outbox's bytes in long vectored writes until it is
// empty, keeps the node while its socket is full (watching it for room
// and for a stall) and gives the turn back. A synchronous exchange's
// record that finds its outbox empty is written by its poster instead.
// The put-side counters (msgIncome, msgWaitingTop) are added to by the
// posters, msgProcessed by the writers as they take records; the two lie
// on separate cache lines.
#ifndef LYR_NET_DISPATCH_POOL_H
#define LYR_NET_DISPATCH_POOL_H

#include <atomic>
#include <climits>
#include <cstdint>

#include "lyr.h"
#include "net/node_outbox.h"
#include "os/spin_wait.h"
#include "os/tcp.h"
#include "os/sync.h"

namespace lyr {

// One dispatch mailbox entry: a node whose writer turn the task takes
// (kSchedule), a record that goes through the task (kMessage: a traced
// post), or the quit record. `generation` is the node's registration when
// the entry was put.
struct DispatchItem {
    enum Kind : uint32_t { kSchedule = 0, kMessage = 1, kQuit = 2 };
    CMessage* msg;
    uint32_t node;
    uint32_t generation;
    uint32_t kind;
};

class CDispatchPool {
public:
    // Starts the queue and the task: 1, or 0 with nothing left running.
    int Start();
    // Queues the quit record; the task ends after sending what came before.
    // Safe when the pool never started and when called twice.
    void Stop();
    // Takes the record in every case. 0 when its frame is queued (or sent);
    // 1 when the put failed (the record is freed and the text printed). A
    // node whose queue is full holds the poster until there is room: the
    // post fails only when the node (registration `generation`) is deleted
    // meanwhile or the platform quits. Posters to other nodes go on
    // meanwhile. The post daemon, the dispatch task and the node manager
    // (inside PostsDoNotWaitScope) never wait: their post is refused at once.
    int NodeMsgPost(uint32_t node, CMessage* msg, uint32_t generation);
    // The same for a record the caller keeps (`m`, its content and alias
    // are only read during the call): the frame is encoded straight from
    // them. `owned`, when given, is `m` itself, taken as NodeMsgPost takes it.
    int NodeFramePost(uint32_t node, const CMessage& m, uint32_t generation, CMessage* owned);
    void Show();
    // The dispatch task's loop.
    void Run();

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
    // The writers' line: records taken for sending.
    alignas(64) std::atomic<uint32_t> msgProcessed{0};

private:
    // What the task's look at one node found: everything sent and the turn
    // given back (kEmpty); the socket full with bytes left (kBlocked); bytes
    // sent with more perhaps appended meanwhile (kMore); a poster sending
    // (kBusy); the node gone or failed, its bytes dropped (kGone).
    enum class Drained { kEmpty, kBlocked, kMore, kBusy, kGone };

    NodeOutbox* OutboxOf(uint32_t node);
    // Waits (lock held on return) until the frame fits the outbox while
    // the node's registration `generation` lives; false when it is gone,
    // the platform quits or the caller may not wait.
    bool WaitForRoom(NodeOutbox& o, uint32_t node, uint32_t generation, uint32_t size) REQUIRES(o.lock);
    // A poster's own send as the outbox's sender (node_send.cpp): `list`
    // (a run it took) or, with `frame`, its synchronous frame.
    void PosterSend(NodeOutbox& o, uint32_t node, uint32_t generation, ChunkList list, uint32_t epoch,
                    const IoSlice* frame, int frameParts);
    // Hands the writer turn of `node` to the dispatch task.
    void Schedule(uint32_t node, uint32_t generation);
    // One send of what the node's outbox holds, by the task.
    Drained Drain(uint32_t node);
    // Drain, again at once as long as nobody appended meanwhile.
    Drained DrainWhileQuiet(uint32_t node);
    bool Appending(NodeOutbox& o);
    // Whether the task leaves the node's bytes to its posters this look.
    bool HoldForPoster(NodeOutbox& o);
    // Drops every byte of the node's outbox with `text` (one %d for the
    // node, one %s for its address) once per record when given.
    void DropOutbox(uint32_t node, const char* text, int level);
    void ReportDropped(uint32_t node, uint32_t records, const char* text, int level);
    // The task's part for one mailbox entry.
    void HandleSchedule(const DispatchItem& item);
    void HandleRecord(DispatchItem& item);
    // Keeps the node in the task's watch (its socket full, or posters still
    // appending) or takes it out, after a look that found `d`.
    void Watch(uint32_t node, Drained d);
    void RemoveWatched(uint32_t node);
    // Waits for the mailbox while nodes are watched: sends what the
    // sockets take and deletes stalled nodes meanwhile.
    void WaitWhileWatching();
    void ServiceWatched();
    // A node that has held more than its share of the process-wide bound
    // for its stall window, while the bound is reached, is deleted as a
    // stalled one. True when it was.
    bool DeleteIfOverShare(uint32_t node, NodeOutbox& o);
    void FailSend(uint32_t node, uint32_t generation, int err);
    // Counts a record as put: msgIncome and its high-water mark.
    void CountIncome();
    void UncountIncome();
    uint32_t StallLimitMs(uint32_t node);
    // Closes every outbox and the queue to posters, drops what is still
    // queued and frees the outboxes; returns the write end for the close.
    LyrMbHandle CloseAfterQuit();
    void ReleaseOutboxes();

    // The task's look at an empty queue before it sleeps.
    AdaptiveSpin queueSpin_;
    // One outbox per node id (index id - 1), and the ids the task watches:
    // their socket is full, or posters are still appending.
    NodeOutbox* outboxes_ = nullptr;
    uint32_t outboxNodes_ = 0;
    uint32_t* pending_ = nullptr;
    uint32_t pendingCount_ = 0;
};

// The frame's pieces: the header (encoded into `header`), content, alias.
int FrameParts(const CMessage& m, uint8_t header[LYR_WIRE_HEADER_LEN], IoSlice parts[3]);
// Marks the calling task as the dispatch task, whose posts never wait.
void MarkDispatchTask();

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
