/*
 * Runs the locks under real threads and checks exclusion through plain counters that nothing but
 * the lock protects. An overlap shows as `inside` differing from 1, or as increments missing from
 * `count`. The barrier is also tried in a forked child, and misuse of Mutex is tested by death
 * tests where the holder is recorded.
 */
#include "os/sync.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace lyr {
namespace {

TEST(Mutex, KeepsOneHolderAtATime) {
    Mutex m;
    int inside = 0;
    int overlaps = 0;
    long count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                MutexLock hold(m);
                if (++inside != 1) ++overlaps;
                ++count;
                --inside;
            }
        });
    }
    // The joins order the threads' writes before the reads below, which take no lock.
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(count, 4 * 20000);
}

// The favoured task and two others take turns on one lock: never two
// inside at once, and nothing lost, whichever side holds it.
TEST(FavouredLock, KeepsOneHolderAtATimeAcrossBothSides) {
    FavouredLock l;
    int inside = 0;
    int overlaps = 0;
    long count = 0;
    constexpr int kFavoured = 200000;
    constexpr int kOthers = 300;  // each takes the process-wide barrier
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kFavoured; ++i) {
            FavouredLockHold hold(l, true);
            if (++inside != 1) ++overlaps;
            ++count;
            --inside;
        }
    });
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kOthers; ++i) {
                FavouredLockHold hold(l, false);
                if (++inside != 1) ++overlaps;
                ++count;
                --inside;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps, 0);
    // 200000 favoured rounds and 2 * 300 others give 200600.
    EXPECT_EQ(count, kFavoured + 2 * kOthers);
}

TEST(Mutex, TryLockFailsWhileHeldElsewhere) {
    Mutex m;
    m.Lock();
    // Starts as the opposite of the expected result, so the thread has to have written it.
    bool got = true;
    std::thread([&] { got = m.TryLock(); }).join();
    EXPECT_FALSE(got);
    m.Unlock();
    std::thread([&] {
        got = m.TryLock();
        // Unlocked by the thread that took it, as the holder check demands, and only if it was
        // taken.
        if (got) m.Unlock();
    }).join();
    EXPECT_TRUE(got);
}

TEST(ProcessBarrier, PassesWhereTheKernelHasItAlsoInAForkedChild) {
    if (!ProcessBarrierAvailable()) GTEST_SKIP() << "no membarrier here";
    EXPECT_TRUE(ProcessBarrier());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The exit status carries the child's result to the parent; _exit skips the exit handlers and
    // stream flushing inherited from the test process.
    if (pid == 0) _exit(ProcessBarrier() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

#if LYR_MUTEX_OWNER_CHECK
// Death tests fork; the threadsafe style re-runs the test in a fresh process.
class MutexDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Each thread has its own tag address as its identity, so the second thread differs from the
// recorded holder.
TEST_F(MutexDeathTest, UnlockByATaskThatDoesNotHoldItAborts) {
    EXPECT_DEATH(
        {
            Mutex m;
            m.Lock();
            std::thread([&]() NO_THREAD_SAFETY_ANALYSIS { m.Unlock(); }).join();
        },
        "unlocked a lock it does not hold");
}

// A free lock has a null holder, which matches no thread's tag, so even the thread that made the
// lock is refused.
TEST_F(MutexDeathTest, UnlockOfAFreeLockAborts) {
    EXPECT_DEATH(
        {
            Mutex m;
            [&]() NO_THREAD_SAFETY_ANALYSIS { m.Unlock(); }();
        },
        "unlocked a lock it does not hold");
}
#endif

}  // namespace
}  // namespace lyr
