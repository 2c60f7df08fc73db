// mailbox.h: the in-process queue behind LyrCreateMailbox and friends.
//
// A bounded ring of fixed-size blocks with one sequence number per slot:
// a writer claims the next position with one fetch-and-add on the tail,
// waits until the slot of that position is free, copies the block and
// publishes it by storing the slot's sequence; the reader takes positions
// in order, so blocks arrive in the order their writes began. No lock and no system call while the reader is awake. A
// reader that finds the ring empty spins briefly, then raises its sleeping flag and waits on a futex; the first writer
// that sees the flag clears it and wakes the reader, so a sleeping reader costs one wake-up however many blocks arrive.
// A writer that finds the ring full waits on a second futex that the reader bumps when it frees a slot while writers
// wait.
//
// The one tail is what many writers share: with four writers into one
// reader, the claim and the slot's first write are 98% of the writers'
// time, and no queue with one arrival order across its writers moves more
// than a bare ring with nothing but that tail and its slots (bench/
// post_bench: about half of what ZeroMQ moves, whose every writer has a
// pipe of its own). So the main mailbox of an application, which many
// tasks write, is made with lanes (CreateLaned): one queue per writing
// task, written by that task alone, and a reader that merges them. Each
// entry carries the processor's time-stamp counter, read after the
// writer's preceding synchronisation, so a block written before another
// (by the same task, or by a task that then synchronised with the second
// writer) carries the smaller stamp. The reader gathers a set: every
// lane's published entries; then, pass after pass until one adds nothing,
// the entries published since whose stamp is below the largest stamp of
// the first pass. It hands the set out in stamp order. A block written
// before one in the set was published before it, so the pass after the one
// that saw the later block sees the earlier: causal order holds across
// lanes, each task's own order within its lane, and unrelated concurrent
// blocks come in either order, which no program can tell apart. Where the
// counter cannot order (not invariant, or not the kernel's clock source,
// the sign that the kernel found it synchronised across the processors),
// CreateLaned makes the ring (mailbox_lanes.h).
//
// Measured (bench/post_bench, one application fed by 1 / 4 / 8 / 16
// posting threads, 5 repetitions interleaved in one run on a shared
// 15-processor machine, medians): lanes 5.9 / 22.1 / 16.4 / 17.9 M records
// a second, the ring 6.4 / 7.7 / 9.9 / 11.2, ZeroMQ inproc without
// high-water marks 4.4 / 23.1 / 26.9 / 26.4. One poster pays about 8% for
// the stamp; from four posters on the reader is the limit (the application
// task's own work on each record, then the merge), not the posters.
//
// A laned mailbox holds at least its capacity and at most about twice
// that: a writer waits for room once its own lane holds its share of the
// capacity and the lanes together hold all of it, and is woken once the
// reader has handed out a quarter of the capacity since it saw the writer
// waiting, or everything. Writers share no line on the way: the counts
// behind ClaimedBound are added to once every 64 blocks of a lane.
//
// Many tasks may write; one task reads (a second concurrent reader corrupts
// nothing but may sleep until the next block). Both ends are handles from
// call_gate.h: a closed or stale end is refused, and the ring is released
// once both ends are closed and no call is inside.
#ifndef LYR_OS_MAILBOX_H
#define LYR_OS_MAILBOX_H

#include <atomic>
#include <cstdint>

#include "lyr.h"
#include "os/call_gate.h"
#include "os/mailbox_lanes.h"
#include "os/mailbox_write_gate.h"
#include "os/spin_wait.h"

