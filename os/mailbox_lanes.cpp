// The lanes of a mailbox: the writing task's lane, the writer's append and
// wait for room, and the reader's gathering and merge (mailbox.h).
#include <cpuid.h>
#include <fcntl.h>
#include <unistd.h>
#include <x86intrin.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "os/mailbox.h"
#include "os/mailbox_lanes.h"
#include "os/os_internal.h"
#include "os/spin_wait.h"
#include "os/sync.h"

namespace lyr {

namespace {

// The counter read after every earlier instruction has completed: a load
// that saw another task's write (the synchronisation a post follows) is
// done before the stamp is read.
inline uint64_t Stamp() {
    _mm_lfence();
    return __rdtsc();
}

bool CounterIsInvariant() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0x80000000u, &a, &b, &c, &d) == 0 || a < 0x80000007u) return false;
    if (__get_cpuid(0x80000007u, &a, &b, &c, &d) == 0) return false;
    return (d & (1u << 8)) != 0;
}

bool KernelClockIsCounter() {
    int fd = open("/sys/devices/system/clocksource/clocksource0/current_clocksource", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[16];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return (n == 3 || (n == 4 && buf[3] == '\n')) && std::memcmp(buf, "tsc", 3) == 0;
}

constinit std::atomic<bool> g_forceRing{false};

// Rounds a writer looks for room before it sleeps.
constexpr int kRoomSpinRounds = 200;
// How far ahead of a lane's head the reader asks for entries.
constexpr uint32_t kEntriesAhead = 8;
// How far ahead of a lane's head the reader asks for the records that
// entries name (BlocksAreAddresses).
constexpr uint32_t kRecordsAhead = 6;
// Records of the first entries a delivery hands out, asked for as soon as
// their addresses are known: both lines of each come from the writer's
// processor at once, not one after the other as the task first reads the
// header and then the content.
constexpr uint32_t kRecordsAtOnce = 2;

void ClearSegment(LaneSegment* seg) {
    for (LaneEntry& e : seg->entries) e.stamp.store(0, std::memory_order_relaxed);
    seg->next.store(nullptr, std::memory_order_relaxed);
}

LaneSegment* NewSegment() {
    void* mem = std::aligned_alloc(alignof(LaneSegment), sizeof(LaneSegment));
    if (mem == nullptr) return nullptr;
    auto* seg = new (mem) LaneSegment;
    ClearSegment(seg);
    return seg;
}

// The stamp of the entry at a cursor once its writer has published it,
// else 0. A cursor at the end of a segment moves on to the next one once
// the writer has linked it.
inline uint64_t ReadyAt(LaneSegment*& seg, uint32_t& idx) {
    if (idx == kLaneSegmentEntries) {
        LaneSegment* next = seg->next.load(std::memory_order_acquire);
        if (next == nullptr) return 0;
        seg = next;
        idx = 0;
    }
    return seg->entries[idx].stamp.load(std::memory_order_acquire);
}

// Gathered by the first pass from one lane at most: what is beyond waits
// for the next set, so that a long lane is not read twice from memory.
constexpr uint64_t kFirstPassMax = 512;

// A task's hold on a lane ends; the last hold frees the lane object.
void DropLane(Lane* lane) {
    if (lane->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        lane->~Lane();
        std::free(lane);
    }
}

// The calling task's lanes, by mailbox and generation: a small table with
// a few places to look per mailbox. A lane pushed out of it is let go and
// can be taken over (its order is in the stamps, not in the holder).
struct LaneRef {
    const Mailbox* box;
    uint16_t generation;
    Lane* lane;
};
constexpr uint32_t kMapSlots = 64;
constexpr uint32_t kMapProbes = 4;
struct LaneMap {
    LaneRef refs[kMapSlots];
};

// null: not made yet; kMapGone: the task is ending (or had no memory for a
// map) and takes a lane for each block.
constexpr uintptr_t kMapGone = 1;
thread_local LaneMap* t_map __attribute__((tls_model("initial-exec"))) = nullptr;

struct LaneMapReaper {
    bool armed = false;
    ~LaneMapReaper() {
        LaneMap* m = t_map;
        t_map = reinterpret_cast<LaneMap*>(kMapGone);
        if (!armed || reinterpret_cast<uintptr_t>(m) <= kMapGone) return;
        for (LaneRef& r : m->refs) {
            if (r.lane != nullptr) DropLane(r.lane);
        }
        std::free(m);
    }
};
thread_local LaneMapReaper t_mapReaper;

LaneMap* MapOfCaller() {
    LaneMap* m = t_map;
    if (reinterpret_cast<uintptr_t>(m) > kMapGone) [[likely]]
        return m;
    if (m != nullptr) return nullptr;
    m = static_cast<LaneMap*>(std::calloc(1, sizeof(LaneMap)));
    if (m == nullptr) {
        t_map = reinterpret_cast<LaneMap*>(kMapGone);
        return nullptr;
    }
    t_mapReaper.armed = true;
    t_map = m;
    return m;
}

inline uint32_t MapHash(const Mailbox* box) {
    auto v = reinterpret_cast<uintptr_t>(box) >> 6;
    return static_cast<uint32_t>(v ^ (v >> 7)) & (kMapSlots - 1);
}

}  // namespace

