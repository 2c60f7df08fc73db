/*
 * Checks the exported setters of log thresholds and trace sets against the fields they store to.
 * The fixture puts two application objects straight into the process-wide table, so the setters
 * find them by id although no task runs, and the tests read the fields back directly. The last
 * test uses the global values and ids without an application. Global values outlive a test, so a
 * test that changes them puts them back at its end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/platform_global.h"
#include "logging/log_object.h"
#include "lyr.h"

namespace lyr {
namespace {

class QuietInstance : public CInstance {
public:
    void InstanceEntry(CMessage* const) override {}
};

using SmallApp = CAppTemplate<QuietInstance, 1, 8>;

// Two applications in the table without their tasks: the setters only
// touch the thresholds and trace sets.
class AppSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Place(7, &seven);
        Place(512, &last);
    }
    // The table outlives the fixture, so its entries must be emptied before the two objects they
    // point to are destroyed.
    void TearDown() override {
        Place(7, nullptr);
        Place(512, nullptr);
    }
    // Ids count from 1 and the table from 0: id 7 goes to entry 6, and id 512 to entry 511, the
    // last one.
    static void Place(uint16_t id, CApp* app) {
        AtomicStore(PlatformGlobal().appTable[id - 1], app, std::memory_order_release);
    }

    SmallApp seven;
    SmallApp last;
};

TEST_F(AppSettingsTest, EachHalfChangesOnlyItsOwnValue) {
    LyrSetFileLogLevel(7, 5);
    EXPECT_EQ(seven.fileLogLevel, 5);
    EXPECT_EQ(seven.scrnLogLevel, 0);
    LyrSetScrnLogLevel(7, 9);
    EXPECT_EQ(seven.fileLogLevel, 5);
    EXPECT_EQ(seven.scrnLogLevel, 9);
    LyrSetLogLevel(512, 30, 40);
    EXPECT_EQ(last.fileLogLevel, 30);
    EXPECT_EQ(last.scrnLogLevel, 40);

    LyrSetFileTrcFlag(7, TRC_MSG);
    LyrSetScrnTrcFlag(7, TRC_TIMER);
    EXPECT_EQ(seven.fileTraceFlag, TRC_MSG);
    EXPECT_EQ(seven.scrnTraceFlag, TRC_TIMER);
    LyrSetScrnTrcFlag(7, TRC_STATE);
    EXPECT_EQ(seven.fileTraceFlag, TRC_MSG);

    // Neither the global values nor other applications move.
    EXPECT_EQ(LogSys().globFileLogLevel.load(), CLogSystem::kDefaultLevel);
    EXPECT_EQ(PlatformGlobal().globFileTrcFlag, 0);
    EXPECT_EQ(last.fileTraceFlag, 0);

    // Id 513 lies just past the table and id 8 is an empty entry. Both calls must leave the
    // neighbouring applications as they were.
    LyrSetLogLevel(513, 1, 1);
    LyrSetTrcFlag(513, 1, 1);
    LyrSetLogLevel(8, 1, 1);
    EXPECT_EQ(last.fileLogLevel, 30);
    EXPECT_EQ(seven.fileLogLevel, 5);
}

TEST_F(AppSettingsTest, TraceAllReachesEveryApplicationAndTheGlobalPair) {
    LyrTrcAllOn();
    for (SmallApp* app : {&seven, &last}) {
        EXPECT_EQ(app->fileTraceFlag, 7);
        EXPECT_EQ(app->scrnTraceFlag, 7);
    }
    EXPECT_EQ(PlatformGlobal().globFileTrcFlag, 7);
    EXPECT_EQ(PlatformGlobal().globScrnTrcFlag, 7);
    LyrTrcAllOff();
    EXPECT_EQ(seven.fileTraceFlag | seven.scrnTraceFlag | last.fileTraceFlag | last.scrnTraceFlag, 0);
    EXPECT_EQ(PlatformGlobal().globFileTrcFlag | PlatformGlobal().globScrnTrcFlag, 0);
}

// Two tasks setting the two halves of one application's trace set at once:
// neither setter may write back a stale copy of the other half.
TEST_F(AppSettingsTest, ConcurrentHalvesKeepTheirOwnValues) {
    // The last value the file setter stores is 2999999 & 7, which is 7, and the final check
    // expects just that.
    constexpr int kRounds = 3000000;
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::thread fileSetter([&] {
        started.store(true);
        for (int i = 0; i < kRounds; ++i) LyrSetFileTrcFlag(7, static_cast<uint16_t>(i & 7));
        done.store(true);
    });
    while (!started.load()) std::this_thread::yield();
    int lost = 0;
    // The loop normally ends when the file setter is done. The bound of 150 million rounds, which
    // still fits an int, only keeps it from running for ever.
    for (int i = 0; !done.load() && i < 50 * kRounds; ++i) {
        // Gives 1, 3, 5 or 7, so the value is never the 0 the field starts with, and it changes
        // every second round. A stale write-back by the other thread would show up as a mismatch
        // in the load below.
        const auto flags = static_cast<uint16_t>((i & 6) | 1);
        LyrSetScrnTrcFlag(7, flags);
        if (AtomicLoad(seven.scrnTraceFlag, std::memory_order_relaxed) != flags) ++lost;
    }
    fileSetter.join();
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(seven.fileTraceFlag, (kRounds - 1) & 7);
}

TEST(GlobalSettings, GlobalSwitchesAndMissingApplications) {
    LyrSetTrcFlag(0, TRC_MSG, TRC_STATE | TRC_TIMER);
    EXPECT_EQ(PlatformGlobal().globFileTrcFlag, TRC_MSG);
    EXPECT_EQ(PlatformGlobal().globScrnTrcFlag, TRC_STATE | TRC_TIMER);
    LyrSetFileLogLevel(0, 3);
    LyrSetScrnLogLevel(0, 4);
    // Covers both ends of the valid range, here without applications, and two ids beyond it. None
    // of them may fall through to the global values set above.
    for (uint16_t id : {uint16_t{1}, uint16_t{512}, uint16_t{513}, uint16_t{0xffff}}) {
        LyrSetLogLevel(id, 9, 9);
        LyrSetTrcFlag(id, 1, 1);
    }
    EXPECT_EQ(LogSys().globFileLogLevel.load(), 3);
    EXPECT_EQ(LogSys().globScrnLogLevel.load(), 4);
    EXPECT_EQ(PlatformGlobal().globFileTrcFlag, TRC_MSG);
    LyrTrcAllOn();
    EXPECT_EQ(PlatformGlobal().globFileTrcFlag, 7);
    EXPECT_EQ(PlatformGlobal().globScrnTrcFlag, 7);
    LyrTrcAllOff();
    EXPECT_EQ(PlatformGlobal().globFileTrcFlag | PlatformGlobal().globScrnTrcFlag, 0);
    // Restores the default thresholds, which EachHalfChangesOnlyItsOwnValue expects to find.
    LyrSetLogLevel(0, CLogSystem::kDefaultLevel, CLogSystem::kDefaultLevel);
}

}  // namespace
}  // namespace lyr
