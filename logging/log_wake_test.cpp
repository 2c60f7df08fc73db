// The log task reads its queue in passes and waits lazily in between: it is
// woken when enough records wait, and looks again after a short while
// otherwise. Nothing may be lost or counted twice on either path.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log_object.h"
#include "logging/log_system.h"
#include "logging/screen.h"
#include "testing/test_support.h"
#include "lyr.h"

namespace lyr {
namespace {

using test::ScopedTempDir;
using test::ScreenCapture;
using test::StopStandaloneLog;
using test::WaitUntil;

class LogWakeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(LogSysInit(), 1); }
    void TearDown() override {
        StopStandaloneLog();
        EXPECT_TRUE(LogSys().WaitStopped(10000));
    }

    ScopedTempDir dir;
    ScreenCapture screen;  // after dir: its sink goes before the directory
};

TEST_F(LogWakeTest, FewRecordsAndBurstsAreWrittenWithoutADrainInOrderAndCountedOnce) {
    std::vector<std::string> expected;
    auto post = [&](int n) {
        for (int i = 0; i < n; ++i) {
            std::string line = "line " + std::to_string(expected.size()) + "\n";
            LyrPrintf(1, 0, "%s", line.c_str());
            expected.push_back(line);
        }
    };
    // One record, then a few while the task waits lazily (below the mark
    // that wakes it), then bursts past the mark: each reaches the screen on
    // its own, without LogDrainForTest or a stop to push it.
    for (int n : {1, 5, 600, 1500}) {
        post(n);
        const uint32_t want = static_cast<uint32_t>(expected.size());
        ASSERT_TRUE(WaitUntil([want] { return LyrScrnLogNum() == want; }, 10000)) << n;
    }
    EXPECT_EQ(LogSys().msgIncome.load(), expected.size());
    EXPECT_EQ(LogSys().msgProcessed.load(), expected.size());
    EXPECT_EQ(LogSys().msgDropped.load(), 0u);
    EXPECT_EQ(screen.TakePieces(), expected);
    // A drain returns at once when everything is handled, and wakes a task
    // that waits lazily with records below the mark.
    EXPECT_TRUE(LogDrainForTest(10000));
    post(3);
    EXPECT_TRUE(LogDrainForTest(10000));
    EXPECT_EQ(LyrScrnLogNum(), expected.size());
}

}  // namespace
}  // namespace lyr