bool LaneStampsUsable() {
    static const bool usable = CounterIsInvariant() && KernelClockIsCounter();
    return usable && !g_forceRing.load(std::memory_order_relaxed);
}

void ForceSingleRingForTest(bool force) { g_forceRing.store(force, std::memory_order_relaxed); }

// ---- the writer ------------------------------------------------------------

Lane* Mailbox::LaneOfCaller(uint16_t generation, bool* temporary) {
    *temporary = false;
    LaneMap* m = MapOfCaller();
    if (m == nullptr) {
        *temporary = true;
        return AdoptOrMakeLane();
    }
    uint32_t h = MapHash(this);
    LaneRef* place = nullptr;
    for (uint32_t i = 0; i < kMapProbes; ++i) {
        LaneRef& r = m->refs[(h + i) & (kMapSlots - 1)];
        if (r.box == this && r.generation == generation) return r.lane;
        // A lane of an earlier generation of this mailbox, or a free place.
        if (place == nullptr && (r.box == this || r.lane == nullptr)) place = &r;
    }
    if (place == nullptr) place = &m->refs[h];
    Lane* lane = AdoptOrMakeLane();
    if (lane == nullptr) return nullptr;
    if (place->lane != nullptr) DropLane(place->lane);
    *place = LaneRef{this, generation, lane};
    return lane;
}

Lane* Mailbox::AdoptOrMakeLane() {
    // A lane no task holds: taking it over after its last holder let go
    // (acquire) puts this task's entries after that holder's, and its stamps
    // are later.
    for (Lane* l = lanes_.head.load(std::memory_order_acquire); l != nullptr; l = l->next) {
        uint32_t one = 1;
        if (l->refs.load(std::memory_order_relaxed) == 1 &&
            l->refs.compare_exchange_strong(one, 2, std::memory_order_acq_rel))
            return l;
    }
    void* mem = std::aligned_alloc(alignof(Lane), sizeof(Lane));
    if (mem == nullptr) return nullptr;
    auto* lane = new (mem) Lane;
    LaneSegment* seg = NewSegment();
    if (seg == nullptr) {
        lane->~Lane();
        std::free(lane);
        return nullptr;
    }
    lane->tailSeg = lane->headSeg = lane->scanSeg = seg;
    lane->refs.store(2, std::memory_order_relaxed);
    // Counted before it is listed: a writer that reads the count after
    // finding the lane never divides the capacity by too few.
    lanes_.count.fetch_add(1, std::memory_order_relaxed);
    Lane* head = lanes_.head.load(std::memory_order_relaxed);
    do {
        lane->next = head;
    } while (!lanes_.head.compare_exchange_weak(head, lane, std::memory_order_acq_rel, std::memory_order_relaxed));
    return lane;
}

bool Mailbox::LanePush(const void* buf, uint16_t generation) {
    uint64_t block;
    std::memcpy(&block, buf, sizeof block);
    bool temporary = false;
    Lane* lane = LaneOfCaller(generation, &temporary);
    if (lane == nullptr) return false;
    bool ok = LaneRoom(lane) && LaneAppend(lane, block);
    if (temporary) DropLane(lane);
    return ok;
}

bool Mailbox::LaneRoom(Lane* lane) { return LaneRoomNow(lane) || LaneWaitForRoom(lane); }

