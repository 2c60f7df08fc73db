/*
 * Drives the log system through its entry points and checks what reaches the screen, the log files
 * and the counters. Posts come from the test's own threads while the log task writes them later,
 * so a test drains the queue, or waits for the task to end, before it reads either output. Tests
 * on the fixture find the log system already started; the others start it themselves or need no
 * log task. The counters read through LogSys() outlive a single test and begin again with a new
 * start, so many checks can expect absolute numbers.
 */
#include "logging/log_system.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log_object.h"
#include "logging/log_testutil.h"
#include "logging/screen.h"
#include "lyr.h"

namespace lyr {
namespace {

using test::ReadWholeFile;
using test::ScopedTempDir;
using test::ScreenCapture;
using test::StopStandaloneLog;
using test::WaitUntil;

class LogSystemTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(LogSysInit(), 1); }
    // Runs before the members are destroyed, so the log task has ended by the time the screen sink
    // and the directory go away.
    void TearDown() override {
        StopStandaloneLog();
        EXPECT_TRUE(LogSys().WaitStopped(10000));
    }
    // Drains first, because a record just posted may still be queued. Taking the pieces also
    // removes them, so each call returns only what was shown since the last one. The drain is
    // checked with EXPECT because ASSERT cannot be used in a function that returns a value.
    std::vector<std::string> Screen() {
        EXPECT_TRUE(LogDrainForTest(10000));
        return screen.TakePieces();
    }

    ScopedTempDir dir;
    ScreenCapture screen;  // after dir: its sink goes before the directory
};

using Lines = std::vector<std::string>;

TEST_F(LogSystemTest, LevelThresholdsDecideEachOutput) {
    struct Case {
        uint8_t scrnLevel, fileLevel, level;
        bool toScreen, toFile;
    } cases[] = {
        {20, 20, 21, false, false}, {20, 20, 20, true, true}, {20, 20, 0, true, true},    {0, 20, 1, false, true},
        {0, 20, 0, true, true},     {0, 0, 0, true, true},    {5, 255, 200, false, true}, {255, 3, 255, true, false},
    };
    // A row compares its level with each threshold on its own: {0, 20, 1} fails 1 <= 0 for the
    // screen and passes 1 <= 20 for the file.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "scrn " << int(c.scrnLevel) << " file " << int(c.fileLevel) << " level "
                                        << int(c.level));
        // The file threshold comes before the screen threshold here, the reverse of their order in
        // Case.
        LyrSetLogLevel(0, c.fileLevel, c.scrnLevel);
        // The counters run on from row to row, so only the differences are checked. The file
        // counter rises although no log file is open.
        LyrU32 scrn0 = LyrScrnLogNum(), file0 = LyrFileLogNum();
        LyrLog(c.level, "level %d\n", c.level);
        EXPECT_EQ(Screen(), c.toScreen ? Lines{"level " + std::to_string(c.level) + "\n"} : Lines{});
        EXPECT_EQ(LyrScrnLogNum() - scrn0, c.toScreen ? 1u : 0u);
        EXPECT_EQ(LyrFileLogNum() - file0, c.toFile ? 1u : 0u);
    }
    // The thresholds do not touch the forced replies.
    LyrSetLogLevel(0, 0, 0);
    LyrPrintf(1, 0, "reply\n");
    EXPECT_EQ(Screen(), Lines{"reply\n"});
}

