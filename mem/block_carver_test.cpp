/*
 * Checks that carved blocks keep their bytes and that their slabs return to the pool at the right
 * moment. Each slab is itself a 16 KB pool block, so most tests note SlabsOut at the start and
 * compare later counts with it. Blocks are filled with a pattern, freed through LyrFreeMem in
 * various orders and threads, and the count must come back once the carver has also left its slab.
 */
#include "mem/block_carver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "lyr.h"
#include "mem/mem_pools.h"

namespace lyr {
namespace {

constexpr int kSlabClass = 8;  // 16 KB

// Slabs of the 16 KB class handed out and not yet back.
int32_t SlabsOut() { return ClassStack(kSlabClass).TotalNum() - ClassFreeNum(kSlabClass); }

struct Carved {
    uint8_t* p;
    uint32_t size;
};

// Sizes run through 1 to 2048 and wrap: index 55 gives 2036, index 56 gives 25. Neighbouring
// blocks get different fill bytes, so an overlap shows up when the pattern is read back. A failed
// Take ends the loop early, which is why callers check the number of blocks.
std::vector<Carved> CarveMixed(BlockCarver& carver, int count) {
    std::vector<Carved> out;
    for (int i = 0; i < count; ++i) {
        const uint32_t size = 1 + static_cast<uint32_t>(i * 37) % BlockCarver::kMaxCarved;
        auto* p = static_cast<uint8_t*>(carver.Take(size));
        if (p == nullptr) break;
        std::memset(p, i & 0xff, size);
        out.push_back({p, size});
    }
    return out;
}

TEST(BlockCarver, BlocksAreAlignedApartAndTheSlabReturnsWithTheLastFree) {
    const int32_t before = SlabsOut();
    BlockCarver carver;
    std::vector<Carved> blocks = CarveMixed(carver, 400);
    ASSERT_EQ(blocks.size(), 400u);
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[i].p) % 16, 0u);
        for (uint32_t k = 0; k < blocks[i].size; ++k) ASSERT_EQ(blocks[i].p[k], i & 0xff) << "block " << i;
    }
    const int32_t slabs = SlabsOut() - before;
    EXPECT_GT(slabs, 1);
    // Freed in another order than carved, half of them by another thread.
    std::thread other([&] {
        for (size_t i = 1; i < blocks.size(); i += 2) LyrFreeMem(blocks[i].p);
    });
    for (size_t i = 0; i < blocks.size(); i += 2) LyrFreeMem(blocks[i].p);
    other.join();
    // The carver still holds its last slab.
    EXPECT_EQ(SlabsOut() - before, 1);
    // Release marks the lines that begin no block; with every block already freed, that fills the
    // last word and returns the slab.
    carver.Release();
    EXPECT_EQ(SlabsOut(), before);
}

TEST(BlockCarver, ReleasedSlabWaitsForItsBlocks) {
    const int32_t before = SlabsOut();
    BlockCarver carver;
    void* a = carver.Take(100);
    void* b = carver.Take(100);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    carver.Release();
    EXPECT_EQ(SlabsOut() - before, 1);
    LyrFreeMem(a);
    EXPECT_EQ(SlabsOut() - before, 1);
    LyrFreeMem(b);
    EXPECT_EQ(SlabsOut(), before);
}

TEST(BlockCarver, SecondFreesAreIgnoredAlsoWhenTheyRace) {
    const int32_t before = SlabsOut();
    BlockCarver carver;
    std::vector<Carved> blocks = CarveMixed(carver, 600);
    ASSERT_EQ(blocks.size(), 600u);
    const size_t half = blocks.size() / 2;
    std::atomic<int> go{0};
    auto freeFirstHalf = [&] {
        // Both threads spin until go is set, so that their frees of the same blocks overlap as
        // much as possible.
        while (go.load() == 0) {
        }
        for (size_t i = 0; i < half; ++i) LyrFreeMem(blocks[i].p);
    };
    std::thread a(freeFirstHalf), b(freeFirstHalf);
    go.store(1);
    a.join();
    b.join();
    for (size_t i = 0; i < half; ++i) LyrFreeMem(blocks[i].p);
    // Counted once each, the frees have left the slabs of the second half
    // in use and their bytes untouched.
    for (size_t i = half; i < blocks.size(); ++i)
        for (uint32_t k = 0; k < blocks[i].size; ++k) ASSERT_EQ(blocks[i].p[k], i & 0xff) << "block " << i;
    EXPECT_GT(SlabsOut() - before, 0);
    for (size_t i = half; i < blocks.size(); ++i) LyrFreeMem(blocks[i].p);
    carver.Release();
    EXPECT_EQ(SlabsOut(), before);
}

// A task's carver ends with the task (thread_local): its records stay
// valid, and the slab goes back with the last of them.
TEST(BlockCarver, ACarverEndingWithItsTaskLeavesItsRecordsValid) {
    const int32_t before = SlabsOut();
    std::vector<Carved> blocks;
    std::thread([&] {
        // The destructor calls Release at thread exit, before join returns; nothing else in this
        // test makes the carver leave its slab.
        thread_local BlockCarver carver;
        blocks = CarveMixed(carver, 50);
    }).join();
    ASSERT_EQ(blocks.size(), 50u);
    EXPECT_GT(SlabsOut() - before, 0);
    for (size_t i = 0; i < blocks.size(); ++i) {
        for (uint32_t k = 0; k < blocks[i].size; ++k) ASSERT_EQ(blocks[i].p[k], i & 0xff) << "block " << i;
        LyrFreeMem(blocks[i].p);
    }
    EXPECT_EQ(SlabsOut(), before);
}

TEST(BlockCarver, LargeRequestsAreLeftToThePools) {
    BlockCarver carver;
    // The size is checked before a slab is started, and the limit itself is still carved.
    EXPECT_EQ(carver.Take(BlockCarver::kMaxCarved + 1), nullptr);
    void* p = carver.Take(BlockCarver::kMaxCarved);
    EXPECT_NE(p, nullptr);
    LyrFreeMem(p);
    carver.Release();
}

}  // namespace
}  // namespace lyr