bool Mailbox::LaneRoomNow(Lane* lane) {
    // Only a lane holding its share of the capacity looks at the others:
    // while every lane is below its share, the lanes together are below
    // the capacity. After a look that found room, the lane adds its share
    // of that room before it looks again.
    if (lane->roomLeft > 0) {
        --lane->roomLeft;
        return true;
    }
    uint64_t pushed = lane->pushed.load(std::memory_order_relaxed);
    uint32_t n = lanes_.count.load(std::memory_order_relaxed);
    if (n == 0) n = 1;
    uint64_t share = lanes_.capacity / n;
    if (share == 0) share = 1;
    if (pushed - lane->takenSeen < share) return true;
    lane->takenSeen = lane->taken.load(std::memory_order_acquire);
    if (pushed - lane->takenSeen < share) return true;
    uint64_t waiting = LaneWaiting();
    if (waiting < lanes_.capacity) {
        lane->roomLeft = (lanes_.capacity - waiting) / n;
        return true;
    }
    return false;
}

bool Mailbox::LaneWaitForRoom(Lane* lane) {
    // The reader hands out this lane's entries soon: looking a while at its
    // count of them spares the sleep and the wake-up.
    uint64_t taken = lane->taken.load(std::memory_order_acquire);
    if (SpinRounds(kRoomSpinRounds, [&] { return lane->taken.load(std::memory_order_acquire) != taken; }) &&
        LaneWaiting() < lanes_.capacity)
        return true;
    for (;;) {
        uint32_t seen = lanes_.roomSeq.load(std::memory_order_seq_cst);
        // Stored only when not raised yet: the reader looks at it on every batch.
        if (lanes_.roomWanted.load(std::memory_order_seq_cst) == 0)
            lanes_.roomWanted.store(1, std::memory_order_seq_cst);
        else
            std::atomic_thread_fence(std::memory_order_seq_cst);
        if (LaneWaiting() < lanes_.capacity) return true;
        if ((writeGate_.Load() & (CallGate::kClosed | CallGate::kPeerGone)) != 0) return false;
        CancellableFutexWait(&lanes_.roomSeq, seen, -1);
    }
}

bool Mailbox::LaneAppend(Lane* lane, uint64_t block) {
    LaneEntry* e = LaneWrite(lane, block);
    if (e == nullptr) return false;
    LanePublish(&e, 1);
    return true;
}

LaneEntry* Mailbox::LaneWrite(Lane* lane, uint64_t block) {
    if (lane->tailIdx == kLaneSegmentEntries) {
        LaneSegment* seg = lane->spare.exchange(nullptr, std::memory_order_acquire);
        if (seg == nullptr) seg = NewSegment();
        if (seg == nullptr) return nullptr;
        // Linked before any entry of it is published.
        lane->tailSeg->next.store(seg, std::memory_order_release);
        lane->tailSeg = seg;
        lane->tailIdx = 0;
    }
    LaneEntry& e = lane->tailSeg->entries[lane->tailIdx++];
    e.block = block;
    // Counted before the reader can take it, so that the count is never
    // below what the reader has taken.
    uint64_t n = lane->pushed.load(std::memory_order_relaxed) + 1;
    lane->pushed.store(n, std::memory_order_release);
    if ((n & (kLanePublishEvery - 1)) == 0) lanes_.published.fetch_add(kLanePublishEvery, std::memory_order_relaxed);
    return &e;
}

void Mailbox::LanePublish(LaneEntry* const* entries, uint32_t n) {
    // One stamp read after every entry was written serves them all: a post
    // that follows any of them follows the whole call, and reads a later
    // stamp.
    const uint64_t stamp = Stamp();
    for (uint32_t i = 0; i < n; ++i) entries[i]->stamp.store(stamp, std::memory_order_release);
    // Pairs with the reader raising its flag and then looking at the lanes
    // (LaneWaitForData): either it sees this entry, or this writer sees the
    // flag. The reader's side is a process-wide barrier where the kernel
    // has one, which spares every post a fence.
    if (lanes_.writersFence)
        std::atomic_thread_fence(std::memory_order_seq_cst);
    else
        std::atomic_signal_fence(std::memory_order_seq_cst);
    if (readerSleeping_.load(std::memory_order_relaxed) != 0 &&
        readerSleeping_.exchange(0, std::memory_order_seq_cst) != 0)
        FutexWake(&readerSleeping_, 1);
}