TEST_F(LogSystemTest, FormattedLengthLimitsAndFailures) {
    using Entry = void (*)(const char* format, const char* arg);
    const struct {
        const char* name;
        Entry call;
    } entries[] = {
        {"LyrLog()", [](const char* f, const char* a) { LyrLog(1, f, a); }},
        {"LyrPrintf()", [](const char* f, const char* a) { LyrPrintf(1, 0, f, a); }},
        {"LyrTrcPrintf()", [](const char* f, const char* a) { LyrTrcPrintf(1, 0, f, a); }},
        {"LyrDumpPrintf()", [](const char* f, const char* a) { LyrDumpPrintf(1, 0, f, a); }},
    };
    // With its NUL this text exactly fills the 6000-byte buffer: 5999 + 1. One more character is
    // already too long.
    const std::string longest(MAX_LOG_MSG_LEN - 1, 'a');
    const std::string tooLong(MAX_LOG_MSG_LEN, 'a');
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        testing::internal::CaptureStdout();
        e.call("%s", longest.c_str());
        e.call("%s", tooLong.c_str());
        e.call("%s", "");
        std::string out = testing::internal::GetCapturedStdout();
        // The accepted text prints nothing on standard output, so the capture holds just the two
        // complaints, in call order.
        EXPECT_EQ(out, std::string("Lyr: msg's length is over MAX_LOG_MSG_LEN in ") + e.name + ".\n" +
                           "Lyr: _vsnprintf() failed in " + e.name + ".\n");
        EXPECT_EQ(Screen(), Lines{longest});
    }
}

TEST_F(LogSystemTest, BothOutputsOffFormatsNothing) {
    testing::internal::CaptureStdout();
    // An empty result would print the _vsnprintf() complaint if it were formatted, so silence
    // shows that the call returned before formatting.
    LyrPrintf(0, 0, "%s", "");
    LyrTrcPrintf(0, 0, "%s", "");
    LyrDumpPrintf(0, 0, "%s", "");
    LyrLog(21, "%s", "");
    LyrMsgTrace(0, 0, "text", 4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // No drain is needed: msgIncome rises when a record is queued, not when it is written.
    EXPECT_EQ(LogSys().msgIncome.load(), 0u);
}

TEST_F(LogSystemTest, ScreenSwitchHidesOnlyNormalRecords) {
    LyrStopScrnLog();
    LyrPrintf(1, 0, "forced\n");
    LyrTrcPrintf(1, 0, "trace\n");
    LyrLogShow();
    Lines shown = Screen();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], "forced\n");
    EXPECT_EQ(shown[1].rfind("logFileOpen=0, scrnLogEnable=0, ", 0), 0u) << shown[1];
    // The three are the forced text, the hidden trace and the LyrLogShow line: a record kept off
    // the screen by the switch is still counted.
    EXPECT_EQ(LyrScrnLogNum(), 3u);
    LyrResumeScrnLog();
    LyrTrcPrintf(1, 0, "trace\n");
    EXPECT_EQ(Screen(), Lines{"trace\n"});
}

TEST_F(LogSystemTest, MsgTraceQueuesBytesUnchangedAndRefusesEmpty) {
    // Five bytes of the text are taken, giving "abc%s"; the percent sign is not read as a
    // conversion.
    LyrMsgTrace(1, 0, "abc%sdef", 5);
    LyrMsgTrace(1, 0, "stop?", 0);
    LyrMsgTrace(1, 0, nullptr, 5);
    LyrMsgTrace(1, 0, "still running\n", 14);
    EXPECT_EQ(Screen(), (Lines{"abc%s", "still running\n"}));
    // A length of 0 is refused and does not act as a stop, so the post after it still came
    // through.
    EXPECT_TRUE(LogSys().Running());
}

TEST_F(LogSystemTest, LogShowLine) {
    LyrSetLogLevel(0, 7, 9);
    LyrPrintf(0, 1, "to file\n");
    // Without this drain msgProcessed and fileLogNum could still read 0 when the line is built.
    ASSERT_TRUE(LogDrainForTest(10000));
    LyrLogShow();
    // The line is formatted before its own record is queued, so msgIncome is 1 and scrnLogNum is
    // 0.
    EXPECT_EQ(Screen(), Lines{"logFileOpen=0, scrnLogEnable=1, longMsgTrcEnable=0, globScrnLogLevel=9, "
                              "globFileLogLevel=7, msgIncome=1, msgProcessed=1, msgDropped=0, "
                              "maxMsgWaiting=2048, scrnLogNum=0, fileLogNum=1\n"});

    // The size is given in KB: 2 shows up as maxFileSize=2048.
    ASSERT_EQ(LyrOpenLogFile("show.log", 2, 4), 1);
    LyrLogShow();
    Lines shown = Screen();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].rfind("logFileOpen=1, logFileName=\"show.log\", maxFileSize=2048, maxFileNum=4, "
                             "curFileNo=0, scrnLogEnable=1, ",
                             0),
              0u)
        << shown[0];
}

