/*
 * Checks an instance's logging, state changes and message traces on a running platform by reading
 * what reaches the screen. Each test starts its screen capture first, then creates an application
 * of two instances whose deliveries go to one log. Traces are awaited with WaitFor, since messages
 * are handled in the application's task and not in the test's thread.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/core_testutil.h"
#include "core/platform_global.h"

namespace lyr {
namespace {

constexpr uint16_t kApp = 60;

// Opens the protected logging and state calls to the tests. The text goes through "%s", so a
// percent sign in it is not taken as a format.
class LoggingInst : public test::RecInst {
public:
    void Log(uint8_t level, const char* text) { log(level, "%s", text); }
    void Next(LyrU32 state, const char* name) { NextState(state, name); }
};

class InstanceTest : public test::PlatformTest {
protected:
    void Start() {
        // Attached before the application is created, so the log is in place for the first
        // message.
        test::Attach(app, &deliveries);
        ASSERT_EQ(app.CreateApp("Inst", kApp, 90, 16, 0), LYR_OK);
    }
    // Declared before `app`, so it is destroyed after the instances that point at it.
    test::DeliveryLog deliveries;
    CAppTemplate<LoggingInst, 2, 8> app;
};

TEST_F(InstanceTest, LogHonoursTheApplicationsLevelsAndLengthLimit) {
    test::ScreenCapture screen;
    Start();
    LoggingInst& inst = app.instances[0];
    // With the level at 5, messages of level 5 and 0 pass and level 6 is filtered: a higher number
    // is less urgent.
    app.LogLevelSet(0, 5);
    inst.Log(6, "hidden six\n");
    inst.Log(5, "shown five\n");
    inst.Log(0, "shown zero\n");
    // One character below the limit is the longest text that is printed. A text of exactly
    // MAX_LOG_MSG_LEN is dropped whole, and the notice on stdout takes its place.
    std::string longest(MAX_LOG_MSG_LEN - 1, 'x');
    inst.Log(1, longest.c_str());
    testing::internal::CaptureStdout();
    inst.Log(1, std::string(MAX_LOG_MSG_LEN, 'y').c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Lyr: msg's length is over MAX_LOG_MSG_LEN in CInstance::log().\n");
    std::string text = screen.Text();
    EXPECT_EQ(text.find("hidden six"), std::string::npos);
    EXPECT_NE(text.find("shown five\n"), std::string::npos);
    EXPECT_NE(text.find("shown zero\n"), std::string::npos);
    EXPECT_NE(text.find(longest), std::string::npos);
    EXPECT_EQ(text.find("yyyy"), std::string::npos);
}

TEST_F(InstanceTest, NextStateKeepsTheLastStateAndTracesWhenAsked) {
    test::ScreenCapture screen;
    Start();
    // Index 1 is instance 2 in the traces below: instance numbers start at 1.
    LoggingInst& inst = app.instances[1];
    inst.Next(3, nullptr);
    inst.Next(7, "IDLE");
    EXPECT_EQ(inst.CurState(), 7u);
    EXPECT_EQ(inst.LastState(), 3u);
    app.TrcFlagSet(0, TRC_STATE);
    inst.Next(9, "BUSY");
    inst.Next(4, nullptr);
    EXPECT_TRUE(screen.WaitFor("Lyr: app 60, ins 2, goto state 'BUSY'\n"));
    EXPECT_TRUE(screen.WaitFor("Lyr: app 60, ins 2, goto state 4\n"));
    EXPECT_EQ(screen.Text().find("'IDLE'"), std::string::npos) << "traced before the flag was set";
}

TEST_F(InstanceTest, MessageTracesUseTheirHeadings) {
    test::ScreenCapture screen;
    Start();
    LyrSetScrnTrcFlag(0, TRC_MSG);
    ASSERT_EQ(LyrPost(LYR_MAKE_ID(kApp, 1), 800, nullptr, 0, 0, 0, 0, 2000), LYR_OK);
    EXPECT_TRUE(screen.WaitFor("message post app: (null) = 0\n"));
    // The platform's own flag is cleared so that the next heading can come only from the
    // application's flag.
    LyrSetScrnTrcFlag(0, 0);
    app.TrcFlagSet(0, TRC_MSG);
    ASSERT_EQ(LyrPost(LYR_MAKE_ID(kApp, 1), 801, nullptr, 0, 0, 0, 0, 2000), LYR_OK);
    EXPECT_TRUE(screen.WaitFor("message recved app: Inst = 60\n"));
    // No send is waiting, so the application's task reports this reply as unexpected. The post
    // itself still succeeds, because the check is made on the receiving side.
    ASSERT_EQ(LyrPostMsg(LYR_MAKE_ID(kApp, 1), SYNC_REPLY_EVENT, nullptr, 0, 0, 0, 0, 1, MSGT_INST_REPLY, 0), LYR_OK);
    EXPECT_TRUE(screen.WaitFor("Lyr: unexpected syncack message recved in app: Inst = 60\n"));
    // The record carries no alias, so the lookup finds no instance. This too shows up as a trace
    // and not as a failed post.
    ASSERT_EQ(LyrPostMsg(LYR_MAKE_ID(kApp, CInstance::BY_ALIAS), 802, nullptr, 0, 0, 0, 0, 1, MSGT_POST, 0), LYR_OK);
    EXPECT_TRUE(screen.WaitFor("alias message recved but instance not found, app: Inst = 60\n"));
    // Both traces have been seen by now, so a wrong delivery of either record would make the count
    // exceed the two plain posts, 800 and 801.
    auto got = deliveries.WaitCount(2);
    EXPECT_EQ(got.size(), 2u) << "neither the reply nor the alias miss is delivered";
}

}  // namespace
}  // namespace lyr
