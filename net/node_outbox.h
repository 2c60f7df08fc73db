// node_outbox.h: a node's outbound byte queue.
//
// Posters encode each frame (header, content, alias) straight into the
// queue of the node it goes to, so no record travels between tasks on the
// way out and the socket is given long contiguous runs. The bytes sit in
// a list of chunks of kBytes (`fill`), appended to under the outbox's lock.
//
// Two roles, both under the lock:
// - The sender (`sending`): at most one task at a time takes the whole of
//   `fill`, writes it to the socket without the lock and puts back in
//   front of `fill` what the socket did not take. So the bytes leave in
//   the order they were appended, each frame whole, whoever sends them.
//   A poster whose append makes a long run (kRunBytes, what the node
//   socket's send buffer holds) sends it itself, from its own cache; a
//   synchronous exchange's record that finds the outbox empty is sent by
//   its poster at once.
// - The writer turn (`writerTurn`): the dispatch task's duty to send what
//   is left. The first poster that appends with no turn taken hands it to
//   the task with one mailbox entry; the task keeps it while bytes wait
//   (and while the socket is full, watching it for room and for a stall)
//   and gives it back when the outbox is empty.
//
// Limits: records and bytes waiting (in `fill` and with the sender) are
// bounded per node; the chunk bytes held are counted per node and for the
// whole process (SendHeldTotal), which is what a slow peer costs.
#ifndef LYR_NET_NODE_OUTBOX_H
#define LYR_NET_NODE_OUTBOX_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lyr.h"
#include "os/sync.h"
#include "os/tcp.h"

namespace lyr {

struct OutChunk {
    static constexpr size_t kBytes = 16 * 1024;
    static constexpr size_t kData = kBytes - 24;
    OutChunk* next;
    uint32_t begin;    // bytes already sent
    uint32_t used;
    uint32_t records;  // frames whose last byte lies in this chunk
    uint32_t pad;
    uint8_t data[kData];
};
static_assert(sizeof(OutChunk) == OutChunk::kBytes);

struct ChunkList {
    OutChunk* head = nullptr;
    OutChunk* tail = nullptr;
    uint32_t records = 0;
    uint64_t bytes = 0;  // unsent bytes
    bool empty() const { return head == nullptr; }
};

// The chunk bytes held by outboxes over all nodes, and the number of nodes
// that hold any.
struct SendHeld {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint32_t> nodes{0};
};
SendHeld& SendHeldTotal();
// What one node may hold once the process-wide bound is reached: the bound
// shared out among the nodes that hold anything.
uint64_t SendShare();

// What one send of a list did.
struct SendStep {
    size_t sent = 0;      // bytes the socket took
    bool blocked = false;  // the socket is full with bytes left
    bool failed = false;   // the socket failed (err)
    int err = 0;
};

class alignas(64) NodeOutbox {
public:
    // A run this long is sent by the poster that made it.
    static constexpr uint64_t kRunBytes = 512 * 1024;

    Mutex lock;
    ChunkList fill GUARDED_BY(lock);
    bool sending GUARDED_BY(lock) = false;
    // Totals of the list the sender holds, for the limits.
    uint32_t sendingRecords GUARDED_BY(lock) = 0;
    uint64_t sendingBytes GUARDED_BY(lock) = 0;
    bool writerTurn GUARDED_BY(lock) = false;
    // Set at quit: nothing is appended any more.
    bool closed GUARDED_BY(lock) = false;
    // The node registration the queued bytes are for.
    uint32_t generation GUARDED_BY(lock) = 0;
    // Records of this node handed to the dispatch task as records (traced
    // posts): while any waits there, later posts follow the same way.
    uint32_t viaTask GUARDED_BY(lock) = 0;
    uint32_t roomWaiters GUARDED_BY(lock) = 0;
    // Moved by every DropAll: a sender that took its list before does not
    // put the rest back.
    uint32_t dropEpoch GUARDED_BY(lock) = 0;
    // Chunks kept for this outbox's reuse, linked by `next`: at most
    // kSpareChunks while the node streams, kIdleSpareChunks once its outbox
    // is empty (TrimSpares); the others go to a cache of the process.
    static constexpr uint32_t kSpareChunks = 16;
    static constexpr uint32_t kIdleSpareChunks = 4;
    OutChunk* spare GUARDED_BY(lock) = nullptr;
    uint32_t spareCount GUARDED_BY(lock) = 0;
    // Moved whenever room is given back while posters wait (FutexWait).
    std::atomic<uint32_t> roomSeq{0};
    // Appends so far, for the dispatch task looking without the lock
    // whether posters are still appending.
    std::atomic<uint32_t> appends{0};
    // Chunk bytes this outbox holds.
    std::atomic<uint64_t> heldBytes{0};

    // The dispatch task's own: the tick of the last byte the socket took,
    // when the node last held no more than its share, the appends it saw at
    // its last send, whether that send left the socket full.
    uint32_t lastProgress = 0;
    uint32_t withinShareTick = 0;
    uint32_t appendsSeen = 0;
    int64_t lastSendNs = 0;
    bool socketFull = false;

    // Whether a frame of `size` bytes may be appended now: one always fits
    // an empty outbox; otherwise the node's limits and, once the process
    // bound is reached, the node's share.
    bool Fits(uint32_t size) const REQUIRES(lock);
    bool Empty() const REQUIRES(lock) { return fill.empty() && !sending; }
    bool Idle() const REQUIRES(lock) { return Empty() && !writerTurn; }
    // Appends the frame's bytes to `fill` as one record. False when no
    // chunk could be allocated (nothing appended).
    bool Append(const IoSlice* parts, int count) REQUIRES(lock);
    // Makes the caller the sender (`sending` was false) and gives it `fill`;
    // `*epoch` is for EndSend.
    ChunkList BeginSend(uint32_t* epoch) REQUIRES(lock);
    // The sender is done: `rest` (what the socket did not take) goes back in
    // front of `fill`, or is freed when the outbox was dropped meanwhile.
    // True when posters wait for room (WakeRoomWaiters after unlocking).
    bool EndSend(ChunkList& rest, uint32_t epoch) REQUIRES(lock);
    // Puts `list` (a frame's unsent rest, as one record or none) in front of
    // `fill`.
    void Prepend(ChunkList list) REQUIRES(lock);
    void WakeRoomWaiters();

    // Writes what node `node`'s socket `fd` (pinned) takes now of `list`,
    // plain or through its secure link, freeing (or keeping as spares) the
    // chunks that went whole. No lock held.
    SendStep SendSome(uint32_t node, int fd, ChunkList& list);
    // Chunks holding the bytes of `parts` after the first `skip`, one record.
    ChunkList CopyOut(const IoSlice* parts, int count, size_t skip);
    // Frees every chunk of the list; the records it held.
    uint32_t FreeList(ChunkList& list);
    // Frees spare chunks beyond kIdleSpareChunks.
    void TrimSpares() REQUIRES(lock);
    // Everything queued and the spare, freed; the records dropped. The turn
    // is given up; a sender under way frees its rest when it ends.
    uint32_t DropAll() REQUIRES(lock);

private:
    OutChunk* NewChunk() REQUIRES(lock);
    OutChunk* AllocChunk();
    void FreeChunk(OutChunk* c);
    void ReturnChunks(OutChunk* first, OutChunk* last);
};

}  // namespace lyr

#endif  // LYR_NET_NODE_OUTBOX_H
