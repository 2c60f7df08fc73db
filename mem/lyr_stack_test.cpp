#include "mem/lyr_stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <vector>

namespace lyr {
namespace {

constexpr uint32_t kTag = 0x1ffd1ffdu;

// A private stack, destroyed at the end of each case.
class MemStackTest : public ::testing::Test {
protected:
    void TearDown() override { stack_.DestroyStack(); }

    // Hands out `n` blocks and returns them in order, so the last is on top.
    std::vector<void*> Rest(int n) {
        std::vector<void*> blocks;
        for (int i = 0; i < n; ++i) blocks.push_back(stack_.GetStack());
        for (void* p : blocks) stack_.ReturnStack(p);
        return blocks;
    }

    CLyrStack stack_{kTag, 64};
};

TEST_F(MemStackTest, FreshBlocksAreZeroedAlignedAndTagged) {
    auto* p = static_cast<unsigned char*>(stack_.GetStack());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0) << i;
    LyrBlockHeader* h = HeaderOf(p);
    EXPECT_EQ(h->flag, kTag);
    EXPECT_EQ(h->inStack, 0u);
    EXPECT_EQ(h->above, nullptr);
    EXPECT_EQ(h->below, nullptr);
    EXPECT_EQ(stack_.FreeNum(), 0);
    EXPECT_EQ(stack_.TotalNum(), 1);
    stack_.ReturnStack(p);
}

// Blocks of the classes a thread cache holds start on a cache line, so a
// block never shares a line with a neighbour another thread may be using;
// larger ones keep malloc's alignment. Every payload byte is zero.
TEST(MemStackLines, SmallBlocksStartOnALineAndAllAreZeroed) {
    for (uint32_t payload : {64u, 128u, 65536u, 131072u}) {
        SCOPED_TRACE(payload);
        CLyrStack stack{kTag, payload};
        std::vector<unsigned char*> blocks;
        for (int i = 0; i < 3; ++i) blocks.push_back(static_cast<unsigned char*>(stack.GetStack()));
        for (unsigned char* p : blocks) {
            ASSERT_NE(p, nullptr);
            const uintptr_t header = reinterpret_cast<uintptr_t>(HeaderOf(p));
            EXPECT_EQ(header % (payload <= 65536 ? 64 : 16), 0u);
            EXPECT_TRUE(std::all_of(p, p + payload, [](unsigned char c) { return c == 0; }));
        }
        for (unsigned char* p : blocks) stack.ReturnStack(p);
        stack.DestroyStack();
    }
}

TEST_F(MemStackTest, ReusesLastReturnedFirstAndKeepsItsBytes) {
    std::vector<void*> blocks = Rest(3);
    std::memset(blocks[2], 0xab, 64);  // writes into a resting block's payload only
    EXPECT_EQ(stack_.FreeNum(), 3);
    EXPECT_EQ(stack_.GetStack(), blocks[2]);
    EXPECT_EQ(static_cast<unsigned char*>(blocks[2])[63], 0xab);
    EXPECT_EQ(stack_.GetStack(), blocks[1]);
    EXPECT_EQ(stack_.GetStack(), blocks[0]);
    EXPECT_EQ(stack_.FreeNum(), 0);
    EXPECT_EQ(stack_.TotalNum(), 3);
    for (void* p : blocks) stack_.ReturnStack(p);
}

TEST_F(MemStackTest, SecondReturnAndNullAreIgnored) {
    void* p = stack_.GetStack();
    stack_.ReturnStack(p);
    stack_.ReturnStack(p);
    stack_.ReturnStack(nullptr);
    EXPECT_EQ(stack_.FreeNum(), 1);
    EXPECT_EQ(stack_.GetStack(), p);
    void* q = stack_.GetStack();
    EXPECT_NE(q, p);
    stack_.ReturnStack(p);
    stack_.ReturnStack(q);
}

TEST_F(MemStackTest, BlockOfAnotherStackIsRefused) {
    CLyrStack other{0x2ffd2ffdu, 128};
    void* foreign = other.GetStack();
    stack_.ReturnStack(foreign);
    EXPECT_EQ(stack_.FreeNum(), 0);
    EXPECT_EQ(HeaderOf(foreign)->inStack, 0u);
    other.ReturnStack(foreign);
    EXPECT_EQ(other.FreeNum(), 1);
    other.DestroyStack();
}

// Tags overwritten while resting; bottom is index 0. The first GetStack
// drops the top and rebuilds from the bottom, the second returns `next`.
// A heap that fails from its `g_heapLeft`-th call on.
std::atomic<int> g_heapLeft{0};
void* FailingHeap(size_t size) { return g_heapLeft.fetch_sub(1) > 0 ? std::calloc(1, size) : nullptr; }

class MemStackHeapTest : public MemStackTest {
protected:
    void TearDown() override {
        SetBlockHeapForTest(nullptr);
        MemStackTest::TearDown();
    }
};

TEST_F(MemStackHeapTest, HeapFailureInGetStackChangesNothing) {
    void* kept = stack_.GetStack();
    g_heapLeft = 0;
    SetBlockHeapForTest(FailingHeap);
    EXPECT_EQ(stack_.GetStack(), nullptr);
    EXPECT_EQ(stack_.TotalNum(), 1);
    // A resting block is still handed out: the heap is not asked.
    stack_.ReturnStack(kept);
    EXPECT_EQ(stack_.GetStack(), kept);
    stack_.ReturnStack(kept);
}

TEST_F(MemStackHeapTest, HeapFailureWhilePrefillingDestroysTheStack) {
    g_heapLeft = 2;
    SetBlockHeapForTest(FailingHeap);
    EXPECT_EQ(stack_.CreateStack(3), 0);
    EXPECT_EQ(stack_.FreeNum(), 0);
    EXPECT_EQ(stack_.TotalNum(), 0);
    SetBlockHeapForTest(nullptr);
    EXPECT_EQ(stack_.CreateStack(3), 1);
    EXPECT_EQ(stack_.FreeNum(), 3);
}

struct RebuildCase {
    const char* name;
    std::vector<int> overwritten;
    int freeAfter;  // FreeNum after the failed GetStack
    int next;       // index of the block handed out next, -1 for a fresh one
};

void PrintTo(const RebuildCase& c, std::ostream* os) { *os << c.name; }

class MemStackRebuildTest : public MemStackTest, public ::testing::WithParamInterface<RebuildCase> {};

TEST_P(MemStackRebuildTest, DropsOverwrittenTopAndRecountsFromBottom) {
    const RebuildCase& c = GetParam();
    std::vector<void*> blocks = Rest(4);
    for (int i : c.overwritten) HeaderOf(blocks[i])->flag = 0xdeadbeefu;

    EXPECT_EQ(stack_.GetStack(), nullptr);
    EXPECT_EQ(stack_.FreeNum(), c.freeAfter);
    EXPECT_EQ(stack_.TotalNum(), 4);

    void* next = stack_.GetStack();
    if (c.next >= 0) {
        EXPECT_EQ(next, blocks[c.next]);
    } else {
        for (void* p : blocks) EXPECT_NE(next, p);
        EXPECT_EQ(stack_.TotalNum(), 5);
    }
    stack_.ReturnStack(next);
    // The blocks above the rebuilt top belong to nobody any more: the test
    // owns their memory.
    for (int i = c.freeAfter; i < 4; ++i) std::free(HeaderOf(blocks[i]));
}

INSTANTIATE_TEST_SUITE_P(MemRebuild, MemStackRebuildTest,
                         ::testing::Values(RebuildCase{"TopOnly", {3}, 3, 2}, RebuildCase{"TopAndMiddle", {3, 1}, 1, 0},
                                           RebuildCase{"TopAndBottom", {3, 0}, 0, -1}),
                         [](const ::testing::TestParamInfo<RebuildCase>& info) { return info.param.name; });

TEST_F(MemStackTest, CreateStackPrefillsZeroedBlocksAndFreesOldOnes) {
    std::vector<void*> old = Rest(2);
    std::memset(old[1], 0x5a, 64);
    ASSERT_EQ(stack_.CreateStack(3), 1);
    EXPECT_EQ(stack_.FreeNum(), 3);
    EXPECT_EQ(stack_.TotalNum(), 3);
    for (int i = 0; i < 3; ++i) {
        auto* p = static_cast<unsigned char*>(stack_.GetStack());
        ASSERT_NE(p, nullptr);
        for (int b = 0; b < 64; ++b) ASSERT_EQ(p[b], 0);
        stack_.ReturnStack(p);
    }
    EXPECT_EQ(stack_.TotalNum(), 3);
}

TEST_F(MemStackTest, DestroyKeepsHandedOutBlocksUsableAndAdoptsThemLater) {
    void* held = stack_.GetStack();
    Rest(2);
    stack_.DestroyStack();
    stack_.DestroyStack();
    EXPECT_EQ(stack_.FreeNum(), 0);
    EXPECT_EQ(stack_.TotalNum(), 0);

    std::memset(held, 0x11, 64);
    stack_.ReturnStack(held);
    stack_.ReturnStack(held);
    EXPECT_EQ(stack_.FreeNum(), 1);
    EXPECT_EQ(stack_.TotalNum(), 1);
    EXPECT_EQ(stack_.GetStack(), held);
    stack_.ReturnStack(held);
}

TEST_F(MemStackTest, RunsAreCutFromTheTopAndStopBeforeAnOverwrittenTag) {
    std::vector<void*> blocks = Rest(5);
    LyrRun run;
    uint32_t generation = 0;
    ASSERT_TRUE(stack_.TakeRun(3, &run, &generation));
    EXPECT_EQ(generation, stack_.Generation());
    EXPECT_EQ(run.count, 3u);
    EXPECT_EQ(run.top, HeaderOf(blocks[4]));
    EXPECT_EQ(run.bottom, HeaderOf(blocks[2]));
    EXPECT_EQ(run.bottom->below, nullptr);
    EXPECT_EQ(run.top->inStack, 1u);
    EXPECT_EQ(stack_.FreeNum(), 2);

    HeaderOf(blocks[1])->flag = 0;
    LyrRun none;
    EXPECT_FALSE(stack_.TakeRun(2, &none, &generation));
    HeaderOf(blocks[1])->flag = kTag;

    // Parked back whole, on top again: GetStack hands out the parked blocks
    // first, then the stack's own, before it goes to the heap.
    stack_.GiveRun(run, generation);
    EXPECT_EQ(run.count, 0u);
    EXPECT_EQ(stack_.FreeNum(), 5);
    for (int i = 4; i >= 0; --i) EXPECT_EQ(stack_.GetStack(), blocks[i]);
    EXPECT_EQ(stack_.TotalNum(), 5);
    for (void* p : blocks) stack_.ReturnStack(p);
}

// Parks `runs` runs of 3 blocks taken from the heap; returns them oldest
// first.
std::vector<void*> ParkRuns(CLyrStack& stack, int runs) {
    std::vector<void*> blocks;
    for (int i = 0; i < 3 * runs; ++i) blocks.push_back(stack.GetStack());
    for (int r = 0; r < runs; ++r) {
        LyrRun run;
        for (int i = 0; i < 3; ++i) {
            LyrBlockHeader* h = HeaderOf(blocks[3 * r + i]);
            h->inStack = 1;
            run.Push(h);
        }
        stack.GiveRun(run, stack.Generation());
    }
    return blocks;
}

TEST_F(MemStackTest, ParkedRunsAreCountedReusedAndFreedBeyondTheParkingSlots) {
    // More runs than the stack parks in place: the ring grows.
    constexpr int kRuns = 4 * CLyrStack::kInlineRuns + 8;
    std::vector<void*> blocks = ParkRuns(stack_, kRuns);
    EXPECT_EQ(stack_.FreeNum(), 3 * kRuns);
    // Last in, first out over every parked run.
    for (int i = 3 * kRuns; i-- > 0;) ASSERT_EQ(stack_.GetStack(), blocks[i]) << i;
    EXPECT_EQ(stack_.TotalNum(), 3 * kRuns);
    EXPECT_EQ(stack_.FreeNum(), 0);
    for (void* p : blocks) stack_.ReturnStack(p);
    // Half of them parked again for DestroyStack (TearDown) to free.
    LyrRun run;
    uint32_t generation = 0;
    ASSERT_TRUE(stack_.TakeRun(60, &run, &generation));
    stack_.GiveRun(run, generation);
}

TEST_F(MemStackTest, TakenRunsKeepTheLimitAndTheOrder) {
    constexpr int kRuns = 4 * CLyrStack::kInlineRuns + 8;
    std::vector<void*> blocks = ParkRuns(stack_, kRuns);
    // Taken two by two: a run larger than that is cut from its top, and the
    // blocks come newest first.
    std::vector<LyrRun> taken;
    size_t next = blocks.size();
    for (;;) {
        LyrRun run;
        uint32_t generation = 0;
        if (!stack_.TakeRun(2, &run, &generation)) break;
        ASSERT_LE(run.count, 2u);
        for (LyrBlockHeader* h = run.top; h != nullptr; h = h->below) {
            ASSERT_GT(next, 0u);
            ASSERT_EQ(PayloadOf(h), blocks[--next]);
        }
        ASSERT_EQ(stack_.FreeNum(), static_cast<int32_t>(next));
        taken.push_back(run);
    }
    EXPECT_EQ(next, 0u);
    EXPECT_EQ(stack_.FreeNum(), 0);
    for (LyrRun& run : taken) stack_.GiveRun(run, stack_.Generation());
    EXPECT_EQ(stack_.FreeNum(), 3 * kRuns);
}

TEST_F(MemStackTest, RunTakenBeforeADestroyGoesToTheHeapWhenGivenBack) {
    Rest(4);
    LyrRun run;
    uint32_t generation = 0;
    ASSERT_TRUE(stack_.TakeRun(4, &run, &generation));
    stack_.DestroyStack();
    stack_.GiveRun(run, generation);  // the leak check sees whether they were freed
    EXPECT_EQ(run.count, 0u);
    EXPECT_EQ(stack_.FreeNum(), 0);
    EXPECT_EQ(stack_.TotalNum(), 0);
    void* fresh = stack_.GetStack();
    EXPECT_EQ(stack_.TotalNum(), 1);
    stack_.ReturnStack(fresh);
}

}  // namespace
}  // namespace lyr
