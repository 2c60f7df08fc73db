/*
 * Runs the size-class pools and the two timer stacks through their public calls and checks each
 * outcome against counters and block headers. Expected payloads and tags come from a literal
 * table, and Snapshot gathers the counters of every class so that a refused call can be shown to
 * change nothing. The parameterised tests repeat the same steps for a class with a thread cache
 * and for one without. The pools are process-wide and some expectations are absolute counts, so
 * those hold only if the class has no other blocks when the test begins.
 */
#include "mem/mem_pools.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "lyr.h"

namespace lyr {
namespace {

// The classes and tags as operators and peers know them.
struct ClassRow {
    uint32_t payload;
    uint32_t tag;
};
// Indexed by class number. The values are spelled out instead of computed, so a change to the
// pools or to ClassIndexForTag shows as a mismatch.
constexpr ClassRow kClasses[kSizeClassCount] = {
    {64, 0x1ffd1ffd},      {128, 0x2ffd2ffd},     {256, 0x3ffd3ffd},    {512, 0x4ffd4ffd},    {1024, 0x5ffd5ffd},
    {2048, 0x6ffd6ffd},    {4096, 0x7ffd7ffd},    {8192, 0x8ffd8ffd},   {16384, 0x9ffd9ffd},  {32768, 0xaffdaffd},
    {65536, 0xbffdbffd},   {131072, 0xcffdcffd},  {262144, 0xdffddffd}, {524288, 0xeffdeffd}, {1048576, 0xfffdfffd},
    {2097152, 0x1ddf1ddf}, {4194304, 0x2ddf2ddf},
};

// Reads the tag in the block's own header, so it tells which class really served the block,
// independently of ClassIndexForSize.
int ClassOf(void* p) { return ClassIndexForTag(HeaderOf(p)->flag); }

// Both call counters and the figures of all classes, compared member by member including the
// arrays; one equality check therefore covers a stray change in any class.
struct Totals {
    uint32_t allocs, frees;
    int32_t free[kSizeClassCount], total[kSizeClassCount];
    bool operator==(const Totals&) const = default;
};
Totals Snapshot() {
    Totals t{AllocCallCount(), FreeCallCount(), {}, {}};
    for (int i = 0; i < kSizeClassCount; ++i) {
        // ClassFreeNum includes blocks resting in thread caches, so a block moving between a cache
        // and its stack leaves the snapshot equal.
        t.free[i] = ClassFreeNum(i);
        t.total[i] = ClassStack(i).TotalNum();
    }
    return t;
}

TEST(MemPools, EveryClassHasItsPayloadAndTag) {
    for (int i = 0; i < kSizeClassCount; ++i) {
        EXPECT_EQ(ClassStack(i).PayloadSize(), kClasses[i].payload) << i;
        EXPECT_EQ(ClassStack(i).Tag(), kClasses[i].tag) << i;
        EXPECT_EQ(ClassIndexForTag(kClasses[i].tag), i);
    }
    EXPECT_EQ(TimerStack().Tag(), 0xaeefaeefu);
    EXPECT_EQ(InstTimeStack().Tag(), 0xdeefdeefu);
    // Refused are the timer tags, unequal halves (0x1ffd with 0x2ffd), and halves just outside the
    // two series, such as 0x0ffd and 0x3ddf.
    for (uint32_t other : {0xaeefaeefu, 0xdeefdeefu, 0x0ffd0ffdu, 0x1ffd2ffdu, 0x3ddf3ddfu, 0u})
        EXPECT_EQ(ClassIndexForTag(other), -1) << std::hex << other;
}

TEST(MemPools, RequestGoesToSmallestClassThatFits) {
    struct Case {
        uint32_t size;
        int cls;
    };
    // The sizes sit on both sides of class borders. For 65, size - 1 is 64 with 25 leading zeros,
    // giving 32 - 25 - 6 = 1; 64 itself stays in class 0.
    const Case cases[] = {{0, 0},    {1, 0},       {64, 0},      {65, 1},      {2048, 5},
                          {2049, 6}, {131072, 11}, {131073, 12}, {4194304, 16}};
    for (const Case& c : cases) {
        auto* p = static_cast<unsigned char*>(LyrAllocMem(c.size));
        ASSERT_NE(p, nullptr) << c.size;
        EXPECT_EQ(ClassOf(p), c.cls) << c.size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << c.size;
        // Touches the last byte asked for. Without the guard, size 0 would wrap the unsigned index
        // to 0xffffffff.
        if (c.size > 0) p[c.size - 1] = 1;
        LyrFreeMem(p);
    }
}

TEST(MemPools, OversizeRequestReturnsNullAndCountsNothing) {
    Totals before = Snapshot();
    // One byte above kMaxAllocSize, then the largest 32-bit value.
    EXPECT_EQ(LyrAllocMem(4194305), nullptr);
    EXPECT_EQ(LyrAllocMem(0xffffffffu), nullptr);
    EXPECT_EQ(Snapshot(), before);
}

// One class served from the thread cache, one from its stack directly.
class MemPoolsPerClassTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(MemPoolsPerClassTest, FreedBlockComesBackFirstWithItsBytes) {
    const uint32_t size = GetParam();
    void* a = LyrAllocMem(size);
    void* b = LyrAllocMem(size);
    std::memset(a, 0xa1, size);
    std::memset(b, 0xb2, size);
    LyrFreeMem(a);
    LyrFreeMem(b);
    // b was freed last, so it is on top and comes back before a.
    EXPECT_EQ(LyrAllocMem(size), b);
    EXPECT_EQ(LyrAllocMem(size), a);
    // Resting must leave the payload alone: the pool keeps its links in the header, so the last
    // byte of a and the first of b still hold their fill.
    EXPECT_EQ(static_cast<unsigned char*>(a)[size - 1], 0xa1);
    EXPECT_EQ(static_cast<unsigned char*>(b)[0], 0xb2);
    // A block that has never been used is all zeros, also with dirty ones resting.
    LyrFreeMem(a);
    void* again = LyrAllocMem(size);
    // a has just been taken again and b is still held, so with nothing left resting this request
    // needs a new block.
    auto* fresh = static_cast<unsigned char*>(LyrAllocMem(size));
    ASSERT_EQ(again, a);
    for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(fresh[i], 0) << i;
    for (void* p : {again, b, static_cast<void*>(fresh)}) LyrFreeMem(p);
}

TEST_P(MemPoolsPerClassTest, SecondFreeIsCountedButIgnored) {
    const uint32_t size = GetParam();
    const int cls = ClassIndexForSize(size);
    void* p = LyrAllocMem(size);
    Totals before = Snapshot();
    LyrFreeMem(p);
    LyrFreeMem(p);
    Totals after = Snapshot();
    // PoolFree counts the call before it looks at inStack, so both frees count, while only the
    // first adds a resting block.
    EXPECT_EQ(after.frees - before.frees, 2u);
    EXPECT_EQ(after.free[cls] - before.free[cls], 1);
    // Handed out once only: the next request gets a new block.
    void* first = LyrAllocMem(size);
    void* second = LyrAllocMem(size);
    EXPECT_EQ(first, p);
    EXPECT_NE(second, p);
    LyrFreeMem(first);
    LyrFreeMem(second);
}

TEST_P(MemPoolsPerClassTest, OverwrittenTagOfRestingTopIsDroppedOnce) {
    const uint32_t size = GetParam();
    void* a = LyrAllocMem(size);
    void* b = LyrAllocMem(size);
    LyrFreeMem(a);
    LyrFreeMem(b);
    const int cls = ClassIndexForSize(size);
    const int32_t resting = ClassFreeNum(cls);
    // b is the top of the list, so the next request meets the damaged tag at once.
    HeaderOf(b)->flag = 0x12345678u;
    uint32_t allocs = AllocCallCount();
    // The request fails instead of moving on to a. It is not counted as an allocation, and the
    // resting count falls by the one dropped block.
    EXPECT_EQ(LyrAllocMem(size), nullptr);
    EXPECT_EQ(AllocCallCount(), allocs);
    EXPECT_EQ(ClassFreeNum(cls), resting - 1);
    EXPECT_EQ(LyrAllocMem(size), a);
    LyrFreeMem(a);
    std::free(HeaderOf(b));  // dropped by the pool
}

TEST_P(MemPoolsPerClassTest, OneAllocationAndFreeShowFreeOneTotalOne) {
    const int cls = ClassIndexForSize(GetParam());
    Totals before = Snapshot();
    LyrFreeMem(LyrAllocMem(GetParam()));
    Totals after = Snapshot();
    EXPECT_EQ(after.allocs - before.allocs, 1u);
    EXPECT_EQ(after.frees - before.frees, 1u);
    // Absolute values, unlike the differences above: the class must start with no blocks, or with
    // just one at rest.
    EXPECT_EQ(after.free[cls], 1);
    EXPECT_EQ(after.total[cls], 1);
}

// 100 bytes go to class 1, which is cached; 70000 bytes go to class 11, the first index not below
// kCachedClassCount.
INSTANTIATE_TEST_SUITE_P(MemSizes, MemPoolsPerClassTest, ::testing::Values(100u, 70000u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return info.param == 100u ? std::string("Cached") : std::string("Direct");
                         });

TEST(MemPools, NullFreeCountsNothing) {
    Totals before = Snapshot();
    LyrFreeMem(nullptr);
    EXPECT_EQ(Snapshot(), before);
}

TEST(MemPools, UnknownTagIsRefusedAndNotCounted) {
    void* p = LyrAllocMem(300);
    LyrBlockHeader* h = HeaderOf(p);
    const uint32_t tag = h->flag;
    Totals before = Snapshot();
    h->flag = 0x0badf00du;
    LyrFreeMem(p);
    EXPECT_EQ(Snapshot(), before);
    // The refused free must not mark the block as resting, or the free after the tag is restored
    // would be taken for a second one and ignored.
    EXPECT_EQ(h->inStack, 0u);
    h->flag = tag;
    LyrFreeMem(p);
    // 300 bytes belong to class 3 (512 B).
    EXPECT_EQ(Snapshot().free[3], before.free[3] + 1);
}

TEST(MemPools, TimerStackBlocksAreNotFreedByLyrFreeMem) {
    for (CLyrStack* s : {&TimerStack(), &InstTimeStack()}) {
        void* p = s->GetStack();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        Totals before = Snapshot();
        LyrFreeMem(p);
        EXPECT_EQ(Snapshot(), before);
        // The refused block must not have slipped onto its own stack either; its holder still has
        // to return it there.
        EXPECT_EQ(s->FreeNum(), 0);
        s->ReturnStack(p);
        EXPECT_EQ(s->FreeNum(), 1);
        EXPECT_EQ(s->GetStack(), p);
        s->ReturnStack(p);
    }
    EXPECT_EQ(TimerStack().PayloadSize(), kTimerNodePayload);
    EXPECT_EQ(InstTimeStack().PayloadSize(), kInstTimerNodePayload);
}

TEST(MemPools, WorksBeforeCreateAndAfterDestroy) {
    // Taken before start-up, given back after it: the fresh pools adopt it.
    void* early = LyrAllocMem(40);
    ASSERT_NE(early, nullptr);
    MemPoolsCreate();
    MemPoolsCreate();
    // early is still out, but blocks from before the creation are not part of the new total until
    // they are freed.
    EXPECT_EQ(ClassStack(0).TotalNum(), 0);
    LyrFreeMem(early);
    EXPECT_EQ(ClassFreeNum(0), 1);
    EXPECT_EQ(ClassStack(0).TotalNum(), 1);

    // 5000 bytes belong to class 7 (8 KB), which the counts below refer to.
    void* held = LyrAllocMem(5000);
    std::memset(held, 0x77, 5000);
    void* timer = TimerStack().GetStack();
    MemPoolsDestroy();
    MemPoolsDestroy();
    for (int i = 0; i < kSizeClassCount; ++i) {
        EXPECT_EQ(ClassFreeNum(i), 0) << i;
        EXPECT_EQ(ClassStack(i).TotalNum(), 0) << i;
    }
    // Still usable by its holder, and freed later without harm.
    EXPECT_EQ(static_cast<unsigned char*>(held)[4999], 0x77);
    LyrFreeMem(held);
    // The second free must not adopt the block again: free and total for class 7 both stay at 1.
    LyrFreeMem(held);
    TimerStack().ReturnStack(timer);
    EXPECT_EQ(ClassFreeNum(7), 1);
    EXPECT_EQ(ClassStack(7).TotalNum(), 1);
    EXPECT_EQ(TimerStack().TotalNum(), 1);
    void* after = LyrAllocMem(5000);
    // The adopted block is an ordinary resting block and serves the next request of its class.
    EXPECT_EQ(after, held);
    LyrFreeMem(after);
    // Leaves no resting blocks behind in the process-wide pools.
    MemPoolsDestroy();
}

TEST(MemPools, SetMemCheckReadsOnlyItsFirstArgument) {
    struct Case {
        LyrU32 a, b, c;
        int result;
    };
    // Any nonzero first argument gives 1, not the value itself; the last case shows that the other
    // two have no effect.
    for (const Case& c : {Case{0, 0, 0, 0}, Case{1, 0, 0, 1}, Case{0xffffffffu, 0, 0, 1}, Case{0, 7, 7, 0}})
        EXPECT_EQ(LyrSetMemCheck(c.a, c.b, c.c), c.result) << c.a << "," << c.b;
}

}  // namespace
}  // namespace lyr
