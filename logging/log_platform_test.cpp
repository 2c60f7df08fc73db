// The log system inside the whole platform: LyrInit starts it, LyrQuit
// writes what was queued, ends the log task and lets the next LyrInit start
// it again.
#include <string>

#include <gtest/gtest.h>

#include "logging/log_object.h"
#include "logging/log_testutil.h"
#include "lyr.h"

namespace lyr {
namespace {

TEST(LogWithPlatform, QuitWritesEverythingAndInitStartsAgain) {
    test::ScopedTempDir dir;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(LyrInit(0, 0, nullptr, 16, 16), 1);
        EXPECT_TRUE(LogSys().Running());
        ASSERT_EQ(LyrOpenLogFile("platform.log", 64, 2), 1);
        for (int i = 0; i < 200; ++i) LyrLog(1, "run %d line %d\n", run, i);
        LyrQuit();
        EXPECT_FALSE(LogSys().Running());
        std::string file = test::ReadWholeFile("log/platform.log");
        for (int i = 0; i < 200; ++i)
            ASSERT_NE(file.find("]: run " + std::to_string(run) + " line " + std::to_string(i) + "\n"),
                      std::string::npos)
                << i;
        LyrLog(1, "after quit\n");
        EXPECT_EQ(LyrOpenLogFile("late.log", 1, 1), 0);
    }
    EXPECT_EQ(test::ReadWholeFile("log/platform.log").find("after quit"), std::string::npos);
}

}  // namespace
}  // namespace lyr
