/*
 * Tests the semaphore through its exported functions only: limits of the count, refused arguments,
 * timed waits, mutual exclusion and deletion. Real threads give, take and wait, so the upper time
 * bounds are generous to allow for a busy machine, while the lower bound of a timed wait is exact.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lyr.h"
#include "testing/test_support.h"

namespace {

using lyr::test::NowMs;
using lyr::test::WaitUntil;

TEST(Semaphore, BinaryStartsFreeAndGivingItFreeFails) {
    LyrSemHandle s = nullptr;
    ASSERT_EQ(LyrSemBCreate(&s), 1);
    EXPECT_EQ(LyrSemGive(s), 0) << "a free binary semaphore is at its maximum";
    EXPECT_EQ(LyrSemTake(s), 1);
    int64_t start = NowMs();
    EXPECT_EQ(LyrSemTakeByTime(s, 0), 0);
    EXPECT_LT(NowMs() - start, 1000) << "a take with 0 ms must not wait";
    EXPECT_EQ(LyrSemGive(s), 1);
    EXPECT_EQ(LyrSemGive(s), 0);
    EXPECT_EQ(LyrSemDelete(s), 1);
}

// From 1 of 3, two gives reach the maximum and the third fails. Three takes then empty it and the
// fourth fails, so the refused give added nothing.
TEST(Semaphore, CountingKeepsItsMaximum) {
    LyrSemHandle s = nullptr;
    ASSERT_EQ(LyrSemCCreate(&s, 1, 3), 1);
    EXPECT_EQ(LyrSemGive(s), 1);
    EXPECT_EQ(LyrSemGive(s), 1);
    EXPECT_EQ(LyrSemGive(s), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(LyrSemTakeByTime(s, 0), 1);
    EXPECT_EQ(LyrSemTakeByTime(s, 0), 0);
    EXPECT_EQ(LyrSemDelete(s), 1);
}

TEST(Semaphore, BadArgumentsAreRefused) {
    // Starts as a non-null dummy, so the null check below shows that a failed create overwrites
    // it.
    LyrSemHandle s = reinterpret_cast<LyrSemHandle>(1);
    EXPECT_EQ(LyrSemBCreate(nullptr), 0);
    EXPECT_EQ(LyrSemCCreate(nullptr, 0, 1), 0);
    EXPECT_EQ(LyrSemCCreate(&s, 2, 1), 0);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(LyrSemCCreate(&s, 0, 0), 0);
    EXPECT_EQ(LyrSemTake(nullptr), 0);
    EXPECT_EQ(LyrSemTakeByTime(nullptr, 10), 0);
    EXPECT_EQ(LyrSemGive(nullptr), 0);
    EXPECT_EQ(LyrSemDelete(nullptr), 0);
}

TEST(Semaphore, TimedTakeWaitsAtLeastItsTimeAndGetsAGiveFromAnotherTask) {
    LyrSemHandle s = nullptr;
    ASSERT_EQ(LyrSemCCreate(&s, 0, 1), 1);
    int64_t start = NowMs();
    EXPECT_EQ(LyrSemTakeByTime(s, 100), 0);
    int64_t waited = NowMs() - start;
    EXPECT_GE(waited, 100);
    EXPECT_LT(waited, 3000);

    std::thread giver([&] {
        LyrTaskDelay(20);
        EXPECT_EQ(LyrSemGive(s), 1);
    });
    start = NowMs();
    EXPECT_EQ(LyrSemTakeByTime(s, 10000), 1);
    // Well under the 10000 ms limit, so the give ended the wait and not the time-out.
    EXPECT_LT(NowMs() - start, 5000);
    giver.join();
    EXPECT_EQ(LyrSemDelete(s), 1);
}

TEST(Semaphore, BinarySemaphoreExcludesConcurrentHolders) {
    LyrSemHandle s = nullptr;
    ASSERT_EQ(LyrSemBCreate(&s), 1);
    // Plain variables guarded by the semaphore alone: a second holder would show as inside being
    // 2, or as a total short of 4 * 20000 = 80000.
    int inside = 0;
    long total = 0;
    std::vector<std::thread> tasks;
    for (int t = 0; t < 4; ++t) {
        tasks.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                ASSERT_EQ(LyrSemTake(s), 1);
                EXPECT_EQ(++inside, 1);
                ++total;
                --inside;
                ASSERT_EQ(LyrSemGive(s), 1);
            }
        });
    }
    for (auto& t : tasks) t.join();
    EXPECT_EQ(total, 80000);
    EXPECT_EQ(LyrSemDelete(s), 1);
}

TEST(Semaphore, DeletingWakesWaitersAndLaterCallsAreRefused) {
    LyrSemHandle s = nullptr;
    ASSERT_EQ(LyrSemCCreate(&s, 0, 1), 1);
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&, i] {
            // One waiter without a limit and one with 60 s, so that deletion is shown to end both
            // kinds of wait.
            int rc = i == 0 ? LyrSemTake(s) : LyrSemTakeByTime(s, 60000);
            if (rc == 0) ++failed;
            ++done;
        });
    }
    // For 30 ms neither may return, as the count is 0 and nobody gives.
    int64_t start = NowMs();
    while (NowMs() - start < 30) ASSERT_EQ(done.load(), 0);
    EXPECT_EQ(LyrSemDelete(s), 1);
    ASSERT_TRUE(WaitUntil([&] { return done.load() == 2; }));
    for (auto& t : waiters) t.join();
    EXPECT_EQ(failed.load(), 2);
    EXPECT_EQ(LyrSemDelete(s), 0);
    EXPECT_EQ(LyrSemGive(s), 0);
    EXPECT_EQ(LyrSemTakeByTime(s, 0), 0);
    // The deleted semaphore's object may come back; the old handle stays dead.
    LyrSemHandle again = nullptr;
    ASSERT_EQ(LyrSemBCreate(&again), 1);
    EXPECT_EQ(LyrSemTakeByTime(s, 0), 0);
    // Succeeds only if the take through the old handle just before left the new semaphore's single
    // count alone.
    EXPECT_EQ(LyrSemTakeByTime(again, 0), 1);
    EXPECT_EQ(LyrSemDelete(again), 1);
}

}  // namespace