namespace lyr {

constexpr uint32_t kMailboxMaxBlock = 64;

class Mailbox {
public:
    // Makes a mailbox of `maxMsgs` blocks of `blockSize` (1..64) bytes.
    // false, storing nothing, for a zero or oversized argument or when memory
    // runs out.
    static bool Create(uint32_t maxMsgs, uint32_t blockSize, LyrMbHandle* outRead, LyrMbHandle* outWrite);
    // A mailbox of `maxMsgs` pointer-sized blocks with one lane per writing
    // task (above), or the ring where the time-stamp counter cannot order
    // the lanes. Results as Create.
    static bool CreateLaned(uint32_t maxMsgs, LyrMbHandle* outRead, LyrMbHandle* outWrite);
    // true when the mailbox of `end` (either end, open) has lanes.
    static bool HasLanes(LyrMbHandle end);
    // One block of exactly the block size; waits while the ring is full.
    // false for a null or read handle, a wrong length, a closed write end,
    // or when the read end is closed (also while waiting).
    static bool Send(LyrMbHandle writeEnd, const void* buf, uint32_t length);
    // Send that also tells whether the block counts in Claimed: true for a
    // block sent, and for one given up at a close after the ring claimed
    // its position; false when the call was refused before that.
    static bool SendCounted(LyrMbHandle writeEnd, const void* buf, uint32_t length, bool* outCounted);
    // Sends the `n` blocks of `length` bytes at `blocks` in order through one
    // entry of the call gate: the number sent, a prefix, and in *outCounted
    // those of the rest that count in Claimed anyway (a position claimed,
    // then given up at a close: at most one).
    static uint32_t SendCountedRun(LyrMbHandle writeEnd, const void* blocks, uint32_t length, uint32_t n,
                                   uint32_t* outCounted);
    // Blocks counted by writers since the mailbox was made: blocks sent,
    // being sent, or given up at a close. Every block counts exactly once,
    // and before the reader can take it, so this is never below the blocks
    // taken. 0 for a null handle or one of another generation of the
    // mailbox; a closed end keeps its count while the other end is open.
    static uint64_t Claimed(LyrMbHandle end);
    // An upper bound of Claimed that costs no more than a load or two (the
    // ring's count itself; for lanes, the counts the writers published
    // plus what each lane may not have published yet).
    static uint64_t ClaimedBound(LyrMbHandle end);
    // One block into `buf` (`length` at least the block size); waits while
    // the ring is empty. false for a null or write handle, a short buffer, a
    // closed read end, or once the write end is closed and the ring is empty.
    static bool Receive(LyrMbHandle readEnd, void* buf, uint32_t length, uint32_t* outBytes);
    // Receive for the library's own reader of a mailbox of pointer-sized
    // blocks: up to `max` (at least 1) blocks that are waiting, in order,
    // into `out`, with one entry of the read end and one step of the head;
    // waits, as Receive does, while none is waiting. The number taken; 0
    // where Receive would fail, also for another block size.
    static uint32_t ReceiveSome(LyrMbHandle readEnd, uint64_t* out, uint32_t max);
    // Asks for the lines of the record at `addr`, a block of a mailbox
    // whose blocks are addresses (BlocksAreAddresses); any value is harmless.
    static void PrefetchRecord(uint64_t addr);
    // Blocks waiting at this moment; 0 for a null, closed or write handle.
    static uint32_t Avail(LyrMbHandle readEnd);
    // Marks the pointer-sized blocks of the mailbox of `readEnd` as
    // addresses of data the writers built (records): the reader then
    // prefetches the data of blocks waiting a few positions ahead. Call
    // before the reader starts; ignored for a null, closed or write handle
    // or another block size.
    static void BlocksAreAddresses(LyrMbHandle readEnd);
    // Closes one end and wakes every task waiting inside the mailbox. true
    // when the handle was open; a second close is refused.
    static bool CloseEnd(LyrMbHandle end);

    Mailbox() = default;
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    Mailbox* nextFree = nullptr;
    uint16_t generation = 0;
    Mailbox* nextAll = nullptr;

private:
    struct Slot;
    static Mailbox* Decode(LyrMbHandle h, bool* isRead);
    static void FinishEnd(Mailbox* box);
    Slot* SlotAt(uint64_t pos) const;
    static bool Make(uint32_t maxMsgs, uint32_t blockSize, bool laned, LyrMbHandle* outRead, LyrMbHandle* outWrite);
    bool Push(const void* buf, uint64_t* outPos);
    bool WaitForRoom(uint64_t pos);
    bool Pop(void* buf);
    uint32_t PopSome(uint64_t* out, uint32_t max);
    void FreeSlot(Slot* slot, uint64_t pos);
    void PrefetchAhead(uint64_t pos);
    enum class Wait { kRetry, kSkip, kFailed };
    Wait WaitForData(uint64_t pos);
    void WakeAll();

