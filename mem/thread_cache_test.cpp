#include "mem/thread_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "lyr.h"
#include "mem/mem_pools.h"
#include "os/sync.h"

namespace lyr {
namespace {

// A record as the platform passes them: taken by a poster, freed by a reader.
struct Stamp {
    uint32_t producer;
    uint32_t seq;
};

// A small blocking queue between test threads.
class Channel {
public:
    void Put(void* p) {
        std::lock_guard<std::mutex> hold(m_);
        q_.push_back(p);
        cv_.notify_one();
    }
    void* Take() {
        std::unique_lock<std::mutex> hold(m_);
        cv_.wait(hold, [this] { return !q_.empty(); });
        void* p = q_.front();
        q_.pop_front();
        return p;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<void*> q_;
};

// A thread that keeps what it frees in its cache until told to end.
class IdleHolder {
public:
    explicit IdleHolder(std::vector<void*> toFree) {
        t_ = std::thread([this, toFree] {
            for (void* p : toFree) LyrFreeMem(p);
            {
                std::unique_lock<std::mutex> hold(m_);
                freed_ = true;
                cv_.notify_all();
                cv_.wait(hold, [this] { return end_; });
            }
        });
        std::unique_lock<std::mutex> hold(m_);
        cv_.wait(hold, [this] { return freed_; });
    }
    ~IdleHolder() { Join(); }
    void Join() {
        if (!t_.joinable()) return;
        {
            std::lock_guard<std::mutex> hold(m_);
            end_ = true;
            cv_.notify_all();
        }
        t_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool freed_ = false;
    bool end_ = false;
    std::thread t_;
};

std::vector<void*> AllocMany(int n, uint32_t size) {
    std::vector<void*> v;
    for (int i = 0; i < n; ++i) v.push_back(LyrAllocMem(size));
    return v;
}

TEST(MemThreadCache, BlocksFreedByAnotherThreadAreReusedAfterItEnds) {
    constexpr int kBlocks = 300;  // more than a cache holds
    std::vector<void*> blocks = AllocMany(kBlocks, 200);
    {
        IdleHolder other(blocks);
        // Resting in the other thread's cache or moved to the stack: all count.
        EXPECT_EQ(ClassFreeNum(2), kBlocks);
        EXPECT_GT(CachedBlocks(2), 0);
        EXPECT_EQ(ClassStack(2).TotalNum(), kBlocks);
    }
    // Its cache went back to the stack when it ended.
    EXPECT_EQ(CachedBlocks(2), 0);
    EXPECT_EQ(ClassStack(2).FreeNum(), kBlocks);
    std::vector<void*> again = AllocMany(kBlocks, 200);
    EXPECT_EQ(ClassStack(2).TotalNum(), kBlocks);
    EXPECT_EQ(std::set<void*>(again.begin(), again.end()), std::set<void*>(blocks.begin(), blocks.end()));
    for (void* p : again) LyrFreeMem(p);
    EXPECT_EQ(AllocCallCount(), 2u * kBlocks);
    EXPECT_EQ(FreeCallCount(), 2u * kBlocks);
}

TEST(MemThreadCache, DestroyFreesBlocksCachedByLiveThreads) {
    std::vector<void*> mine = AllocMany(10, 1000);
    std::vector<void*> theirs = AllocMany(10, 1000);
    for (void* p : mine) LyrFreeMem(p);
    IdleHolder other(theirs);
    ASSERT_EQ(ClassFreeNum(4), 20);
    ASSERT_EQ(CachedBlocks(4), 20);

    MemPoolsDestroy();
    EXPECT_EQ(CachedBlocks(4), 0);
    EXPECT_EQ(ClassFreeNum(4), 0);
    EXPECT_EQ(ClassStack(4).TotalNum(), 0);

    // Both threads carry on with fresh blocks.
    void* p = LyrAllocMem(1000);
    EXPECT_EQ(ClassStack(4).TotalNum(), 1);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(static_cast<unsigned char*>(p)[i], 0);
    LyrFreeMem(p);
    other.Join();
    EXPECT_EQ(ClassFreeNum(4), 1);
}

// Producers take records and stamp them, consumers check and free them, over
// several classes, while the caches trade batches with the stacks. A block
// handed out twice shows as a stamp overwritten before it is checked.
TEST(MemThreadCache, RecordsFreedByReadersAreNeverHandedOutTwice) {
    constexpr int kProducers = 3;
    constexpr uint32_t kPerProducer = 20000;
    const uint32_t sizes[] = {39, 100, 600, 2000, 20000};
    Channel channel;
    std::atomic<uint32_t> bad{0};
    std::vector<std::thread> threads;
    for (int id = 0; id < kProducers; ++id) {
        threads.emplace_back([&, id] {
            for (uint32_t seq = 0; seq < kPerProducer; ++seq) {
                auto* s = static_cast<Stamp*>(LyrAllocMem(sizes[seq % 5]));
                if (s == nullptr) {
                    bad.fetch_add(1);
                    continue;
                }
                *s = Stamp{static_cast<uint32_t>(id), seq};
                channel.Put(s);
            }
        });
    }
    std::vector<std::thread> readers;
    std::atomic<uint32_t> seen{0};
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            for (;;) {
                auto* s = static_cast<Stamp*>(channel.Take());
                if (s == nullptr) return;
                Stamp copy = *s;
                std::memset(s, 0xee, sizeof(Stamp));  // a second holder would see this
                if (copy.producer >= kProducers) bad.fetch_add(1);
                LyrFreeMem(s);
                seen.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (size_t r = 0; r < readers.size(); ++r) channel.Put(nullptr);
    for (auto& t : readers) t.join();

    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(seen.load(), kProducers * kPerProducer);
    for (uint32_t size : sizes) {
        int cls = ClassIndexForSize(size);
        EXPECT_EQ(ClassFreeNum(cls), ClassStack(cls).TotalNum()) << size;
    }
    EXPECT_EQ(AllocCallCount(), kProducers * kPerProducer);
    EXPECT_EQ(FreeCallCount(), kProducers * kPerProducer);
}

TEST(MemThreadCache, ConcurrentSecondFreesLeaveOneRestingCopy) {
    constexpr int kRounds = 2000;
    std::vector<void*> blocks = AllocMany(kRounds, 64);
    std::atomic<int> go{0};
    auto freer = [&] {
        while (go.load() == 0) {
        }
        for (void* p : blocks) LyrFreeMem(p);
    };
    std::thread a(freer), b(freer);
    go.store(1);
    a.join();
    b.join();
    EXPECT_EQ(FreeCallCount(), 2u * kRounds);
    EXPECT_EQ(ClassFreeNum(0), kRounds);
    std::vector<void*> again = AllocMany(kRounds, 64);
    EXPECT_EQ(std::set<void*>(again.begin(), again.end()).size(), static_cast<size_t>(kRounds));
    for (void* p : again) LyrFreeMem(p);
}

TEST(MemThreadCache, SecondFreesFromAnotherThreadLeaveOneRestingCopy) {
    constexpr int kRounds = 2000;
    std::vector<void*> blocks = AllocMany(kRounds, 64);
    auto freer = [&] {
        for (void* p : blocks) LyrFreeMem(p);
    };
    std::thread(freer).join();
    std::thread(freer).join();
    freer();
    EXPECT_EQ(FreeCallCount(), 3u * kRounds);
    EXPECT_EQ(ClassFreeNum(0), kRounds);
    std::vector<void*> again = AllocMany(kRounds, 64);
    EXPECT_EQ(std::set<void*>(again.begin(), again.end()).size(), static_cast<size_t>(kRounds));
    for (void* p : again) LyrFreeMem(p);
}

TEST(MemThreadCache, OneThreadGetsItsBlocksBackLastInFirstOutAcrossFlushes) {
    // Several cache-fulls: runs go to the stack and come back in order.
    for (uint32_t size : {64u, 2000u, 60000u}) {
        std::vector<void*> blocks = AllocMany(300, size);
        for (void* p : blocks) LyrFreeMem(p);
        for (size_t i = blocks.size(); i-- > 0;) ASSERT_EQ(LyrAllocMem(size), blocks[i]) << size << " #" << i;
        EXPECT_EQ(ClassStack(ClassIndexForSize(size)).TotalNum(), 300) << size;
        for (void* p : blocks) LyrFreeMem(p);
    }
}

// A cache holding both blocks freed by its thread and part of a run taken
// from the stack overflows: the freed blocks still come back newest first,
// ahead of the older run, and the counts follow every move.
TEST(MemThreadCache, FreesOnTopOfATakenRunComeBackLastInFirstOut) {
    constexpr int kBlocks = 300;  // a cache-full and more
    std::vector<void*> blocks = AllocMany(kBlocks, 64);
    for (void* p : blocks) LyrFreeMem(p);
    // The last 44 come from the cache, the next 20 from the run the first
    // 256 went to the stack as.
    std::vector<void*> taken = AllocMany(64, 64);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(taken[i], blocks[kBlocks - 1 - i]) << i;
    EXPECT_EQ(ClassFreeNum(0), kBlocks - 64);
    // Every block freed now is newer than the rest of the run; the cache
    // overflows on the way.
    std::vector<void*> order;
    for (int i = 0; i < 64; i += 2) order.push_back(taken[i]);
    for (int i = 1; i < 64; i += 2) order.push_back(taken[i]);
    for (void* p : order) LyrFreeMem(p);
    EXPECT_EQ(ClassFreeNum(0), kBlocks);
    for (size_t i = order.size(); i-- > 0;) ASSERT_EQ(LyrAllocMem(64), order[i]) << i;
    for (int i = kBlocks - 65; i >= 0; --i) ASSERT_EQ(LyrAllocMem(64), blocks[i]) << i;
    EXPECT_EQ(ClassStack(0).TotalNum(), kBlocks);
    EXPECT_EQ(ClassFreeNum(0), 0);
    for (void* p : blocks) LyrFreeMem(p);
    EXPECT_EQ(AllocCallCount(), 2u * kBlocks + 64);
    EXPECT_EQ(FreeCallCount(), 2u * kBlocks + 64);
}

// A block overwritten while it rests in a run the cache took from the stack
// is dropped as the stack drops one: the run keeps its blocks up to the bad
// one, counted from its bottom, and the next call gets the next of them.
TEST(MemThreadCache, OverwrittenTagInATakenRunIsDroppedOnce) {
    constexpr int kBlocks = 300;
    std::vector<void*> blocks = AllocMany(kBlocks, 64);
    for (void* p : blocks) LyrFreeMem(p);
    std::vector<void*> own = AllocMany(kBlocks - 256, 64);
    ASSERT_EQ(LyrAllocMem(64), blocks[255]);    // the run comes in
    HeaderOf(blocks[254])->flag = 0x12345678u;  // the run's top now
    const uint32_t allocs = AllocCallCount();
    EXPECT_EQ(LyrAllocMem(64), nullptr);
    EXPECT_EQ(AllocCallCount(), allocs);
    EXPECT_EQ(ClassFreeNum(0), 254);
    EXPECT_EQ(LyrAllocMem(64), blocks[253]);
    EXPECT_EQ(AllocCallCount(), allocs + 1);
    for (void* p : own) LyrFreeMem(p);
    LyrFreeMem(blocks[255]);
    LyrFreeMem(blocks[253]);
    std::free(HeaderOf(blocks[254]));  // dropped by the pool
}

// Every call is counted once, whichever way the cache's flag is kept (the
// flag that takes an exchange sends every call down the slow path), while
// the thread lives and after its cache went back.
TEST(MemThreadCache, CallsAreCountedOnceWithEitherFlag) {
    for (bool barrier : {true, false}) {
        UseProcessBarrierForTest(barrier);
        const uint32_t allocs = AllocCallCount();
        const uint32_t frees = FreeCallCount();
        std::thread([&] {
            std::vector<void*> blocks = AllocMany(300, 64);  // more than a cache holds
            for (void* p : blocks) LyrFreeMem(p);
            blocks = AllocMany(300, 64);  // from the cache and a run of the stack
            for (void* p : blocks) LyrFreeMem(p);
            for (int i = 0; i < 1000; ++i) LyrFreeMem(LyrAllocMem(100));
            LyrFreeMem(blocks[0]);  // a second free counts, too
            EXPECT_EQ(AllocCallCount() - allocs, 1600u) << barrier;
            EXPECT_EQ(FreeCallCount() - frees, 1601u) << barrier;
        }).join();
        EXPECT_EQ(AllocCallCount() - allocs, 1600u) << barrier;
        EXPECT_EQ(FreeCallCount() - frees, 1601u) << barrier;
    }
    UseProcessBarrierForTest(true);
}

// Start-up and shutdown of the pools while other threads keep allocating
// and freeing: nothing is handed out twice, nothing is lost, and once the
// threads are gone every block created since the last destroy rests again.
// Run with the caches' flags kept by the process-wide barrier (where the
// kernel has it) and by an exchange.
void RecreatePoolsUnderTraffic(bool barrier) {
    UseProcessBarrierForTest(barrier);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> bad{0};
    std::atomic<uint32_t> wrongMode{0};
    std::vector<std::thread> threads;
    for (uint32_t id = 0; id < 3; ++id) {
        threads.emplace_back([&, id] {
            if (ThreadCacheUsesProcessBarrier() != (barrier && ProcessBarrierAvailable())) wrongMode.fetch_add(1);
            const uint32_t sizes[] = {50, 700, 3000, 40000, 200000};
            std::vector<Stamp*> held;
            for (uint32_t seq = 0; !stop.load(std::memory_order_relaxed); ++seq) {
                auto* s = static_cast<Stamp*>(LyrAllocMem(sizes[seq % 5]));
                if (s == nullptr) {
                    bad.fetch_add(1);
                    continue;
                }
                *s = Stamp{id, seq};
                held.push_back(s);
                if (held.size() > 40 || seq % 7 == 0) {
                    for (Stamp* h : held) {
                        if (h->producer != id) bad.fetch_add(1);
                        LyrFreeMem(h);
                    }
                    held.clear();
                }
            }
            for (Stamp* h : held) LyrFreeMem(h);
        });
    }
    for (int round = 0; round < 200; ++round) {
        if (round % 2 == 0)
            MemPoolsDestroy();
        else
            MemPoolsCreate();
        std::this_thread::yield();
    }
    stop.store(true);
    for (auto& t : threads) t.join();
    UseProcessBarrierForTest(true);

    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(wrongMode.load(), 0u);
    // The main thread's cache still holds what it freed: hand it back too.
    for (int i = 0; i < kSizeClassCount; ++i) {
        DrainThreadCaches(i);
        EXPECT_EQ(ClassFreeNum(i), ClassStack(i).TotalNum()) << i;
    }
}

TEST(MemThreadCache, PoolsRecreatedUnderTrafficStayConsistent) { RecreatePoolsUnderTraffic(true); }

TEST(MemThreadCache, PoolsRecreatedUnderTrafficStayConsistentWithExchangeFlags) { RecreatePoolsUnderTraffic(false); }

}  // namespace
}  // namespace lyr