TEST_F(LogSystemTest, NearlyFullQueueDropsAndCounts) {
    {
        // The first record stalls the log task on the file lock held here.
        MutexLock stall(LogSys().fileLock);
        LyrPrintf(0, 1, "first\n");
        // The first record must have left the queue before the loop starts, or it would count as
        // waiting and the last post of the loop would be dropped.
        ASSERT_TRUE(WaitUntil([] { return LogSys().msgProcessed.load() == 1; }, 10000));
        // The last of these finds 1998 - 1 = 1997 waiting and still enters; the next post finds
        // 1999 - 1 = 1998 and is dropped.
        for (int i = 0; i < 1998; ++i) LyrPrintf(0, 1, "r%d\n", i);
        EXPECT_EQ(LogSys().msgIncome.load(), 1999u);
        EXPECT_EQ(LogSys().msgDropped.load(), 0u);
        LyrPrintf(0, 1, "dropped\n");
        // The limit holds for forced screen records too, and a drop leaves msgIncome unchanged.
        LyrPrintf(1, 0, "dropped too\n");
        EXPECT_EQ(LogSys().msgDropped.load(), 2u);
        EXPECT_EQ(LogSys().msgIncome.load(), 1999u);
    }
    // The lock's scope has ended, so the stalled task can go on; draining inside it would time
    // out.
    ASSERT_TRUE(LogDrainForTest(10000));
    EXPECT_EQ(LyrFileLogNum(), 1999u);
    EXPECT_EQ(LyrScrnLogNum(), 0u);
    // Room again once the queue has been worked off.
    LyrPrintf(1, 0, "again\n");
    EXPECT_EQ(Screen(), Lines{"again\n"});
}

// The number waiting is income minus processed across the 32-bit wrap: 2000 against 0xfffffff0 is
// 2016 waiting, and 5 against it is 21. Processed one ahead of income, {0, 1}, must count as not
// full rather than as a huge unsigned number.
TEST(LogQueueAdmission, RefusesFrom1998Waiting) {
    const struct {
        uint32_t income, processed;
        bool full;
    } cases[] = {
        {0, 0, false},      {1997, 0, false}, {1998, 0, true},           {2100, 100, true},
        {2097, 100, false}, {0, 1, false},    {2000, 0xfffffff0u, true}, {5, 0xfffffff0u, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogQueueNearlyFull(c.income, c.processed, 2048), c.full) << c.income << " " << c.processed;
}

TEST_F(LogSystemTest, EverythingQueuedBeforeStopIsWrittenAndLaterPostsIgnored) {
    // The size limit is large so that all 300 lines stay in stop.log; a rotation would move some
    // to an archive.
    ASSERT_EQ(LyrOpenLogFile("stop.log", 5120, 2), 1);
    for (int i = 0; i < 300; ++i) LyrPrintf(1, 1, "line %d\n", i);
    LogSysStop();
    // The log task may still be writing at this point; the post is refused because the stop is
    // already queued.
    LyrPrintf(1, 1, "after stop\n");
    ASSERT_TRUE(LogSys().WaitStopped(10000));
    LyrPrintf(1, 1, "after end\n");

    // Read directly, since the task has ended and nothing is left to drain.
    Lines shown = screen.TakePieces();
    ASSERT_EQ(shown.size(), 300u);
    std::string file = ReadWholeFile("log/stop.log");
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(shown[i], "line " + std::to_string(i) + "\n");
        EXPECT_NE(file.find("]: line " + std::to_string(i) + "\n"), std::string::npos) << i;
    }
    EXPECT_EQ(file.find("after"), std::string::npos);
    // The stop closed the file: it is no longer open, and the log starts again.
    EXPECT_EQ(LyrCloseLogFile(), 0);
    EXPECT_EQ(LyrOpenLogFile("stop.log", 1, 1), 0);
    ASSERT_EQ(LogSysInit(), 1);
    EXPECT_EQ(LogSys().msgIncome.load(), 0u);
    LyrPrintf(1, 0, "restarted\n");
    EXPECT_EQ(Screen(), Lines{"restarted\n"});
}

