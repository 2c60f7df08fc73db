#include "mem/thread_cache.h"

#include <cstdlib>
#include <new>

#include "lyr.h"
#include "mem/mem_pools.h"
#include "os/spin_wait.h"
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

// Held by the owning thread around each cache operation, and briefly by
// start-up and shutdown when they take the cached blocks back (LyrMemShow
// only reads counters). Uncontended it costs one exchange; release is a
// plain store, so a waiter polls instead of being woken, which is fine for
// those rare paths.
class CAPABILITY("owner flag") OwnerFlag {
public:
    void Acquire() ACQUIRE() {
        if (state_.exchange(1, std::memory_order_acquire) != 0) AcquireSlow();
    }
    void Release() RELEASE() { state_.store(0, std::memory_order_release); }

private:
    void AcquireSlow() {
        auto taken = [this] {
            return state_.load(std::memory_order_relaxed) == 0 && state_.exchange(1, std::memory_order_acquire) == 0;
        };
        while (!SpinRounds(200, taken)) FutexWait(&state_, 1, 1);
    }
    std::atomic<uint32_t> state_{0};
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

struct Bin {
    LyrRun run;                      // under the cache's flag
    uint32_t gen = 0;                // stack incarnation of every block in run
    std::atomic<uint32_t> shown{0};  // run.count, for the report
    void Show() { shown.store(run.count, std::memory_order_relaxed); }
};

struct ThreadCache {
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
    ClassStack(index).GiveRun(b.run, b.gen);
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
    auto* c = new (mem) ThreadCache;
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
            if (b.run.top == nullptr) stack.TakeRun(kCap[index], &b.run, &b.gen);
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
    // The exchange makes a second free ignored even when two threads race.
    if (InStack(h).exchange(1, std::memory_order_acq_rel) != 0) return;
    CLyrStack& stack = ClassStack(index);
    if (index >= kCachedClassCount || c == nullptr || h->gen != stack.Gen()) {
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
    if (b.run.count >= kCap[index] || (b.run.count != 0 && b.gen != h->gen)) stack.GiveRun(b.run, b.gen);
    b.gen = h->gen;
    b.run.Push(h);
    b.Show();
}

void DrainThreadCaches(int index) {
    if (index < 0 || index >= kCachedClassCount) return;
    MutexLock hold(g_registryLock);
    for (ThreadCache* c = g_caches; c != nullptr; c = c->next) {
        OwnerHold own(c->flag);
        FlushBinLocked(index, c->bins[index]);
    }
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
