// dispatch_pool.h: the queue of records bound for other nodes and the
// dispatch task that sends them.
//
// Any task puts records (NodeMsgPost); only the dispatch task takes them,
// so records for one node leave in the order they were put, each frame
// whole. The task sends every run of queued records for the same node with
// one vectored write. The put-side counters are guarded by counterLock;
// msgProcessed is written by the dispatch task only.
#ifndef LYR_NET_DISPATCH_POOL_H
#define LYR_NET_DISPATCH_POOL_H

#include <atomic>
#include <cstdint>

#include "lyr.h"
#include "os/spin_wait.h"
#include "os/sync.h"

namespace lyr {

// One queue entry. `stamp` is the node's registration when the record was
// put: a record whose node has been deleted (and perhaps given to a new
// peer) meanwhile is dropped, not sent to the new peer.
struct DispatchItem {
    enum Kind : uint32_t { kMessage = 0, kQuit = 1 };
    CMessage* msg;
    uint32_t node;
    uint32_t stamp;
    uint32_t kind;
};

class CDispatchPool {
public:
    // Starts the queue and the task: 1, or 0 with nothing left running.
    int Start();
    // Queues the quit record; the task ends after sending what came before.
    // Safe when the pool never started and when called twice.
    void Stop();
    // Takes the record in every case. 0 when it is queued; 1 when the put
    // failed (the record is freed and the text printed).
    int NodeMsgPost(uint32_t node, CMessage* msg, uint32_t stamp);
    void Show();
    // The dispatch task's loop.
    void Run();

    LyrTaskHandle task = nullptr;
    uint32_t taskId = 0;
    LyrMbHandle mbRead = nullptr;
    std::atomic<LyrMbHandle> mbWrite{nullptr};
    uint32_t maxMsgWaiting = 0;
    uint32_t msgIncome GUARDED_BY(counterLock) = 0;
    std::atomic<uint32_t> msgProcessed{0};
    uint32_t msgWaitingTop GUARDED_BY(counterLock) = 0;
    std::atomic<uint32_t> curSendNode{0};
    Mutex counterLock;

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
    // Closes the queue to posters and releases what they still put; returns
    // the write end for the close.
    LyrMbHandle DrainAfterQuit();

    std::atomic<int> posters_{0};
    // The task's look at an empty queue before it sleeps.
    AdaptiveSpin queueSpin_;
};

CDispatchPool& DispatchPool();

}  // namespace lyr

#endif  // LYR_NET_DISPATCH_POOL_H
