#include "mem/thread_cache.h"

#include <climits>
#include <cstdlib>
#include <new>

#include "lyr.h"
#include "mem/block_carver.h"
#include "mem/mem_pools.h"
#include "os/spin_wait.h"
#include "os/os_report.h"
#include "os/sync.h"

namespace lyr {

namespace {

// Blocks a cache keeps per class (at most 128 KB of the larger ones). A full
// cache moves to the stack as runs, and an empty one takes a run back.
// The three smallest classes hold every short message record: their runs
// are longer, so that the posting and receiving tasks of independent
// applications, which all trade their records through these few stacks,
// meet at a stack's lock four times less often (at most 139 KB a thread
// for the three).
constexpr uint32_t kCap[kCachedClassCount] = {256, 256, 256, 64, 64, 32, 16, 8, 4, 2, 2};

// Where the slots of class `index` start in a cache's slot storage.
constexpr uint32_t SlotsBefore(int index) {
    uint32_t n = 0;
    for (int i = 0; i < index; ++i) n += kCap[i];
    return n;
}
constexpr uint32_t kSlotTotal = SlotsBefore(kCachedClassCount);

// Keeps a cache's owner and a drainer (start-up and shutdown taking the
// cached blocks back; LyrMemShow only reads counters) out of each other's
// way. Drains are rare, so the owner's side is made cheap at the drainer's
// expense: the owner marks itself busy with a plain store and looks whether
// a drain is announced; the drainer announces itself, makes every thread
// pass a full barrier (ProcessBarrier), then waits for each owner's mark to
// clear. An exchange on the owner's side cost 3 ns of each allocation and
// each free (two a pair, a third of the pair's time). Without the barrier
// call both sides take the flag with an exchange, as they did before.
constinit std::atomic<uint32_t> g_draining{0};  // 1 while a drainer works
// Whether caches made from now on use the barrier (tests turn it off).
constinit std::atomic<bool> g_barrierWanted{true};

class CAPABILITY("owner flag") OwnerFlag {
public:
    explicit OwnerFlag(bool asymmetric) : asymmetric_(asymmetric) {}
    bool Asymmetric() const { return asymmetric_; }