uint32_t Mailbox::LanePushRun(const uint8_t* blocks, uint32_t length, uint32_t n, uint16_t generation) {
    bool temporary = false;
    Lane* lane = LaneOfCaller(generation, &temporary);
    if (lane == nullptr) return 0;
    // Published at the latest every kBatch entries, and before a wait for
    // room, which only the reader taking published entries can end.
    constexpr uint32_t kBatch = 64;
    LaneEntry* written[kBatch];
    uint32_t pending = 0, pushed = 0;
    for (; pushed < n; ++pushed, blocks += length) {
        if (pending == kBatch) {
            LanePublish(written, pending);
            pending = 0;
        }
        if (!LaneRoomNow(lane)) {
            if (pending > 0) LanePublish(written, pending);
            pending = 0;
            if (!LaneWaitForRoom(lane)) break;
        }
        uint64_t block;
        std::memcpy(&block, blocks, sizeof block);
        LaneEntry* e = LaneWrite(lane, block);
        if (e == nullptr) break;
        written[pending++] = e;
    }
    if (pending > 0) LanePublish(written, pending);
    if (temporary) DropLane(lane);
    return pushed;
}

// ---- counts --------------------------------------------------------------

uint64_t Mailbox::LaneWaiting() const {
    uint64_t n = 0;
    for (Lane* l = lanes_.head.load(std::memory_order_acquire); l != nullptr; l = l->next)
        n += l->pushed.load(std::memory_order_seq_cst) - l->taken.load(std::memory_order_seq_cst);
    return n;
}

uint64_t Mailbox::LaneClaimed() const {
    uint64_t n = 0;
    for (Lane* l = lanes_.head.load(std::memory_order_acquire); l != nullptr; l = l->next)
        n += l->pushed.load(std::memory_order_acquire);
    return n;
}

bool Mailbox::LaneAnyWaiting() {
    for (Lane* l = lanes_.head.load(std::memory_order_acquire); l != nullptr; l = l->next) {
        if (ReadyAt(l->scanSeg, l->scanIdx) != 0) return true;
    }
    return false;
}

// ---- the reader ------------------------------------------------------------

uint32_t Mailbox::LanePopSome(uint64_t* out, uint32_t max) {
    for (;;) {
        if (lanes_.pending > 0 || LaneGather()) return LaneDeliver(out, max);
        if (LaneWaitForData() == Wait::kFailed) return 0;
    }
}

bool Mailbox::LaneGather() {
    // First pass: every lane's published entries, and the largest stamp.
    Lane* first = lanes_.head.load(std::memory_order_acquire);
    uint64_t maxStamp = 0;
    uint64_t total = 0;
    for (Lane* l = first; l != nullptr; l = l->next) {
        uint64_t stamp;
        while (l->inSet < kFirstPassMax && (stamp = ReadyAt(l->scanSeg, l->scanIdx)) != 0) {
            ++l->scanIdx;
            ++l->inSet;
            ++total;
            if (stamp > maxStamp) maxStamp = stamp;
        }
    }
    if (total == 0) {
        LaneNoteRoom(true);
        return false;
    }
    // One lane, and none made since: its own order is all there is.
    if (first->next != nullptr || lanes_.head.load(std::memory_order_acquire) != first) {
        // The entries published since with a smaller stamp, until a pass
        // adds none: each may have been written before one the set holds.
        for (bool added = true; added;) {
            added = false;
            for (Lane* l = lanes_.head.load(std::memory_order_acquire); l != nullptr; l = l->next) {
                uint64_t stamp;
                while ((stamp = ReadyAt(l->scanSeg, l->scanIdx)) != 0 && stamp < maxStamp) {
                    ++l->scanIdx;
                    ++l->inSet;
                    ++total;
                    added = true;
                }
            }
        }
    }
    lanes_.pending = total;
    uint32_t k = 0;
    for (Lane* l = lanes_.head.load(std::memory_order_acquire); l != nullptr; l = l->next) {
        if (l->inSet == 0) continue;
        if (k == LaneSet::kMaxActive) {
            ++k;
            break;
        }
        lanes_.active[k++] = {l, LaneHead(l).stamp.load(std::memory_order_relaxed)};
    }
    lanes_.activeCount = k;
    return true;
}

LaneEntry& Mailbox::LaneHead(Lane* lane) {
    if (lane->headIdx == kLaneSegmentEntries) {
        LaneSegment* done = lane->headSeg;
        lane->headSeg = done->next.load(std::memory_order_acquire);
        lane->headIdx = 0;
        // The emptied segment becomes the writer's spare (one is enough).
        ClearSegment(done);
        if (LaneSegment* old = lane->spare.exchange(done, std::memory_order_acq_rel)) {
            old->~LaneSegment();
            std::free(old);
        }
    }
    return lane->headSeg->entries[lane->headIdx];
}

