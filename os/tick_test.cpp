/*
 * Checks the 32-bit tick, its 64-bit extension with and without the tick lock, and the real clocks
 * behind them. The fixture tests put a hand-advanced counter in place of the tick source, so that
 * a wrap and exact totals can be expected; the plain tests compare against the system clocks. The
 * 64-bit count and the lock are shared by the whole process, so the fixture resets the count
 * before each test and removes both afterwards.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lyr.h"
#include "os/os_internal.h"

namespace {

// Atomic because the reader threads advance it while others read it through FakeTick.
std::atomic<uint32_t> g_fakeTick{0};
uint32_t FakeTick() { return g_fakeTick.load(); }

class TickTest : public ::testing::Test {
protected:
    void SetUp() override {
        lyr::SetTickSource(FakeTick);
        lyr::TickStateResetForTest();
    }
    void TearDown() override {
        lyr::SetTickSource(nullptr);
        lyr::TickLockDelete();
        lyr::TickStateResetForTest();
    }
};

TEST_F(TickTest, SixtyFourBitTickStartsAtTheTickAndCountsAcrossTheWrap) {
    for (bool locked : {false, true}) {
        SCOPED_TRACE(locked);
        lyr::TickStateResetForTest();
        if (locked) lyr::TickLockCreate();
        auto read = [&] { return locked ? LyrTickGet64() : _LyrTickGet64(); };
        g_fakeTick = 0xFFFFFFF0u;
        EXPECT_EQ(LyrTickGet(), 0xFFFFFFF0u);
        EXPECT_EQ(read(), 0xFFFFFFF0ull) << "first reading, high word 0";
        g_fakeTick = 0x10;
        // The tick went from 0xFFFFFFF0 to 0x10. Their unsigned difference is 0x20, so the count
        // passes 2^32 and reaches 0x100000010 instead of falling back.
        EXPECT_EQ(read(), 0xFFFFFFF0ull + 0x20);
        g_fakeTick = 0x30;
        EXPECT_EQ(read(), 0xFFFFFFF0ull + 0x40);
        EXPECT_EQ(read(), 0xFFFFFFF0ull + 0x40) << "no time, no advance";
    }
}

TEST_F(TickTest, LockedReadersFromManyTasksSeeTheCountAdvanceByEveryStep) {
    lyr::TickLockCreate();
    lyr::TickLockCreate();  // a second create keeps the first lock
    g_fakeTick = 1000;
    ASSERT_EQ(LyrTickGet64(), 1000u);
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([] {
            uint64_t last = 0;
            for (int i = 0; i < 20000; ++i) {
                g_fakeTick.fetch_add(1);
                uint64_t v = LyrTickGet64();
                // Other threads advance the tick at the same time, so a single reading has only a
                // lower bound here; the exact sum is checked after the join.
                ASSERT_GE(v, last);
                last = v;
            }
        });
    }
    for (auto& r : readers) r.join();
    // Four threads with 20000 steps each give 80000 on top of the first reading.
    EXPECT_EQ(LyrTickGet64(), 1000u + 80000u);
    lyr::TickLockDelete();
    lyr::TickLockDelete();
    EXPECT_EQ(LyrTickGet64(), 1000u + 80000u) << "without a lock it reads unlocked";
}

TEST(Tick, RealTickFollowsTheBootClockAndTheRateIsAThousand) {
    EXPECT_EQ(LyrClkRateGet(), 1000u);
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    auto boot = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
    uint32_t tick = LyrTickGet();
    // The subtraction is unsigned, so a tick behind the boot clock would turn into a huge number
    // and fail too.
    EXPECT_LT(tick - boot, 1000u);
    LyrTaskDelay(20);
    EXPECT_GE(LyrTickGet() - tick, 20u);
}

TEST(Tick, CoarseMillisecondsAndMonotonicNanosecondsCountTheirUnits) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    auto mono = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
    uint32_t start = lyr::CoarseTickMs();
    int64_t startNs = lyr::MonotonicNs();
    EXPECT_LT(start - mono, 1000u);
    LyrTaskDelay(50);
    uint32_t took = lyr::CoarseTickMs() - start;
    int64_t tookNs = lyr::MonotonicNs() - startNs;
    // The coarse clock may lag the precise one by up to one scheduler tick.
    EXPECT_GE(took, 40u);
    EXPECT_LT(took, 5000u);
    EXPECT_GE(tookNs, 50 * 1000 * 1000);
    EXPECT_LT(tookNs, int64_t{5000} * 1000 * 1000);
}

}  // namespace
