// mailbox_lanes.h: the lanes of a mailbox that many tasks write (see
// mailbox.h for why and for the order kept).
//
// A lane is a queue of one writing task and the mailbox's one reader: a
// chain of segments of entries, each entry a block and the time-stamp
// counter read when the block was written. The writer fills the tail
// segment and publishes each entry by its stamp, and counts the entries in
// `pushed` for the mailbox's counts; the reader looks only at the entries
// (the line the writer fills next), takes them from the head and gives
// emptied segments back (one kept as the writer's spare, so that a steady
// flow allocates nothing).
//
// A lane serves one task at a time. The task finds its lane in a small map
// of its own (mailbox -> lane); a lane whose task has ended or dropped it
// from its map stays in the mailbox and is taken over by the next task that
// writes and has none. A lane is freed with its mailbox; the lane object
// itself lives while a task's map still names it (reference count).
#ifndef LYR_OS_MAILBOX_LANES_H
#define LYR_OS_MAILBOX_LANES_H

#include <atomic>
#include <cstdint>

namespace lyr {

// `stamp` is 0 while the entry is free; the writer stores it last, so the
// reader that sees it non-zero sees the block. Segments are cleared before
// they are used again.
struct LaneEntry {
    std::atomic<uint64_t> stamp;
    uint64_t block;
};

constexpr uint32_t kLaneSegmentEntries = 255;

struct alignas(64) LaneSegment {
    LaneEntry entries[kLaneSegmentEntries];
    std::atomic<LaneSegment*> next;
};

// One line for each side's own fields and one for each count the other
// side reads, so that neither side's looks at the other's count take away
// the lines it works on.
struct Lane {
    // The writer's own: only the task that holds the lane touches them.
    alignas(64) LaneSegment* tailSeg = nullptr;
    uint32_t tailIdx = 0;
    uint64_t takenSeen = 0;  // the writer's last look at `taken`
    uint64_t roomLeft = 0;   // blocks it may add before it looks again
    // Entries published by the writer (read by the counts, not the reader).
    alignas(64) std::atomic<uint64_t> pushed{0};
    // Entries handed out, published by the reader after each batch; and the
    // writer's spare segment, which the reader fills with an emptied one.
    alignas(64) std::atomic<uint64_t> taken{0};
    std::atomic<LaneSegment*> spare{nullptr};
    // The reader's own.
    alignas(64) LaneSegment* headSeg = nullptr;
    uint32_t headIdx = 0;
    uint64_t consumed = 0;           // entries handed out
    uint64_t inSet = 0;              // entries gathered for delivery, not yet handed out
    LaneSegment* scanSeg = nullptr;  // the entry after the gathered ones
    uint32_t scanIdx = 0;
    // Written once per holder.
    alignas(64) std::atomic<uint32_t> refs{0};  // the mailbox's and its task's
    Lane* next = nullptr;                        // the mailbox's list; fixed once in it
};

// The lanes of one mailbox, part of the mailbox object (which outlives
// every generation of it); the lanes themselves are made while it lives.
struct LaneSet {
    // Written when a lane is made (rare).
    alignas(64) std::atomic<Lane*> head{nullptr};  // newest first
    std::atomic<uint32_t> count{0};
    uint64_t capacity = 0;
    bool writersFence = true;  // writers fence before looking at the reader's flag
    // Added to by each lane once every kLanePublishEvery of its entries.
    alignas(64) std::atomic<uint64_t> published{0};
    // Writers waiting for room: `wanted` once one is about to sleep on `seq`.
    alignas(64) std::atomic<uint32_t> roomWanted{0};
    std::atomic<uint32_t> roomSeq{0};
    // The reader's: the lanes with entries gathered and the stamp of each
    // one's next (when no more than kMaxActive lanes have any; else
    // `activeCount` is kMaxActive + 1 and the reader walks the list).
    static constexpr uint32_t kMaxActive = 32;
    struct Active {
        Lane* lane;
        uint64_t stamp;
    };
    alignas(64) Active active[kMaxActive];
    uint32_t activeCount = 0;
    // Entries gathered and not handed out yet; entries handed out, and their
    // number when the reader first saw writers waiting for room.
    uint64_t pending = 0;
    uint64_t handedOut = 0;
    uint64_t roomNoticedAt = 0;
    bool roomNoticed = false;
};

constexpr uint64_t kLanePublishEvery = 64;

// True when entries can be ordered by the time-stamp counter: the processor
// says it is invariant (it runs at one rate in every power state) and the
// kernel keeps it as its clock source, which it does only once it has found
// it synchronised across the processors. Checked once.
bool LaneStampsUsable();

// Tests: true makes mailboxes created afterwards with lanes use the single
// ring instead, as on a machine whose counter cannot order entries; false
// restores the check.
void ForceSingleRingForTest(bool force);

}  // namespace lyr

#endif  // LYR_OS_MAILBOX_LANES_H