uint32_t Mailbox::LaneDeliver(uint64_t* out, uint32_t max) {
    uint32_t n = 0;
    const bool records = addrBlocks_.load(std::memory_order_relaxed);
    const bool listed = lanes_.activeCount <= LaneSet::kMaxActive;
    Lane* head = lanes_.head.load(std::memory_order_acquire);
    while (n < max && lanes_.pending > 0) {
        // The lane with the oldest entry, and the next oldest stamp of the
        // others: the first lane's entries up to that stamp go out at once.
        Lane* best = nullptr;
        uint32_t bestAt = 0;
        uint64_t bestStamp = UINT64_MAX;
        uint64_t nextStamp = UINT64_MAX;
        auto consider = [&](Lane* l, uint64_t s, uint32_t at) {
            if (s < bestStamp) {
                nextStamp = bestStamp;
                bestStamp = s;
                best = l;
                bestAt = at;
            } else if (s < nextStamp) {
                nextStamp = s;
            }
        };
        if (listed) {
            for (uint32_t i = 0; i < lanes_.activeCount; ++i) consider(lanes_.active[i].lane, lanes_.active[i].stamp, i);
        } else {
            for (Lane* l = head; l != nullptr; l = l->next) {
                if (l->inSet != 0) consider(l, LaneHead(l).stamp.load(std::memory_order_relaxed), 0);
            }
        }
        // The entries two lines on, which their writer filled on another
        // processor: their transfer overlaps the work on these.
        if (best->inSet > kEntriesAhead && best->headIdx + kEntriesAhead < kLaneSegmentEntries)
            __builtin_prefetch(&best->headSeg->entries[best->headIdx + kEntriesAhead]);
        uint64_t stamp = bestStamp;
        for (;;) {
            // The record of an entry a few places on in this lane: the
            // task reads it soon, and its writer built it on another core.
            if (records && best->inSet > kRecordsAhead && best->headIdx + kRecordsAhead < kLaneSegmentEntries)
                PrefetchRecord(best->headSeg->entries[best->headIdx + kRecordsAhead].block);
            out[n] = LaneHead(best).block;
            if (records && n < kRecordsAtOnce) PrefetchRecord(out[n]);
            ++n;
            ++best->headIdx;
            ++best->consumed;
            --best->inSet;
            --lanes_.pending;
            if (best->inSet == 0) break;
            stamp = LaneHead(best).stamp.load(std::memory_order_relaxed);
            if (n == max || stamp > nextStamp) break;
        }
        best->taken.store(best->consumed, std::memory_order_release);
        if (listed) {
            if (best->inSet > 0)
                lanes_.active[bestAt].stamp = stamp;
            else
                lanes_.active[bestAt] = lanes_.active[--lanes_.activeCount];
        }
    }
    lanes_.handedOut += n;
    LaneNoteRoom(false);
    return n;
}

void Mailbox::LaneNoteRoom(bool drained) {
    // Pairs with a writer raising the flag and then counting (LaneWaitForRoom):
    // either it sees the counts handed out so far, or this sees the flag.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (lanes_.roomWanted.load(std::memory_order_relaxed) == 0) return;
    // The writers wait until a quarter of the capacity has been handed out
    // since the reader saw them (or all of it): counting the lanes here on
    // every batch would take their lines from them.
    if (!drained) {
        if (!lanes_.roomNoticed) {
            lanes_.roomNoticed = true;
            lanes_.roomNoticedAt = lanes_.handedOut;
        }
        uint64_t quarter = lanes_.capacity / 4;
        if (lanes_.handedOut - lanes_.roomNoticedAt < (quarter > 0 ? quarter : 1)) return;
    }
    lanes_.roomNoticed = false;
    if (lanes_.roomWanted.exchange(0, std::memory_order_seq_cst) == 0) return;
    lanes_.roomSeq.fetch_add(1, std::memory_order_seq_cst);
    FutexWake(&lanes_.roomSeq, INT_MAX);
}

void Mailbox::LaneRelease() {
    Lane* l = lanes_.head.exchange(nullptr, std::memory_order_acq_rel);
    while (l != nullptr) {
        Lane* next = l->next;
        for (LaneSegment* seg = l->headSeg; seg != nullptr;) {
            LaneSegment* after = seg->next.load(std::memory_order_relaxed);
            seg->~LaneSegment();
            std::free(seg);
            seg = after;
        }
        if (LaneSegment* spare = l->spare.exchange(nullptr, std::memory_order_relaxed)) {
            spare->~LaneSegment();
            std::free(spare);
        }
        // The writing task's map may still name the lane; it only lets go.
        DropLane(l);
        l = next;
    }
    lanes_.count.store(0, std::memory_order_relaxed);
}

}  // namespace lyr