    // The lanes (mailbox_lanes.cpp).
    bool LanePush(const void* buf, uint16_t generation);
    Lane* LaneOfCaller(uint16_t generation, bool* temporary);
    Lane* AdoptOrMakeLane();
    bool LaneRoom(Lane* lane);
    // LaneRoom without the wait: false when the writer would wait.
    bool LaneRoomNow(Lane* lane);
    bool LaneWaitForRoom(Lane* lane);
    bool LaneAppend(Lane* lane, uint64_t block);
    // LanePush for n blocks of `length` bytes in a row, the entries that
    // find room at once published together under one stamp: the number
    // pushed.
    uint32_t LanePushRun(const uint8_t* blocks, uint32_t length, uint32_t n, uint16_t generation);
    // The two halves of LaneAppend: the entry written and counted (null
    // without memory for a segment), then entries made visible to the
    // reader, all with one stamp, and the reader woken if it sleeps.
    LaneEntry* LaneWrite(Lane* lane, uint64_t block);
    void LanePublish(LaneEntry* const* entries, uint32_t n);
    uint32_t LanePopSome(uint64_t* out, uint32_t max);
    bool LaneGather();
    uint32_t LaneDeliver(uint64_t* out, uint32_t max);
    LaneEntry& LaneHead(Lane* lane);
    bool LaneAnyWaiting();
    uint64_t LaneWaiting() const;
    uint64_t LaneClaimed() const;
    void LaneNoteRoom(bool drained);
    void LaneRelease();
    Wait LaneWaitForData();

    // Written by writers.
    MailboxWriteGate writeGate_;
    alignas(64) std::atomic<uint64_t> tail_{0};
    // Written by the reader.
    alignas(64) CallGate readGate_;
    std::atomic<uint64_t> head_{0};
    uint64_t knownTail_ = 0;  // a recent value of tail_, for the prefetch
    AdaptiveSpin readSpin_;   // the reader's look at an empty ring (WaitForData)
    // 1 while the reader sleeps or is about to.
    alignas(64) std::atomic<uint32_t> readerSleeping_{0};
    // Writers that sleep for room, in kRoomBuckets by position: the writer
    // of position pos waits in bucket pos % kRoomBuckets, and the reader
    // that frees the slot for pos wakes only that bucket. `wanted` is 1
    // once a writer of the bucket is about to sleep; the reader clears it
    // with the one wake-up of the bucket. They sleep on `seq`. With one
    // flag for all, every freed slot woke every sleeping writer, and with
    // more writers than processors the herd took the processors from the
    // one writer and the reader that had work (16 writers into a mailbox
    // of 1000: 24 thousand blocks a second).
    static constexpr uint64_t kRoomBuckets = 16;
    struct alignas(64) RoomWait {
        std::atomic<uint32_t> wanted{0};
        std::atomic<uint32_t> seq{0};
    };
    RoomWait rooms_[kRoomBuckets];
    RoomWait& RoomFor(uint64_t pos) { return rooms_[pos % kRoomBuckets]; }
    // Fixed for one generation.
    alignas(64) unsigned char* ring_ = nullptr;
    uint64_t capacity_ = 0;
    uint32_t blockSize_ = 0;
    uint32_t stride_ = 0;
    uint64_t spread_ = 1;  // slot of position pos: (pos * spread_) % capacity_
    std::atomic<bool> addrBlocks_{false};
    std::atomic<int> endsOpen_{0};
    bool laned_ = false;
    LaneSet lanes_;
};

}  // namespace lyr

#endif  // LYR_OS_MAILBOX_H
