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
// time, and the mailbox moves as many blocks as a bare ring with nothing
// but that tail and its slots (bench/post_bench, 4 / 8 / 16 writers: 9.5 /
// 12.8 / 5.0 M records a second through an application, the bare ring 9.1
// / 11.9 / 13.9, ZeroMQ with a pipe per writer 20.6 / 26.1 / 25.9). Going
// past it takes a lane per writer and a merge that keeps causal order.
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
#include "os/spin_wait.h"

namespace lyr {

constexpr uint32_t kMailboxMaxBlock = 64;

class Mailbox {
public:
    // Makes a mailbox of `maxMsgs` blocks of `blockSize` (1..64) bytes.
    // false, storing nothing, for a zero or oversized argument or when memory
    // runs out.
    static bool Create(uint32_t maxMsgs, uint32_t blockSize, LyrMbHandle* outRead, LyrMbHandle* outWrite);
    // One block of exactly the block size; waits while the ring is full.
    // false for a null or read handle, a wrong length, a closed write end,
    // or when the read end is closed (also while waiting).
    static bool Send(LyrMbHandle writeEnd, const void* buf, uint32_t length);
    // Send that also tells which position the block claimed: the number of
    // positions claimed before it (see Claimed), or kNotClaimed when the call
    // was refused before claiming one. A false result with a claimed
    // position is a block given up because an end was closed.
    static constexpr uint64_t kNotClaimed = ~uint64_t{0};
    static bool SendCounted(LyrMbHandle writeEnd, const void* buf, uint32_t length, uint64_t* outPos);
    // Positions claimed by writers since the mailbox was made: blocks sent,
    // being sent, or given up at a close. Every position counts exactly
    // once, and a block's position is claimed before the reader can take it,
    // so this is never below the blocks taken. Two loads, no call gate: 0 for
    // a null handle or one of another generation of the mailbox; a closed
    // end keeps its count until the mailbox is made again.
    static uint64_t Claimed(LyrMbHandle end);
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
    bool Push(const void* buf, uint64_t* outPos);
    bool WaitForRoom(uint64_t pos);
    bool Pop(void* buf);
    uint32_t PopSome(uint64_t* out, uint32_t max);
    void FreeSlot(Slot* slot, uint64_t pos);
    void PrefetchAhead(uint64_t pos);
    enum class Wait { kRetry, kSkip, kFailed };
    Wait WaitForData(uint64_t pos);
    void WakeAll();

    // Written by writers.
    ShardedGate writeGate_;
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
};

}  // namespace lyr

#endif  // LYR_OS_MAILBOX_H