TEST_F(LogSystemTest, ProducersRacingTheStopLoseNothingTheyQueued) {
    constexpr int kProducers = 4;
    std::atomic<int> started{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, &started] {
            started.fetch_add(1);
            for (int i = 0; i < 3000; ++i) LyrPrintf(1, 0, "%d %d\n", p, i);
        });
    }
    // Waits until records are flowing from running producers, so that the stop lands among their
    // posts.
    ASSERT_TRUE(WaitUntil([&] { return started.load() == kProducers && LogSys().msgIncome.load() > 500; }, 10000));
    LogSysStop();
    for (std::thread& t : producers) t.join();
    ASSERT_TRUE(LogSys().WaitStopped(10000));

    // Every record that entered the queue was written, each producer's in order.
    Lines shown = screen.TakePieces();
    // Posts that were dropped or came after the stop are not in msgIncome, so the two numbers must
    // match exactly.
    EXPECT_EQ(shown.size(), LogSys().msgIncome.load());
    int next[kProducers] = {};
    for (const std::string& line : shown) {
        int p = -1, i = -1;
        ASSERT_EQ(sscanf(line.c_str(), "%d %d\n", &p, &i), 2) << line;
        ASSERT_TRUE(p >= 0 && p < kProducers) << line;
        // Gaps are allowed because posts can be dropped, but no repeat or step back: after "0 5"
        // next[0] is 6, so "0 9" passes and a second "0 5" fails.
        EXPECT_GE(i, next[p]) << line;
        next[p] = i + 1;
    }
    // The posts that lost the race left their slots behind the stop record:
    // the next log task passes over them.
    ASSERT_EQ(LogSysInit(), 1);
    LyrPrintf(1, 0, "restarted\n");
    EXPECT_EQ(Screen(), Lines{"restarted\n"});
}

// Not on the fixture, whose SetUp would already have started the log system.
TEST(LogSystemStopped, PostsBeforeStartAreIgnored) {
    ScopedTempDir dir;
    ScreenCapture screen;
    LyrPrintf(1, 0, "too early\n");
    LyrLog(0, "too early\n");
    EXPECT_EQ(LyrOpenLogFile("early.log", 1, 1), 0);
    EXPECT_TRUE(LogDrainForTest(1000));
    LogSysStop();  // harmless while stopped
    ASSERT_EQ(LogSysInit(), 1);
    LyrPrintf(1, 0, "on time\n");
    EXPECT_TRUE(LogDrainForTest(10000));
    EXPECT_EQ(screen.TakePieces(), Lines{"on time\n"});
    // Only the post after the start counts; the two early ones were not kept for later.
    EXPECT_EQ(LogSys().msgIncome.load(), 1u);
    LogSysStop();
    StopStandaloneLog();
    EXPECT_TRUE(LogSys().WaitStopped(10000));
}