    // By the owning thread of an asymmetric flag; fails while a drain is
    // announced.
    bool TryAcquireMarked() TRY_ACQUIRE(true) {
        state_.store(1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (g_draining.load(std::memory_order_acquire) == 0) [[likely]]
            return true;
        state_.store(0, std::memory_order_release);
        return false;
    }
    // By the owning thread. TryAcquire fails where Acquire would wait.
    bool TryAcquire() TRY_ACQUIRE(true) {
        if (asymmetric_) [[likely]]
            return TryAcquireMarked();
        return state_.exchange(1, std::memory_order_acquire) == 0;
    }
    void Acquire() ACQUIRE() {
        if (TryAcquire()) [[likely]]
            return;
        AcquireSlow();
    }
    void Release() RELEASE() { state_.store(0, std::memory_order_release); }

    // By a drainer, between BeginDrain and EndDrain.
    void AcquireAsDrainer() ACQUIRE() {
        if (!asymmetric_) {
            Acquire();
            return;
        }
        // The barrier has made a busy mark visible; wait for it to clear.
        while (state_.load(std::memory_order_acquire) != 0) CpuRelax();
    }
    void ReleaseAsDrainer() RELEASE() {
        if (!asymmetric_) Release();
    }

private:
    void AcquireSlow() NO_THREAD_SAFETY_ANALYSIS {
        if (asymmetric_) {
            for (;;) {
                while (g_draining.load(std::memory_order_acquire) != 0) FutexWait(&g_draining, 1, -1);
                if (TryAcquire()) return;
            }
        }
        auto taken = [this] {
            return state_.load(std::memory_order_relaxed) == 0 && state_.exchange(1, std::memory_order_acquire) == 0;
        };
        while (!SpinRounds(200, taken)) FutexWait(&state_, 1, 1);
    }
    std::atomic<uint32_t> state_{0};
    const bool asymmetric_;
};

class SCOPED_CAPABILITY OwnerHold {
public:
    explicit OwnerHold(OwnerFlag& f) ACQUIRE(f) : f_(f) { f_.Acquire(); }
    ~OwnerHold() RELEASE() { f_.Release(); }
    OwnerHold(const OwnerHold&) = delete;
    OwnerHold& operator=(const OwnerHold&) = delete;

private:
    OwnerFlag& f_;
};

class SCOPED_CAPABILITY DrainerHold {
public:
    explicit DrainerHold(OwnerFlag& f) ACQUIRE(f) : f_(f) { f_.AcquireAsDrainer(); }
    ~DrainerHold() RELEASE() { f_.ReleaseAsDrainer(); }
    DrainerHold(const DrainerHold&) = delete;
    DrainerHold& operator=(const DrainerHold&) = delete;

private:
    OwnerFlag& f_;
};

inline uint32_t Load(const std::atomic<uint32_t>& a) { return a.load(std::memory_order_relaxed); }
// Written by one thread at a time (the owner, or a drainer holding its
// flag); read by the report.
inline void Set(std::atomic<uint32_t>& a, uint32_t v) { a.store(v, std::memory_order_relaxed); }
inline void Add(std::atomic<uint32_t>& a, uint32_t v) { Set(a, Load(a) + v); }

// One class of a cache. The blocks this thread freed sit in `slots`, newest
// last, and are handed out first: a free and an allocation touch only the
// slot, the count and the block's own header, never a neighbour block. A
// run taken from the stack stays linked and is handed out once the slots
// are empty; it is older than every slot. All of them rest (inStack 1) and
// belong to the stack incarnation `generation`.
// The report derives what it shows from counts that each operation writes
// anyway: the count of slots and the frees put into them share one word (a
// free writes it once), and the allocations served from the slots are
// pushes - slotsLeft - count.
struct alignas(64) Bin {
    LyrBlockHeader** slots = nullptr;  // kCap entries in the cache
    std::atomic<uint64_t> counts{0};   // pushes << 32 | blocks in slots
    uint32_t generation = 0;
    uint32_t limit = 0;                  // room for slots: kCap less run.count
    std::atomic<uint32_t> slotsLeft{0};  // blocks that left slots for the stack (or were dropped), ever
    std::atomic<uint32_t> runShown{0};   // run.count, for the report
    LyrRun run;
};

constexpr uint64_t kPush = uint64_t{1} << 32;
inline uint64_t Counts(const Bin& b) { return b.counts.load(std::memory_order_relaxed); }
inline uint32_t SlotCount(uint64_t counts) { return static_cast<uint32_t>(counts); }
inline uint32_t Pushes(uint64_t counts) { return static_cast<uint32_t>(counts >> 32); }
// Written by the owner, or a drainer holding its flag.
inline void SetCounts(Bin& b, uint64_t counts) { b.counts.store(counts, std::memory_order_relaxed); }

struct ThreadCache {
    explicit ThreadCache(bool asymmetric) : flag(asymmetric) {
        for (int i = 0; i < kCachedClassCount; ++i) {
            bins[i].slots = storage + SlotsBefore(i);
            bins[i].limit = kCap[i];
        }
    }
    OwnerFlag flag;
    // The calls that did not go through the slots (run, stack, ignored
    // second frees); written only by the owning thread.
    std::atomic<uint32_t> allocCalls{0};
    std::atomic<uint32_t> freeCalls{0};
    ThreadCache* prev = nullptr;  // registry links, under g_registryLock
    ThreadCache* next = nullptr;
    Bin bins[kCachedClassCount];
    LyrBlockHeader* storage[kSlotTotal] = {};
};

uint32_t BinAllocs(const Bin& b) {
    const uint64_t counts = Counts(b);
    return Pushes(counts) - Load(b.slotsLeft) - SlotCount(counts);
}

uint32_t CacheAllocs(const ThreadCache& c) {
    uint32_t n = Load(c.allocCalls);
    for (const Bin& b : c.bins) n += BinAllocs(b);
    return n;
}

uint32_t CacheFrees(const ThreadCache& c) {
    uint32_t n = Load(c.freeCalls);
    for (const Bin& b : c.bins) n += Pushes(Counts(b));
    return n;
}

constinit Mutex g_registryLock;
constinit ThreadCache* g_caches GUARDED_BY(g_registryLock) = nullptr;
// Calls of threads without a cache and of caches whose thread has ended.
constinit std::atomic<uint32_t> g_otherAllocs{0};
constinit std::atomic<uint32_t> g_otherFrees{0};

// null: not made yet; kNoCache: this thread goes to the stacks directly
// (its cache has been handed back at thread exit, or could not be made).
constexpr uintptr_t kNoCache = 1;
// Initial-exec keeps the fast path free of a TLS lookup call; the two
// pointers fit in the static TLS reserve even when the library is opened
// late.
thread_local ThreadCache* t_cache __attribute__((tls_model("initial-exec"))) = nullptr;
// The same cache while its flag is kept with the process-wide barrier, which
// is what the fast paths do; null otherwise.
thread_local ThreadCache* t_fastCache __attribute__((tls_model("initial-exec"))) = nullptr;

inline bool IsCache(ThreadCache* c) { return reinterpret_cast<uintptr_t>(c) > kNoCache; }

// The slots as one run, oldest at the bottom (the links a stack needs are
// written here, once per flush, not on every free).
LyrRun SlotsAsRun(Bin& b) {
    LyrRun run;
    const uint64_t counts = Counts(b);
    const uint32_t n = SlotCount(counts);
    if (n == 0) return run;
    for (uint32_t j = 0; j < n; ++j) {
        LyrBlockHeader* h = b.slots[j];
        h->below = j > 0 ? b.slots[j - 1] : nullptr;
        h->above = j + 1 < n ? b.slots[j + 1] : nullptr;
    }
    run.bottom = b.slots[0];
    run.top = b.slots[n - 1];
    run.count = n;
    Add(b.slotsLeft, n);
    SetCounts(b, counts - n);
    return run;
}

void RunChanged(int index, Bin& b) {
    b.limit = kCap[index] - b.run.count;
    Set(b.runShown, b.run.count);
}

// Gives the whole bin to the stack: the run first, the newer slots on top.
// The bin then belongs to the stack's present incarnation (a drain after a
// destroy so makes every bin current again).
void FlushBinLocked(int index, Bin& b) {
    CLyrStack& stack = ClassStack(index);
    stack.GiveRun(b.run, b.generation);
    RunChanged(index, b);
    LyrRun slots = SlotsAsRun(b);
    stack.GiveRun(slots, b.generation);
    b.generation = stack.Generation();
}

void RetireCache(ThreadCache* c) {
    {
        OwnerHold hold(c->flag);
        for (int i = 0; i < kCachedClassCount; ++i) FlushBinLocked(i, c->bins[i]);
    }
    {
        MutexLock hold(g_registryLock);
        g_otherAllocs.fetch_add(CacheAllocs(*c), std::memory_order_relaxed);
        g_otherFrees.fetch_add(CacheFrees(*c), std::memory_order_relaxed);
        if (c->prev != nullptr) c->prev->next = c->next;
        if (c->next != nullptr) c->next->prev = c->prev;
        if (g_caches == c) g_caches = c->next;
    }
    c->~ThreadCache();
    std::free(c);
}

// Hands the thread's cache back when the thread ends.
struct CacheReaper {
    void Arm() { armed = true; }
    ~CacheReaper() {
        ThreadCache* c = t_cache;
        t_fastCache = nullptr;
        t_cache = reinterpret_cast<ThreadCache*>(kNoCache);
        if (armed && IsCache(c)) RetireCache(c);
    }
    bool armed = false;
};
thread_local CacheReaper t_reaper;

ThreadCache* MakeCache() {
    // Its bins start on cache lines, so a call touches one line of them.
    void* mem = std::aligned_alloc(alignof(ThreadCache), sizeof(ThreadCache));
    if (mem == nullptr) {
        t_cache = reinterpret_cast<ThreadCache*>(kNoCache);
        return nullptr;
    }
    auto* c = new (mem) ThreadCache(g_barrierWanted.load(std::memory_order_relaxed) && ProcessBarrierAvailable());
    t_reaper.Arm();
    {
        MutexLock hold(g_registryLock);
        c->next = g_caches;
        if (g_caches != nullptr) g_caches->prev = c;
        g_caches = c;
    }
    t_cache = c;
    if (c->flag.Asymmetric()) t_fastCache = c;
    return c;
}

inline ThreadCache* Cache() {
    ThreadCache* c = t_cache;
    if (IsCache(c)) [[likely]]
        return c;
    return c == nullptr ? MakeCache() : nullptr;
}

std::atomic_ref<uint32_t> InStack(LyrBlockHeader* h) { return std::atomic_ref<uint32_t>(h->inStack); }

// The tag of cached class `index`: 0x1ffd rising by 0x1000 per class.
constexpr uint32_t CachedTag(uint32_t index) { return 0x1ffd1ffdu + index * 0x10001000u; }
static_assert(CachedTag(0) == 0x1ffd1ffdu && CachedTag(kCachedClassCount - 1) == 0xbffdbffdu);

// The cached class whose tag is `flag`, or kCachedClassCount and more.
inline uint32_t CachedIndexForTag(uint32_t flag) {
    const uint32_t index = (flag >> 28) - 1;
    return index < kCachedClassCount && flag == CachedTag(index) ? index : kCachedClassCount;
}

// Pops the newest block of class `index` under the owner's flag and counts
// the call. Null when the bin is empty or its top had a wrong tag
// (`*dropped`; the bad block is left out).
LyrBlockHeader* PopLocked(ThreadCache& c, int index, bool* dropped) {
    Bin& b = c.bins[index];
    const uint32_t tag = ClassStack(index).Tag();
    const uint64_t counts = Counts(b);
    const uint32_t n = SlotCount(counts);
    if (n != 0) {
        LyrBlockHeader* h = b.slots[n - 1];
        SetCounts(b, counts - 1);
        if (h->flag == tag) return h;
        // Overwritten while resting: dropped, as the stack does; the slots
        // below it are separate blocks and stay.
        Add(b.slotsLeft, 1);
        *dropped = true;
        return nullptr;
    }
    if (b.run.top == nullptr) return nullptr;
    LyrBlockHeader* h = b.run.Unlink();
    if (h->flag == tag) [[likely]] {
        b.run.CountTaken();
        h->above = h->below = nullptr;
        Add(c.allocCalls, 1);  // the slots are counted by the bin
    } else {
        b.run.Rebuild(tag);
        *dropped = true;
        h = nullptr;
    }
    RunChanged(index, b);
    return h;
}

__attribute__((noinline)) void* PoolAllocSlow(int index) {
    ThreadCache* c = Cache();
    if (index < kCachedClassCount && c != nullptr) {
        CLyrStack& stack = ClassStack(index);
        LyrBlockHeader* h = nullptr;
        bool dropped = false;
        {
            OwnerHold hold(c->flag);
            Bin& b = c->bins[index];
            if (SlotCount(Counts(b)) == 0 && b.run.top == nullptr && stack.TakeRun(kCap[index], &b.run, &b.generation))
                RunChanged(index, b);
            h = PopLocked(*c, index, &dropped);
        }
        if (dropped) {
            LogPoolError("GetStack() TopNode's header.flag is illegal\n");
            return nullptr;
        }
        if (h != nullptr) {
            InStack(h).store(0, std::memory_order_relaxed);
            return PayloadOf(h);
        }
    }
    void* p = ClassStack(index).GetStack();
    if (p != nullptr) {
        if (c != nullptr)
            Add(c->allocCalls, 1);
        else
            g_otherAllocs.fetch_add(1, std::memory_order_relaxed);
    }
    return p;
}

// The path of an allocation from the calling thread's cache, straight up to
// its slow path.
__attribute__((always_inline)) inline void* AllocFast(int index) {
    ThreadCache* c = t_fastCache;
    if (static_cast<uint32_t>(index) < kCachedClassCount && c != nullptr && c->flag.TryAcquireMarked()) [[likely]] {
        Bin& b = c->bins[index];
        const uint64_t counts = Counts(b);
        const uint32_t n = SlotCount(counts);
        if (n != 0) [[likely]] {
            LyrBlockHeader* h = b.slots[n - 1];
            if (h->flag == CachedTag(static_cast<uint32_t>(index))) [[likely]] {
                SetCounts(b, counts - 1);
                c->flag.Release();
                InStack(h).store(0, std::memory_order_relaxed);
                return PayloadOf(h);
            }
        } else if (LyrBlockHeader* h = b.run.top; h != nullptr && h->flag == CachedTag(static_cast<uint32_t>(index))) {
            // The run taken from the stack, which a thread that only
            // allocates (a poster) meets on every call.
            LyrBlockHeader* next = h->below;
            b.run.top = next;
            if (next != nullptr)
                next->above = nullptr;
            else
                b.run.bottom = nullptr;
            --b.run.count;
            ++b.limit;
            Set(b.runShown, b.run.count);
            Add(c->allocCalls, 1);
            c->flag.Release();
            h->above = h->below = nullptr;
            InStack(h).store(0, std::memory_order_relaxed);
            return PayloadOf(h);
        }
        c->flag.Release();
    }
    return PoolAllocSlow(index);
}

}  // namespace

void* PoolAlloc(int index) { return AllocFast(index); }

namespace {

__attribute__((noinline)) void CountIgnoredFree(ThreadCache* c) {
    if (c != nullptr)
        Add(c->freeCalls, 1);
    else
        g_otherFrees.fetch_add(1, std::memory_order_relaxed);
}

// After the exchange that made `h` rest: puts it into the calling thread's
// cache, or on its stack.
__attribute__((noinline)) void FreeClaimedSlow(int index, LyrBlockHeader* h, ThreadCache* c) {
    CLyrStack& stack = ClassStack(index);
    if (index >= kCachedClassCount || c == nullptr || h->generation != stack.Generation()) {
        // Large classes, no cache, or a block from before the last destroy
        // (the stack adopts and counts it).
        if (c != nullptr)
            Add(c->freeCalls, 1);
        else
            g_otherFrees.fetch_add(1, std::memory_order_relaxed);
        stack.PushResting(h);
        return;
    }
    OwnerHold hold(c->flag);
    Bin& b = c->bins[index];
    // A full cache goes to the stack whole, and so does one left from before
    // a destroy (the stack frees that one); the block freed now stays, so
    // the next allocation in this thread gets it back.
    const uint32_t held = SlotCount(Counts(b)) + b.run.count;
    if (held >= kCap[index] || (held != 0 && b.generation != h->generation)) FlushBinLocked(index, b);
    b.generation = h->generation;
    const uint64_t counts = Counts(b);
    b.slots[SlotCount(counts)] = h;
    SetCounts(b, counts + kPush + 1);
}

}  // namespace

void PoolFree(int index, LyrBlockHeader* h) {
    ThreadCache* c = Cache();
    // A second free is ignored, also when two threads free one block at the
    // same moment: a load and a store would let both through, and the block
    // would then be handed to two owners. The exchange costs about 3 ns.
    if (InStack(h).exchange(1, std::memory_order_acq_rel) != 0) {
        CountIgnoredFree(c);
        return;
    }
    FreeClaimedSlow(index, h, c);
}

namespace {

// LyrFreeMem of anything but a block of a cached class in a thread that has
// its cache.
__attribute__((noinline)) void FreeSlow(LyrBlockHeader* h) {
    const int index = ClassIndexForTag(h->flag);
    if (index < 0) {
        if (FreeIfCarved(h)) return;
        Report(ReportKind::kTrace, "MemError : LyrFreeMem Find no stack !");
        return;
    }
    PoolFree(index, h);
}

// The path of a free into the calling thread's cache, straight up to its
// slow paths.
__attribute__((always_inline)) inline void FreeFast(LyrBlockHeader* h) {
    const uint32_t index = CachedIndexForTag(h->flag);
    ThreadCache* c = t_fastCache;
    if (index >= kCachedClassCount || c == nullptr) [[unlikely]]
        return FreeSlow(h);
    if (InStack(h).exchange(1, std::memory_order_acq_rel) != 0) [[unlikely]]
        return CountIgnoredFree(c);
    if (c->flag.TryAcquireMarked()) [[likely]] {
        Bin& b = c->bins[index];
        const uint64_t counts = Counts(b);
        const uint32_t n = SlotCount(counts);
        // A bin is of the stack's present incarnation or empties before it
        // takes blocks of that one (FlushBinLocked).
        if (n < b.limit && h->generation == b.generation) [[likely]] {
            b.slots[n] = h;
            SetCounts(b, counts + kPush + 1);
            c->flag.Release();
            return;
        }
        c->flag.Release();
    }
    return FreeClaimedSlow(static_cast<int>(index), h, c);
}

}  // namespace

namespace {

// Announces a drain to the caches that mark themselves busy with a plain
// store; true when there are such caches (EndDrain then withdraws it).
bool BeginDrain() REQUIRES(g_registryLock) {
    bool any = false;
    for (ThreadCache* c = g_caches; c != nullptr && !any; c = c->next) any = c->flag.Asymmetric();
    if (!any) return false;
    g_draining.store(1, std::memory_order_seq_cst);
    // Registered when the first such cache was made, so it cannot fail
    // short of a broken kernel; without it owners and drainer could meet.
    if (!ProcessBarrier()) std::abort();
    return true;
}

void EndDrain() {
    g_draining.store(0, std::memory_order_release);
    FutexWake(&g_draining, INT32_MAX);
}

}  // namespace

void DrainThreadCaches(int index) {
    if (index < 0 || index >= kCachedClassCount) return;
    MutexLock hold(g_registryLock);
    const bool announced = BeginDrain();
    for (ThreadCache* c = g_caches; c != nullptr; c = c->next) {
        DrainerHold drainer(c->flag);
        FlushBinLocked(index, c->bins[index]);
    }
    if (announced) EndDrain();
}

void UseProcessBarrierForTest(bool on) { g_barrierWanted.store(on, std::memory_order_relaxed); }
bool ThreadCacheUsesProcessBarrier() {
    ThreadCache* c = Cache();
    return c != nullptr && c->flag.Asymmetric();
}

int32_t CachedBlocks(int index) {
    if (index < 0 || index >= kCachedClassCount) return 0;
    MutexLock hold(g_registryLock);
    uint32_t n = 0;
    for (ThreadCache* c = g_caches; c != nullptr; c = c->next)
        n += SlotCount(Counts(c->bins[index])) + Load(c->bins[index].runShown);
    return static_cast<int32_t>(n);
}

uint32_t CountedAllocs() {
    MutexLock hold(g_registryLock);
    uint32_t n = g_otherAllocs.load(std::memory_order_relaxed);
    for (ThreadCache* c = g_caches; c != nullptr; c = c->next) n += CacheAllocs(*c);
    return n;
}

uint32_t CountedFrees() {
    MutexLock hold(g_registryLock);
    uint32_t n = g_otherFrees.load(std::memory_order_relaxed);
    for (ThreadCache* c = g_caches; c != nullptr; c = c->next) n += CacheFrees(*c);
    return n;
}

}  // namespace lyr

// The exported pair lives beside the caches so that their fast paths are
// compiled into it, each one straight function up to its slow path.
extern "C" {

LYR_API void* LyrAllocMem(LyrU32 size) {
    int index = lyr::ClassIndexForSize(size);
    if (index < 0) return nullptr;
    return lyr::AllocFast(index);
}

LYR_API void LyrFreeMem(void* p) {
    if (p == nullptr) return;
    lyr::FreeFast(lyr::HeaderOf(p));
}

}  // extern "C"
