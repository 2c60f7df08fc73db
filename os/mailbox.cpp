#include "os/mailbox.h"

#include <pthread.h>
#include <sched.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "os/os_internal.h"
#include "os/spin_wait.h"
#include "os/sync.h"

namespace lyr {

namespace {

constinit ObjectPool<Mailbox> g_pool;

constexpr uintptr_t kReadTag = 1;
// The position of a block refused before it claimed one.
constexpr uint64_t kNotClaimed = ~uint64_t{0};
constexpr uint64_t kMaxRingBytes = uint64_t{1} << 30;
// Empty or full, a task spins this many rounds before it sleeps: a block
// (or room) that is about to come then costs no futex round trip.
// Measured with bench/mailbox_bench.cpp.
constexpr int kSpinRounds = 200;
// A reader whose previous wait ended within this time looks on for up to
// this long before it sleeps (the reader of an exchange under way: its next
// record comes within one round trip, and sleeping would cost the wake-up
// on both sides); after a longer wait it sleeps at once.
constexpr int64_t kReadSpinNs = 200 * 1000;
// How far ahead of the block being read the reader prefetches.
constexpr uint64_t kPrefetchDistance = 4;
// Positions beyond the prefetched one that must be claimed already.
constexpr uint64_t kPrefetchSlack = 8;

// Records of a batch prefetched when it is taken (ReceiveSome).
constexpr uint32_t kBatchPrefetch = 3;

uint64_t Gcd(uint64_t a, uint64_t b) {
    while (b != 0) {
        uint64_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// Slots of consecutive positions are set at least a cache line apart, so
// that writers filling neighbouring positions at once do not take one line
// from each other: position pos lives in slot (pos * spread) % capacity,
// a permutation of the slots because spread and capacity are coprime.
uint64_t SpreadFor(uint64_t capacity, uint32_t stride) {
    if (stride >= 64) return 1;
    uint64_t k = 64 / stride + 1;
    while (Gcd(k, capacity) != 1) ++k;
    return k;
}

// A slot's sequence says what it waits for: 2*pos while it is free for the
// block of position pos, 2*pos+1 once that block is in it. Even and odd
// values never meet, which keeps a mailbox of one block exact.
constexpr uint64_t FreeSeq(uint64_t pos) { return 2 * pos; }
constexpr uint64_t ReadySeq(uint64_t pos) { return 2 * pos + 1; }

// The writers' own slots of the write gates (mailbox_write_gate.h): bit i
// of the mask is taken while a task holds slot i.
constinit std::atomic<uint32_t> g_writerSlots{0};
static_assert(MailboxWriteGate::kOwnSlots == 32);

constexpr int kSlotUnasked = -2;
constexpr int kNoSlot = -1;
thread_local int t_writerSlot __attribute__((tls_model("initial-exec"))) = kSlotUnasked;

// Gives the slot back when the task ends; its counts are 0 in every gate
// then, since the task is inside no call.
struct WriterSlotHold {
    bool armed = false;
    ~WriterSlotHold() {
        const int slot = t_writerSlot;
        t_writerSlot = kNoSlot;
        if (armed && slot >= 0) g_writerSlots.fetch_and(~(uint32_t{1} << slot), std::memory_order_release);
    }
};
thread_local WriterSlotHold t_writerSlotHold;

int TakeWriterSlot() {
    t_writerSlot = kNoSlot;
    if (!ProcessBarrierAvailable()) return kNoSlot;
    uint32_t used = g_writerSlots.load(std::memory_order_relaxed);
    while (used != ~uint32_t{0}) {
        const int slot = __builtin_ctz(~used);
        if (g_writerSlots.compare_exchange_weak(used, used | (uint32_t{1} << slot), std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
            t_writerSlotHold.armed = true;
            t_writerSlot = slot;
            return slot;
        }
    }
    return kNoSlot;
}

}  // namespace

int MailboxWriterSlot() {
    const int slot = t_writerSlot;
    if (slot != kSlotUnasked) [[likely]]
        return slot;
    return TakeWriterSlot();
}

bool MailboxWriteGate::SetFlag(uint64_t flag) {
    const bool set = (word_.fetch_or(flag, std::memory_order_seq_cst) & flag) == 0;
    // Calls that count on their own slots do so without a barrier: this one
    // makes their counts seen before the closer or the last call out looks.
    if (ProcessBarrierAvailable() && !ProcessBarrier()) std::abort();
    return set;
}

struct Mailbox::Slot {
    std::atomic<uint64_t> seq;
    unsigned char* data() { return reinterpret_cast<unsigned char*>(this) + sizeof(seq); }
};

Mailbox* Mailbox::Decode(LyrMbHandle h, bool* isRead) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    *isRead = (v & kReadTag) != 0;
    return reinterpret_cast<Mailbox*>(v & kHandleAddrMask & ~uintptr_t{63});
}

Mailbox::Slot* Mailbox::SlotAt(uint64_t pos) const {
    return reinterpret_cast<Slot*>(ring_ + ((pos * spread_) % capacity_) * stride_);
}

void Mailbox::FinishEnd(Mailbox* box) {
    if (box->endsOpen_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::free(box->ring_);
    box->ring_ = nullptr;
    if (box->laned_) box->LaneRelease();
    g_pool.Give(box);
}

bool Mailbox::Create(uint32_t maxMsgs, uint32_t blockSize, LyrMbHandle* outRead, LyrMbHandle* outWrite) {
    return Make(maxMsgs, blockSize, false, outRead, outWrite);
}

bool Mailbox::CreateLaned(uint32_t maxMsgs, LyrMbHandle* outRead, LyrMbHandle* outWrite) {
    return Make(maxMsgs, sizeof(uint64_t), LaneStampsUsable(), outRead, outWrite);
}

bool Mailbox::Make(uint32_t maxMsgs, uint32_t blockSize, bool laned, LyrMbHandle* outRead, LyrMbHandle* outWrite) {
    if (!outRead || !outWrite || maxMsgs == 0 || blockSize == 0 || blockSize > kMailboxMaxBlock) return false;
    uint32_t stride = static_cast<uint32_t>(sizeof(uint64_t) + ((blockSize + 7u) & ~7u));
    uint64_t bytes = (uint64_t{maxMsgs} * stride + 63) & ~uint64_t{63};
    if (bytes > kMaxRingBytes) return false;
    // The lanes grow with what they hold; only the ring is made whole.
    unsigned char* ring = nullptr;
    if (!laned) {
        ring = static_cast<unsigned char*>(std::aligned_alloc(64, bytes));
        if (!ring) return false;
    }
    Mailbox* box = g_pool.Take();
    if (!box) {
        std::free(ring);
        return false;
    }
    box->ring_ = ring;
    box->capacity_ = maxMsgs;
    box->blockSize_ = blockSize;
    box->stride_ = stride;
    box->spread_ = SpreadFor(maxMsgs, stride);
    if (ring) {
        for (uint64_t i = 0; i < maxMsgs; ++i) new (box->SlotAt(i)) Slot{FreeSeq(i)};
    }
    box->laned_ = laned;
    box->lanes_.head.store(nullptr, std::memory_order_relaxed);
    box->lanes_.count.store(0, std::memory_order_relaxed);
    box->lanes_.capacity = maxMsgs;
    box->lanes_.writersFence = !ProcessBarrierAvailable();
    box->lanes_.published.store(0, std::memory_order_relaxed);
    box->lanes_.roomWanted.store(0, std::memory_order_relaxed);
    box->lanes_.pending = 0;
    box->lanes_.activeCount = 0;
    box->lanes_.handedOut = 0;
    box->lanes_.roomNoticed = false;
    box->tail_.store(0, std::memory_order_relaxed);
    box->head_.store(0, std::memory_order_relaxed);
    box->knownTail_ = 0;
    box->readSpin_.EndedWithout();
    box->addrBlocks_.store(false, std::memory_order_relaxed);
    box->readerSleeping_.store(0, std::memory_order_relaxed);
    box->endsOpen_.store(2, std::memory_order_relaxed);
    // Renewing the gates publishes the fields above to the new generation.
    box->writeGate_.Renew(box->generation);
    box->readGate_.Renew(box->generation);
    *outRead = reinterpret_cast<LyrMbHandle>(MakeHandle(box, box->generation, kReadTag));
    *outWrite = reinterpret_cast<LyrMbHandle>(MakeHandle(box, box->generation));
    return true;
}

bool Mailbox::Send(LyrMbHandle writeEnd, const void* buf, uint32_t length) {
    bool counted;
    return SendCounted(writeEnd, buf, length, &counted);
}

bool Mailbox::SendCounted(LyrMbHandle writeEnd, const void* buf, uint32_t length, bool* outCounted) {
    uint32_t counted = 0;
    const bool sent = SendCountedRun(writeEnd, buf, length, 1, &counted) == 1;
    // A lane counts a block only once it is in; the ring counts a claimed
    // position also when the block is given up.
    *outCounted = sent || counted != 0;
    return sent;
}

uint32_t Mailbox::SendCountedRun(LyrMbHandle writeEnd, const void* blocks, uint32_t length, uint32_t n,
                                 uint32_t* outCounted) {
    *outCounted = 0;
    if (!writeEnd || !blocks) return 0;
    bool isRead;
    Mailbox* box = Decode(writeEnd, &isRead);
    if (isRead) return 0;
    GateCall<Mailbox, FinishEnd, MailboxWriteGate> call(box, box->writeGate_);
    if (!CallGate::Usable(call.word(), HandleGeneration(reinterpret_cast<uintptr_t>(writeEnd)),
                          CallGate::kClosed | CallGate::kPeerGone | CallGate::kDone))
        return 0;
    if (length != box->blockSize_) return 0;
    const uint16_t generation = HandleGeneration(reinterpret_cast<uintptr_t>(writeEnd));
    const auto* block = static_cast<const uint8_t*>(blocks);
    if (box->laned_) {
        if (n == 1) return box->LanePush(block, generation) ? 1 : 0;
        return box->LanePushRun(block, length, n, generation);
    }
    for (uint32_t i = 0; i < n; ++i, block += length) {
        uint64_t pos = kNotClaimed;
        if (!box->Push(block, &pos)) {
            *outCounted = pos != kNotClaimed ? 1 : 0;
            return i;
        }
    }
    return n;
}

bool Mailbox::Push(const void* buf, uint64_t* outPos) {
    // One fetch-and-add claims the next position for good: contending
    // writers never retry, and positions are delivered in claim order.
    uint64_t pos = tail_.fetch_add(1, std::memory_order_seq_cst);
    *outPos = pos;
    Slot* slot = SlotAt(pos);
    // A read-modify-write that changes nothing: it takes the slot's line
    // for writing at once. A plain load would take it shared, and the
    // stores below would then wait for a second transfer, at the latest in
    // the call gate's exit.
    if (slot->seq.fetch_add(0, std::memory_order_acq_rel) != FreeSeq(pos) && !WaitForRoom(pos)) {
        // Given up (a closed end): the reader skips the position once no
        // writer is left inside.
        return false;
    }
    if (blockSize_ == sizeof(uint64_t))
        std::memcpy(slot->data(), buf, sizeof(uint64_t));
    else
        std::memcpy(slot->data(), buf, blockSize_);
    // A plain store: the claim above was this writer's full barrier. It
    // pairs with the reader raising its flag and then looking at the tail
    // (WaitForData): either the reader sees the claim and waits for this
    // slot without sleeping, or this writer sees the flag.
    slot->seq.store(ReadySeq(pos), std::memory_order_release);
    if (readerSleeping_.load(std::memory_order_seq_cst) != 0 &&
        readerSleeping_.exchange(0, std::memory_order_seq_cst) != 0)
        FutexWake(&readerSleeping_, 1);
    return true;
}

bool Mailbox::WaitForRoom(uint64_t pos) {
    Slot* slot = SlotAt(pos);
    auto hasRoom = [&] { return slot->seq.load(std::memory_order_seq_cst) == FreeSeq(pos); };
    auto ended = [&] { return (writeGate_.Load() & (CallGate::kClosed | CallGate::kPeerGone)) != 0; };
    if (SpinRounds(kSpinRounds, hasRoom)) return true;
    RoomWait& room = RoomFor(pos);
    for (;;) {
        uint32_t seen = room.seq.load(std::memory_order_seq_cst);
        room.wanted.store(1, std::memory_order_seq_cst);
        if (hasRoom()) return true;
        if (ended()) return false;
        // The reader has taken the block this slot held and frees the slot
        // next, without looking at the flag (Pop): room is a moment away.
        if (head_.load(std::memory_order_seq_cst) > pos - capacity_) {
            sched_yield();
            continue;
        }
        CancellableFutexWait(&room.seq, seen, -1);
    }
}

bool Mailbox::Receive(LyrMbHandle readEnd, void* buf, uint32_t length, uint32_t* outBytes) {
    if (!readEnd || !buf) return false;
    bool isRead;
    Mailbox* box = Decode(readEnd, &isRead);
    if (!isRead) return false;
    GateCall<Mailbox, FinishEnd> call(box, box->readGate_);
    if (!CallGate::Usable(call.word(), HandleGeneration(reinterpret_cast<uintptr_t>(readEnd)))) return false;
    if (length < box->blockSize_) return false;
    if (box->laned_) {
        uint64_t block;
        if (box->LanePopSome(&block, 1) == 0) return false;
        std::memcpy(buf, &block, sizeof block);
    } else if (!box->Pop(buf)) {
        return false;
    }
    if (outBytes) *outBytes = box->blockSize_;
    return true;
}

bool Mailbox::Pop(void* buf) {
    for (;;) {
        uint64_t pos = head_.load(std::memory_order_relaxed);
        Slot* slot = SlotAt(pos);
        uint64_t seq = slot->seq.load(std::memory_order_acquire);
        auto diff = static_cast<int64_t>(seq - ReadySeq(pos));
        if (diff < 0) {
            Wait wait = WaitForData(pos);
            if (wait == Wait::kFailed) return false;
            if (wait == Wait::kRetry) continue;
        } else if (diff > 0) {
            continue;  // another reader took it
        }
        if (!head_.compare_exchange_strong(pos, pos + 1, std::memory_order_seq_cst)) continue;
        bool filled = diff == 0;
        if (filled) {
            if (blockSize_ == sizeof(uint64_t)) {
                std::memcpy(buf, slot->data(), sizeof(uint64_t));
                if (addrBlocks_.load(std::memory_order_relaxed)) PrefetchAhead(pos + kPrefetchDistance);
            } else {
                std::memcpy(buf, slot->data(), blockSize_);
            }
        }
        FreeSlot(slot, pos);
        if (filled) return true;
    }
}

void Mailbox::FreeSlot(Slot* slot, uint64_t pos) {
    // A plain store: the claim of the position (the head's compare-and-swap)
    // was this reader's full barrier. It pairs with a writer raising
    // its bucket's wanted flag and then looking at the head (WaitForRoom): either the
    // writer sees the claim and waits for this slot without sleeping, or
    // this reader sees the flag.
    slot->seq.store(FreeSeq(pos + capacity_), std::memory_order_release);
    RoomWait& room = RoomFor(pos + capacity_);
    if (room.wanted.load(std::memory_order_seq_cst) != 0 && room.wanted.exchange(0, std::memory_order_seq_cst) != 0) {
        room.seq.fetch_add(1, std::memory_order_seq_cst);
        FutexWake(&room.seq, INT_MAX);
    }
}

uint32_t Mailbox::ReceiveSome(LyrMbHandle readEnd, uint64_t* out, uint32_t max) {
    if (!readEnd || !out || max == 0) return 0;
    bool isRead;
    Mailbox* box = Decode(readEnd, &isRead);
    if (!isRead) return 0;
    GateCall<Mailbox, FinishEnd> call(box, box->readGate_);
    if (!CallGate::Usable(call.word(), HandleGeneration(reinterpret_cast<uintptr_t>(readEnd)))) return 0;
    if (box->blockSize_ != sizeof(uint64_t)) return 0;
    return box->laned_ ? box->LanePopSome(out, max) : box->PopSome(out, max);
}

uint32_t Mailbox::PopSome(uint64_t* out, uint32_t max) {
    for (;;) {
        // The filled slots from the head on. Only the reader that moves the
        // head from `pos` frees them, so they stay filled until the swap
        // below, and a successful swap makes them all this reader's.
        uint64_t pos = head_.load(std::memory_order_relaxed);
        uint32_t n = 0;
        while (n < max && SlotAt(pos + n)->seq.load(std::memory_order_acquire) == ReadySeq(pos + n)) ++n;
        // Nothing filled at the head: the one-block path waits, skips a
        // position given up and fails as Receive does.
        if (n == 0) return Pop(out) ? 1 : 0;
        if (!head_.compare_exchange_strong(pos, pos + n, std::memory_order_seq_cst)) continue;
        // The records of the first blocks taken are handled next; the
        // reader asks for those of the others as it goes (a prefetch of
        // every record at once would stall on the few lines the core can
        // have in flight).
        uint32_t ahead = addrBlocks_.load(std::memory_order_relaxed) ? kBatchPrefetch : 0;
        for (uint32_t i = 0; i < n; ++i) {
            Slot* slot = SlotAt(pos + i);
            std::memcpy(&out[i], slot->data(), sizeof(uint64_t));
            FreeSlot(slot, pos + i);
            if (i < ahead) PrefetchRecord(out[i]);
        }
        return n;
    }
}

void Mailbox::PrefetchAhead(uint64_t pos) {
    // The blocks are addresses of records that a writer built on another
    // core (BlocksAreAddresses): asking for the record of a block already
    // waiting a few positions ahead overlaps its transfer with the work on
    // the current one.
    // Only with a backlog: a slot that writers are still filling is theirs,
    // and looking at it would pull its line away from them. The tail is
    // their line too, so it is read at most once per 16 blocks.
    if (pos + kPrefetchSlack >= knownTail_) {
        if ((pos & 15u) != 0) return;
        knownTail_ = tail_.load(std::memory_order_relaxed);
        if (pos + kPrefetchSlack >= knownTail_) return;
    }
    Slot* slot = SlotAt(pos);
    if (slot->seq.load(std::memory_order_acquire) != ReadySeq(pos)) return;
    uint64_t addr;
    std::memcpy(&addr, slot->data(), sizeof addr);
    PrefetchRecord(addr);
}

void Mailbox::PrefetchRecord(uint64_t addr) {
    // Integer arithmetic: the bytes need not be a valid pointer. The two
    // lines are the pool block's header and the start of the record. Both
    // are asked for reading, although the free writes the header: a
    // prefetch for writing (PREFETCHW, which a build for a newer processor
    // emits for a write hint) measured slower in the fan-in.
    __builtin_prefetch(reinterpret_cast<const void*>(addr - 32), 0, 3);
    __builtin_prefetch(reinterpret_cast<const void*>(addr + 32), 0, 3);
}

Mailbox::Wait Mailbox::WaitForData(uint64_t pos) {
    Slot* slot = SlotAt(pos);
    auto ready = [&] { return static_cast<int64_t>(slot->seq.load(std::memory_order_seq_cst) - ReadySeq(pos)) >= 0; };
    if (SpinRounds(kSpinRounds, ready)) return Wait::kRetry;
    int64_t start = 0;
    if (kSpinRounds > 0 && readSpin_.Spin(kReadSpinNs, ready, &start)) {
        readSpin_.Ended(start);
        return Wait::kRetry;
    }
    readerSleeping_.store(1, std::memory_order_seq_cst);
    if (ready()) {
        readerSleeping_.store(0, std::memory_order_relaxed);
        return Wait::kRetry;
    }
    uint64_t word = readGate_.Load();
    if (word & CallGate::kClosed) return Wait::kFailed;
    if (word & CallGate::kPeerGone) {
        readerSleeping_.store(0, std::memory_order_relaxed);
        // The write end is closed. Writers that got in before the close may
        // still fill their positions; once none is left inside, an unfilled
        // position was given up and is skipped, and an empty ring fails.
        if (!writeGate_.Idle()) {
            sched_yield();
            return Wait::kRetry;
        }
        if (ready()) return Wait::kRetry;
        return tail_.load(std::memory_order_seq_cst) == pos ? Wait::kFailed : Wait::kSkip;
    }
    // A writer has claimed this position and fills it next, without looking
    // at the flag (Push): its slot is free, so the block is a moment away.
    if (tail_.load(std::memory_order_seq_cst) > pos) {
        readerSleeping_.store(0, std::memory_order_relaxed);
        sched_yield();
        return Wait::kRetry;
    }
    CancellableFutexWait(&readerSleeping_, 1, -1);
    if (kSpinRounds > 0) readSpin_.Ended(start);
    return Wait::kRetry;
}

uint32_t Mailbox::Avail(LyrMbHandle readEnd) {
    if (!readEnd) return 0;
    bool isRead;
    Mailbox* box = Decode(readEnd, &isRead);
    if (!isRead) return 0;
    GateCall<Mailbox, FinishEnd> call(box, box->readGate_);
    if (!CallGate::Usable(call.word(), HandleGeneration(reinterpret_cast<uintptr_t>(readEnd)))) return 0;
    if (box->laned_) {
        uint64_t n = box->LaneWaiting();
        return static_cast<uint32_t>(n < UINT32_MAX ? n : UINT32_MAX);
    }
    // Counts positions claimed by writers still waiting for room, up to
    // the capacity.
    uint64_t head = box->head_.load(std::memory_order_seq_cst);
    uint64_t tail = box->tail_.load(std::memory_order_seq_cst);
    if (tail <= head) return 0;
    uint64_t n = tail - head;
    return static_cast<uint32_t>(n < box->capacity_ ? n : box->capacity_);
}

uint64_t Mailbox::Claimed(LyrMbHandle end) {
    if (!end) return 0;
    bool isRead;
    Mailbox* box = Decode(end, &isRead);
    uint16_t generation = HandleGeneration(reinterpret_cast<uintptr_t>(end));
    uint64_t word = isRead ? box->readGate_.Load() : box->writeGate_.Load();
    if (CallGate::Generation(word) != generation) return 0;
    if (!box->laned_) return box->tail_.load(std::memory_order_relaxed);
    // The lanes live while either end is open: counted inside a call of
    // the write end, or of the read end once the write end is closed.
    {
        GateCall<Mailbox, FinishEnd, MailboxWriteGate> call(box, box->writeGate_);
        if (CallGate::Usable(call.word(), generation, CallGate::kClosed | CallGate::kDone)) return box->LaneClaimed();
    }
    GateCall<Mailbox, FinishEnd> call(box, box->readGate_);
    if (CallGate::Usable(call.word(), generation, CallGate::kClosed | CallGate::kDone)) return box->LaneClaimed();
    return 0;
}

uint64_t Mailbox::ClaimedBound(LyrMbHandle end) {
    if (!end) return 0;
    bool isRead;
    Mailbox* box = Decode(end, &isRead);
    uint64_t word = isRead ? box->readGate_.Load() : box->writeGate_.Load();
    if (CallGate::Generation(word) != HandleGeneration(reinterpret_cast<uintptr_t>(end))) return 0;
    if (!box->laned_) return box->tail_.load(std::memory_order_relaxed);
    // A lane adds its last 64 to `published` just after counting them.
    return box->lanes_.published.load(std::memory_order_relaxed) +
           uint64_t{box->lanes_.count.load(std::memory_order_relaxed)} * kLanePublishEvery;
}

bool Mailbox::HasLanes(LyrMbHandle end) {
    if (!end) return false;
    bool isRead;
    Mailbox* box = Decode(end, &isRead);
    uint64_t word = isRead ? box->readGate_.Load() : box->writeGate_.Load();
    return CallGate::Generation(word) == HandleGeneration(reinterpret_cast<uintptr_t>(end)) && box->laned_;
}

void Mailbox::BlocksAreAddresses(LyrMbHandle readEnd) {
    if (!readEnd) return;
    bool isRead;
    Mailbox* box = Decode(readEnd, &isRead);
    if (!isRead) return;
    GateCall<Mailbox, FinishEnd> call(box, box->readGate_);
    if (!CallGate::Usable(call.word(), HandleGeneration(reinterpret_cast<uintptr_t>(readEnd)))) return;
    if (box->blockSize_ == sizeof(uint64_t)) box->addrBlocks_.store(true, std::memory_order_relaxed);
}

bool Mailbox::CloseEnd(LyrMbHandle end) {
    if (!end) return false;
    bool isRead;
    Mailbox* box = Decode(end, &isRead);
    uint16_t generation = HandleGeneration(reinterpret_cast<uintptr_t>(end));
    // The wake-ups happen inside the call: once it has left, the mailbox
    // may already belong to its next generation.
    if (isRead) {
        GateCall<Mailbox, FinishEnd> call(box, box->readGate_);
        if (!CallGate::Usable(call.word(), generation) || !box->readGate_.SetFlag(CallGate::kClosed)) return false;
        box->writeGate_.SetFlag(CallGate::kPeerGone);
        box->WakeAll();
    } else {
        GateCall<Mailbox, FinishEnd, MailboxWriteGate> call(box, box->writeGate_);
        if (!CallGate::Usable(call.word(), generation) || !box->writeGate_.SetFlag(CallGate::kClosed)) return false;
        box->readGate_.SetFlag(CallGate::kPeerGone);
        box->WakeAll();
    }
    return true;
}

void Mailbox::WakeAll() {
    readerSleeping_.store(0, std::memory_order_seq_cst);
    FutexWake(&readerSleeping_, INT_MAX);
    for (RoomWait& room : rooms_) {
        room.wanted.store(0, std::memory_order_seq_cst);
        room.seq.fetch_add(1, std::memory_order_seq_cst);
        FutexWake(&room.seq, INT_MAX);
    }
    lanes_.roomWanted.store(0, std::memory_order_seq_cst);
    lanes_.roomSeq.fetch_add(1, std::memory_order_seq_cst);
    FutexWake(&lanes_.roomSeq, INT_MAX);
}

Mailbox::Wait Mailbox::LaneWaitForData() {
    // One pause between looks, as the ring's reader: a pause takes about
    // 22 ns on a current processor, and eight of them between looks left a
    // block unseen for some 90 ns on average, which a round trip between
    // two applications pays twice.
    auto ready = [&] { return LaneAnyWaiting(); };
    if (SpinRounds(kSpinRounds, ready)) return Wait::kRetry;
    int64_t start = 0;
    if (kSpinRounds > 0 && readSpin_.Spin(kReadSpinNs, ready, &start)) {
        readSpin_.Ended(start);
        return Wait::kRetry;
    }
    readerSleeping_.store(1, std::memory_order_seq_cst);
    // The writers' side of the flag is a compiler barrier where this is
    // there (LaneAppend).
    if (!lanes_.writersFence && !ProcessBarrier()) std::abort();
    if (ready()) {
        readerSleeping_.store(0, std::memory_order_relaxed);
        return Wait::kRetry;
    }
    uint64_t word = readGate_.Load();
    if (word & CallGate::kClosed) return Wait::kFailed;
    if (word & CallGate::kPeerGone) {
        readerSleeping_.store(0, std::memory_order_relaxed);
        // The write end is closed; writers that got in before may still
        // append. Once none is left inside, empty lanes are the end.
        if (!writeGate_.Idle()) {
            sched_yield();
            return Wait::kRetry;
        }
        return ready() ? Wait::kRetry : Wait::kFailed;
    }
    CancellableFutexWait(&readerSleeping_, 1, -1);
    if (kSpinRounds > 0) readSpin_.Ended(start);
    return Wait::kRetry;
}

}  // namespace lyr

extern "C" {

LYR_API int LyrCreateMailbox(const char* /*name*/, LyrU32 maxMsgs, LyrU32 msgSize, LyrMbHandle* outRead,
                             LyrMbHandle* outWrite) {
    return lyr::Mailbox::Create(maxMsgs, msgSize, outRead, outWrite) ? 1 : 0;
}

LYR_API int LyrCloseMailbox(LyrMbHandle readEnd, LyrMbHandle writeEnd) {
    lyr::Mailbox::CloseEnd(writeEnd);
    return lyr::Mailbox::CloseEnd(readEnd) ? 1 : 0;
}

LYR_API int LyrSndMsg(LyrMbHandle writeEnd, const void* buf, LyrU32 length, LyrS32 /*timeout*/) {
    return lyr::Mailbox::Send(writeEnd, buf, length) ? 1 : 0;
}

LYR_API int LyrRcvMsg(LyrMbHandle readEnd, LyrS32 /*timeout*/, void* buf, LyrU32 length, LyrU32* outBytes) {
    return lyr::Mailbox::Receive(readEnd, buf, length, outBytes) ? 1 : 0;
}

LYR_API LyrU32 LyrMBAvailMsgs(LyrMbHandle readEnd, LyrU32 msgSize) {
    if (msgSize == 0) return 0;
    return lyr::Mailbox::Avail(readEnd);
}

}  // extern "C"