TEST_F(LogSystemTest, FileRecordsGoThroughTheLogTask) {
    EXPECT_EQ(LyrOpenLogFile("../escape.log", 1, 1), 0);
    EXPECT_EQ(LyrOpenLogFile("a\tb", 1, 1), 0);
    ASSERT_EQ(LyrOpenLogFile("run.log", 0, 3), 1);
    // Refused because a log file is already open.
    EXPECT_EQ(LyrOpenLogFile("run.log", 0, 3), 0);
    LyrLog(1, "error %d\n", 1);
    LyrLog(21, "hidden\n");
    LyrTrcPrintf(0, 1, "trace\n");
    ASSERT_TRUE(LogDrainForTest(10000));
    // 0 KB: each record is rotated into its own archive.
    EXPECT_EQ(LyrLogFileNo(), 2u);
    EXPECT_NE(ReadWholeFile("log/0run.log").find("]: error 1\n"), std::string::npos);
    EXPECT_NE(ReadWholeFile("log/1run.log").find("]: trace\n"), std::string::npos);
    // The live file begins with the current file number on a line of its own.
    EXPECT_EQ(ReadWholeFile("log/run.log").rfind("2\n", 0), 0u);
    EXPECT_EQ(LyrCloseLogFile(), 1);
    EXPECT_EQ(LyrCloseLogFile(), 0);
}

// Short texts are formatted straight into their record; longer ones and
// forms the quick formatter leaves to vsnprintf take the stack buffer. Both
// kinds keep their bytes and their order.
TEST_F(LogSystemTest, QuickAndFullFormattingKeepTextsAndOrder) {
    const std::string longText(1000, 'x');
    LyrLog(1, "short %d %s\n", -7, "ok");
    // The quick formatter has no case for 'f', so this text takes the vsnprintf path between two
    // others and must keep its place.
    LyrLog(1, "float %.2f\n", 2.5);
    LyrLog(1, "%s\n", longText.c_str());
    const char* volatile none = nullptr;  // volatile: the compiler's format check cannot see it
    // The quick formatter declines a null string, and vsnprintf supplies "(null)".
    LyrLog(1, "null %s\n", none);
    LyrLog(1, "%5u|%-4x|\n", 42u, 0xabu);
    EXPECT_EQ(Screen(), (Lines{"short -7 ok\n", "float 2.50\n", longText + "\n", "null (null)\n", "   42|ab  |\n"}));
}

// The records of one pass are written together; each is in the file once
// the drain returns, and nothing is lost across many passes.
TEST_F(LogSystemTest, FileHoldsEveryRecordOfEveryPassAfterADrain) {
    ASSERT_EQ(LyrOpenLogFile("pass.log", 1024, 3), 1);
    std::string expected;
    for (int burst = 0; burst < 4; ++burst) {
        // A burst of 1500 stays below the 1998 limit, and the drain after it empties the queue, so
        // none of the 6000 records may be dropped.
        for (int i = 0; i < 1500; ++i) LyrLog(1, "burst %d record %d\n", burst, i);
        ASSERT_TRUE(LogDrainForTest(10000));
        std::string text = ReadWholeFile("log/pass.log");
        EXPECT_NE(text.find("]: burst " + std::to_string(burst) + " record 1499\n"), std::string::npos) << burst;
    }
    std::string text = ReadWholeFile("log/pass.log");
    size_t at = 0;
    for (int burst = 0; burst < 4; ++burst) {
        for (int i = 0; i < 1500; ++i) {
            std::string line = "]: burst " + std::to_string(burst) + " record " + std::to_string(i) + "\n";
            // Searching on from the end of the last match proves the order as well as the presence
            // of each record.
            size_t next = text.find(line, at);
            ASSERT_NE(next, std::string::npos) << line;
            at = next + line.size();
        }
    }
    EXPECT_EQ(LogSys().msgDropped.load(), 0u);
    EXPECT_EQ(LyrCloseLogFile(), 1);
}

TEST(LogSettings, EventDataLengthIsNotConfigurable) { EXPECT_EQ(LyrSetLogEventDataLength(1234), 0); }

}  // namespace
}  // namespace lyr
