// node_outbox.h: a node's outbound byte queue.
//
// Posters encode each frame (header, content, alias) straight into the
// queue of the node it goes to, so no record travels between tasks on the
// way out and the socket is given long contiguous runs. The bytes sit in
// chunks of kChunkBytes: posters append to the `fill` list under the
// outbox's lock, and whoever holds the node's writer turn takes the whole
// list at once and sends it without the lock.
//
// The writer turn: at most one task writes a node's socket at a time. A
// poster that appends to an outbox with no writer takes the turn and hands
// it to the dispatch task (net/dispatch_pool.h); a poster of a synchronous
// exchange's record that finds the outbox empty writes its frame itself and
// gives the turn back (or hands it on when the socket took only part). The
// turn ends only when `fill` and the writer's own list are both empty.
//
// Limits: records and bytes waiting (fill plus what the writer still holds)
// are bounded per node; the chunk bytes held are counted per node and for
// the whole process (SendHeldTotal), which is what a slow peer costs.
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
    static constexpr size_t kData = kBytes - 16;
    OutChunk* next;
    uint32_t used;
    uint32_t records;  // frames whose last byte lies in this chunk
    uint8_t data[kData];
};
static_assert(sizeof(OutChunk) == OutChunk::kBytes);

struct ChunkList {
    OutChunk* head = nullptr;
    OutChunk* tail = nullptr;
    uint32_t records = 0;
    uint64_t bytes = 0;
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

class alignas(64) NodeOutbox {
public:
    Mutex lock;
    ChunkList fill GUARDED_BY(lock);
    // Totals of what the writer has taken and not sent yet, for the limits.
    uint32_t takenRecords GUARDED_BY(lock) = 0;
    uint64_t takenBytes GUARDED_BY(lock) = 0;
    bool writerTurn GUARDED_BY(lock) = false;
    // Set at quit: nothing is appended any more.
    bool closed GUARDED_BY(lock) = false;
    // The node registration the queued bytes are for.
    uint32_t generation GUARDED_BY(lock) = 0;
    // Records of this node handed to the dispatch task as records (traced
    // posts): while any waits there, later posts follow the same way.
    uint32_t viaTask GUARDED_BY(lock) = 0;
    uint32_t roomWaiters GUARDED_BY(lock) = 0;
    OutChunk* spare GUARDED_BY(lock) = nullptr;
    // Moved whenever room is given back while posters wait (FutexWait).
    std::atomic<uint32_t> roomSeq{0};
    // Appends so far and the bytes in `fill`, for a writer looking without
    // the lock whether posters are still appending.
    std::atomic<uint32_t> appends{0};
    std::atomic<uint32_t> fillBytes{0};
    // Chunk bytes this outbox holds (fill, taken and spare).
    std::atomic<uint64_t> heldBytes{0};

    // The writer turn holder's own: the list being sent, the bytes of its
    // first chunk already on the socket, the tick of the last byte the
    // socket took, and when the node last held no more than its share.
    ChunkList taken;
    size_t takenSent = 0;
    uint32_t lastProgress = 0;
    uint32_t withinShareTick = 0;

    // Whether a frame of `size` bytes may be appended now: one always fits
    // an empty outbox; otherwise the node's limits and, once the process
    // bound is reached, the node's share.
    bool Fits(uint32_t size) const REQUIRES(lock);
    bool Idle() const REQUIRES(lock) { return !writerTurn && fill.empty(); }
    // Appends the frame's bytes to `fill` as one record. False when no
    // chunk could be allocated (nothing appended).
    bool Append(const IoSlice* parts, int count) REQUIRES(lock);
    // Puts `list` (a frame's unsent rest, one record) in front of `fill`.
    void Prepend(ChunkList list) REQUIRES(lock);
    // The writer takes `fill` as its list: the records taken.
    uint32_t TakeFill() REQUIRES(lock);
    // Gives back what the writer sent (whole chunks, freed or kept as the
    // spare): true when posters wait for room (wake them after unlocking).
    bool GiveBack(OutChunk* sent, uint32_t records, uint64_t bytes) REQUIRES(lock);
    void WakeRoomWaiters();

    // Chunks for a frame's rest outside any outbox (SendDirect); counted as
    // this outbox's.
    ChunkList CopyOut(const IoSlice* parts, int count, size_t skip);
    // Frees a list's chunks (the writer's, or one taken out of the outbox).
    void FreeList(ChunkList& list);

private:
    OutChunk* NewChunk() REQUIRES(lock);
    OutChunk* AllocChunk();
    void FreeChunk(OutChunk* c);
};

}  // namespace lyr

#endif  // LYR_NET_NODE_OUTBOX_H
