// LyrAllocMem + LyrFreeMem against glibc malloc, jemalloc and mimalloc.
//
// Pairs: each thread takes a block and gives it back at once, over the
// platform's size mix. ProducerConsumer: each producer thread takes blocks
// and hands them over a ring to its own reader thread, which frees them, as
// a poster and a receiving task do with message records.
//
// jemalloc comes from a copy of Debian's static archive whose standard entry
// points are renamed (bench/alloc.cmake), so it is reached through
// mallocx/dallocx only; mimalloc is opened privately and reached through
// mi_malloc/mi_free. Neither replaces the process malloc, so "glibc" below
// is glibc's malloc.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "lyr.h"

extern "C" void* mallocx(size_t size, int flags);
extern "C" void dallocx(void* ptr, int flags);

namespace {

constexpr size_t kMixLen = 4096;

// Mostly 39..2048 bytes (message records with short contents, names, log
// texts), some larger records up to the largest message.
const std::vector<uint32_t>& SizeMix() {
    static const std::vector<uint32_t> mix = [] {
        std::mt19937 rng(20240611);
        std::vector<uint32_t> v(kMixLen);
        for (auto& s : v) {
            uint32_t r = rng() % 100;
            if (r < 70)
                s = 39 + rng() % (512 - 39 + 1);
            else if (r < 90)
                s = 513 + rng() % (2048 - 513 + 1);
            else if (r < 98)
                s = 2049 + rng() % (8192 - 2049 + 1);
            else
                s = 8193 + rng() % (33062 - 8193 + 1);
        }
        return v;
    }();
    return mix;
}

struct Lyr {
    static void* Alloc(size_t n) { return LyrAllocMem(static_cast<LyrU32>(n)); }
    static void Free(void* p) { LyrFreeMem(p); }
};
struct Glibc {
    static void* Alloc(size_t n) { return std::malloc(n); }
    static void Free(void* p) { std::free(p); }
};
struct Jemalloc {
    static void* Alloc(size_t n) { return mallocx(n, 0); }
    static void Free(void* p) { dallocx(p, 0); }
};
struct Mimalloc {
    using AllocFn = void* (*)(size_t);
    using FreeFn = void (*)(void*);
    static inline AllocFn alloc = nullptr;
    static inline FreeFn free = nullptr;
    static bool Load() {
        if (alloc != nullptr) return true;
        void* lib = dlopen(LYR_BENCH_MIMALLOC_LIB, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return false;
        alloc = reinterpret_cast<AllocFn>(dlsym(lib, "mi_malloc"));
        free = reinterpret_cast<FreeFn>(dlsym(lib, "mi_free"));
        return alloc != nullptr && free != nullptr;
    }
    static void* Alloc(size_t n) { return alloc(n); }
    static void Free(void* p) { free(p); }
};

template <class A>
bool Ready(benchmark::State& state) {
    if constexpr (std::is_same_v<A, Mimalloc>) {
        if (!Mimalloc::Load()) {
            state.SkipWithError("mimalloc could not be opened");
            return false;
        }
    }
    return true;
}

template <class A>
void BM_Pairs(benchmark::State& state) {
    if (!Ready<A>(state)) return;
    const std::vector<uint32_t>& mix = SizeMix();
    size_t i = static_cast<size_t>(state.thread_index()) * 997;
    for (auto _ : state) {
        void* p = A::Alloc(mix[i++ % kMixLen]);
        static_cast<char*>(p)[0] = 1;
        benchmark::DoNotOptimize(p);
        A::Free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

// Single producer, single consumer ring of block addresses.
class Ring {
public:
    // When full, waits until half the ring is free, so that the two sides
    // do not trade one cache line per block.
    void Push(void* p) {
        uint64_t t = tail_.load(std::memory_order_relaxed);
        if (t - headCache_ >= kSize) {
            for (;;) {
                headCache_ = head_.load(std::memory_order_acquire);
                if (t - headCache_ <= kSize / 2) break;
                __builtin_ia32_pause();
            }
        }
        slots_[t % kSize] = p;
        tail_.store(t + 1, std::memory_order_release);
    }
    void* Pop() {
        uint64_t h = head_.load(std::memory_order_relaxed);
        while (h == tailCache_) {
            tailCache_ = tail_.load(std::memory_order_acquire);
            if (h == tailCache_) __builtin_ia32_pause();
        }
        void* p = slots_[h % kSize];
        head_.store(h + 1, std::memory_order_release);
        return p;
    }

private:
    static constexpr uint64_t kSize = 1024;
    alignas(64) std::atomic<uint64_t> tail_{0};
    uint64_t headCache_ = 0;
    alignas(64) std::atomic<uint64_t> head_{0};
    uint64_t tailCache_ = 0;
    alignas(64) void* slots_[kSize] = {};
};

template <class A>
void BM_ProducerConsumer(benchmark::State& state) {
    if (!Ready<A>(state)) return;
    const std::vector<uint32_t>& mix = SizeMix();
    auto ring = std::make_unique<Ring>();
    std::thread reader([&ring] {
        for (;;) {
            void* p = ring->Pop();
            if (p == nullptr) return;
            A::Free(p);
        }
    });
    size_t i = static_cast<size_t>(state.thread_index()) * 997;
    for (auto _ : state) {
        void* p = A::Alloc(mix[i++ % kMixLen]);
        static_cast<char*>(p)[0] = 1;
        ring->Push(p);
    }
    ring->Push(nullptr);
    reader.join();
    state.SetItemsProcessed(state.iterations());
}

#define LYR_ALLOC_BENCH(fn, A) BENCHMARK_TEMPLATE(fn, A)->Name(#fn "/" #A)->Threads(1)->Threads(4)->UseRealTime()

LYR_ALLOC_BENCH(BM_Pairs, Lyr);
LYR_ALLOC_BENCH(BM_Pairs, Glibc);
LYR_ALLOC_BENCH(BM_Pairs, Jemalloc);
LYR_ALLOC_BENCH(BM_Pairs, Mimalloc);
LYR_ALLOC_BENCH(BM_ProducerConsumer, Lyr);
LYR_ALLOC_BENCH(BM_ProducerConsumer, Glibc);
LYR_ALLOC_BENCH(BM_ProducerConsumer, Jemalloc);
LYR_ALLOC_BENCH(BM_ProducerConsumer, Mimalloc);

}  // namespace

BENCHMARK_MAIN();
