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
// list moves to the stack as one run, and an empty one takes a run back.
// The three smallest classes hold every short message record: their runs
// are longer, so that the posting and receiving tasks of independent
// applications, which all trade their records through these few stacks,
// meet at a stack's lock four times less often (at most 139 KB a thread
// for the three).
constexpr uint32_t kCap[kCachedClassCount] = {256, 256, 256, 64, 64, 32, 16, 8, 4, 2, 2};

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

    // By the owning thread.
    void Acquire() ACQUIRE() {
        if (asymmetric_) [[likely]] {
            state_.store(1, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            if (g_draining.load(std::memory_order_acquire) == 0) [[likely]]
                return;
            state_.store(0, std::memory_order_release);
            AcquireAfterDrain();
            return;
        }
        if (state_.exchange(1, std::memory_order_acquire) != 0) AcquireSlow();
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
    void AcquireAfterDrain() NO_THREAD_SAFETY_ANALYSIS {
        for (;;) {
            while (g_draining.load(std::memory_order_acquire) != 0) FutexWait(&g_draining, 1, -1);
            state_.store(1, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            if (g_draining.load(std::memory_order_acquire) == 0) return;
            state_.store(0, std::memory_order_release);
        }
    }
    void AcquireSlow() {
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

struct Bin {
    LyrRun run;                      // under the cache's flag
    uint32_t generation = 0;         // stack incarnation of every block in run
    std::atomic<uint32_t> shown{0};  // run.count, for the report
    void Show() { shown.store(run.count, std::memory_order_relaxed); }
};

struct ThreadCache {
    explicit ThreadCache(bool asymmetric) : flag(asymmetric) {}
    OwnerFlag flag;
    Bin bins[kCachedClassCount];
    // Written only by the owning thread; read by the report.
    std::atomic<uint32_t> allocCalls{0};
    std::atomic<uint32_t> freeCalls{0};
    ThreadCache* prev = nullptr;  // registry links, under g_registryLock
    ThreadCache* next = nullptr;
};

constinit Mutex g_registryLock;
constinit ThreadCache* g_caches GUARDED_BY(g_registryLock) = nullptr;
// Calls of threads without a cache and of caches whose thread has ended.
constinit std::atomic<uint32_t> g_otherAllocs{0};
constinit std::atomic<uint32_t> g_otherFrees{0};

// null: not made yet; kNoCache: this thread goes to the stacks directly
// (its cache has been handed back at thread exit, or could not be made).
constexpr uintptr_t kNoCache = 1;
// Initial-exec keeps the fast path free of a TLS lookup call; one pointer
// fits in the static TLS reserve even when the library is opened late.
thread_local ThreadCache* t_cache __attribute__((tls_model("initial-exec"))) = nullptr;

void FlushBinLocked(int index, Bin& b) {
    ClassStack(index).GiveRun(b.run, b.generation);
    b.Show();
}

void RetireCache(ThreadCache* c) {
    {
        OwnerHold hold(c->flag);
        for (int i = 0; i < kCachedClassCount; ++i) FlushBinLocked(i, c->bins[i]);
    }
    {
        MutexLock hold(g_registryLock);
        g_otherAllocs.fetch_add(c->allocCalls.load(std::memory_order_relaxed), std::memory_order_relaxed);
        g_otherFrees.fetch_add(c->freeCalls.load(std::memory_order_relaxed), std::memory_order_relaxed);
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
        t_cache = reinterpret_cast<ThreadCache*>(kNoCache);
        if (armed && reinterpret_cast<uintptr_t>(c) > kNoCache) RetireCache(c);
    }
    bool armed = false;
};
thread_local CacheReaper t_reaper;

ThreadCache* MakeCache() {
    void* mem = std::malloc(sizeof(ThreadCache));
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
    return c;
}

inline ThreadCache* Cache() {
    ThreadCache* c = t_cache;
    if (reinterpret_cast<uintptr_t>(c) > kNoCache) [[likely]]
        return c;
    return c == nullptr ? MakeCache() : nullptr;
}

inline void Bump(std::atomic<uint32_t>& own) {
    own.store(own.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

std::atomic_ref<uint32_t> InStack(LyrBlockHeader* h) { return std::atomic_ref<uint32_t>(h->inStack); }

}  // namespace

void* PoolAlloc(int index) {
    ThreadCache* c = Cache();
    if (index < kCachedClassCount && c != nullptr) {
        CLyrStack& stack = ClassStack(index);
        LyrBlockHeader* h = nullptr;
        bool dropped = false;
        {
            OwnerHold hold(c->flag);
            Bin& b = c->bins[index];
            if (b.run.top == nullptr) stack.TakeRun(kCap[index], &b.run, &b.generation);
            if (b.run.top != nullptr) {
                h = b.run.Unlink();
                if (h->flag == stack.Tag()) [[likely]] {
                    b.run.CountTaken();
                    h->above = h->below = nullptr;
                } else {
                    // Overwritten while resting: dropped, as the stack does.
                    b.run.Rebuild(stack.Tag());
                    dropped = true;
                }
                b.Show();
            }
        }
        if (dropped) {
            LogPoolError("GetStack() TopNode's header.flag is illegal\n");
            return nullptr;
        }
        if (h != nullptr) {
            InStack(h).store(0, std::memory_order_relaxed);
            Bump(c->allocCalls);
            return PayloadOf(h);
        }
    }
    void* p = ClassStack(index).GetStack();
    if (p != nullptr) {
        if (c != nullptr)
            Bump(c->allocCalls);
        else
            g_otherAllocs.fetch_add(1, std::memory_order_relaxed);
    }
    return p;
}

void PoolFree(int index, LyrBlockHeader* h) {
    ThreadCache* c = Cache();
    if (c != nullptr)
        Bump(c->freeCalls);
    else
        g_otherFrees.fetch_add(1, std::memory_order_relaxed);
    // A second free is ignored, also when two threads free one block at the
    // same moment: a load and a store would let both through, and the block
    // would then be handed to two owners. The exchange costs about 3 ns.
    if (InStack(h).exchange(1, std::memory_order_acq_rel) != 0) return;
    CLyrStack& stack = ClassStack(index);
    if (index >= kCachedClassCount || c == nullptr || h->generation != stack.Generation()) {
        // Large classes, no cache, or a block from before the last destroy
        // (the stack adopts and counts it).
        stack.PushResting(h);
        return;
    }
    OwnerHold hold(c->flag);
    Bin& b = c->bins[index];
    // A full list goes to the stack whole, and so does a list left from
    // before a destroy (the stack frees that one); the block freed now stays,
    // so the next allocation in this thread gets it back.
    if (b.run.count >= kCap[index] || (b.run.count != 0 && b.generation != h->generation))
        stack.GiveRun(b.run, b.generation);
    b.generation = h->generation;
    b.run.Push(h);
    b.Show();
}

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
        n += c->bins[index].shown.load(std::memory_order_relaxed);
    return static_cast<int32_t>(n);
}

uint32_t CountedAllocs() {
    MutexLock hold(g_registryLock);
    uint32_t n = g_otherAllocs.load(std::memory_order_relaxed);
    for (ThreadCache* c = g_caches; c != nullptr; c = c->next) n += c->allocCalls.load(std::memory_order_relaxed);
    return n;
}

uint32_t CountedFrees() {
    MutexLock hold(g_registryLock);
    uint32_t n = g_otherFrees.load(std::memory_order_relaxed);
    for (ThreadCache* c = g_caches; c != nullptr; c = c->next) n += c->freeCalls.load(std::memory_order_relaxed);
    return n;
}

}  // namespace lyr

// The exported pair lives beside the caches so that their fast paths are
// compiled into it: a call between the two files cost a tenth of a pair.
extern "C" {

LYR_API void* LyrAllocMem(LyrU32 size) {
    int index = lyr::ClassIndexForSize(size);
    if (index < 0) return nullptr;
    return lyr::PoolAlloc(index);
}

LYR_API void LyrFreeMem(void* p) {
    if (p == nullptr) return;
    lyr::LyrBlockHeader* h = lyr::HeaderOf(p);
    int index = lyr::ClassIndexForTag(h->flag);
    if (index < 0) {
        if (lyr::FreeIfCarved(h)) return;
        lyr::Report(lyr::ReportKind::kTrace, "MemError : LyrFreeMem Find no stack !");
        return;
    }
    lyr::PoolFree(index, h);
}

}  // extern "C"
