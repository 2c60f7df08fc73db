// Texts of the messaging core that show only on particular paths: the
// default daemon entry, the send traces and posts to absent applications.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/core_testutil.h"
#include "testing/echo_app.h"

namespace lyr {
namespace {

constexpr uint16_t kPlain = 61;
constexpr uint16_t kCaller = 62;
constexpr uint16_t kAnswer = 63;
// The test posts these two events to CallerInst to choose which form of send it uses.
constexpr uint16_t kById = 500;
constexpr uint16_t kByAlias = 501;

// Leaves the daemon entry to the base class.
class PlainInst : public CInstance {
public:
    void InstanceEntry(CMessage* const) override {}
};

// Sends to the answering application when told to, by id or by alias.
class CallerInst : public CInstance {
public:
    // Runs in the caller application's own task, so these sends take the CInstance::send path with
    // its wait on the main mailbox, unlike the test's direct LyrSend.
    void InstanceEntry(CMessage* const msg) override {
        char ack[8];
        uint16_t len = 0;
        if (msg->event == kById)
            result.store(send(LYR_MAKE_ID(kAnswer, 1), 502, "q", 1, 0, ack, sizeof ack, &len, 5000));
        else if (msg->event == kByAlias)
            result.store(send("ans", 3, kAnswer, 503, "q", 1, 0, ack, sizeof ack, &len, 5000));
    }
    // Written by the application's task and read by the test's thread. The value -1 means that no
    // send has finished yet.
    std::atomic<int> result{-1};
};

// The applications outlive the platform's quit in TearDown.
class CoreTextsTest : public test::PlatformTest {
protected:
    CAppTemplate<PlainInst, 1, 0> plain;
    CAppTemplate<test::EchoInstance, 1, 8> answer;
    CAppTemplate<CallerInst, 1, 8> caller;
};

TEST_F(CoreTextsTest, DefaultDaemonEntryLogsAtLevelZero) {
    test::ScreenCapture screen;
    ASSERT_EQ(plain.CreateApp("Plain", kPlain, 90, 16, 0), LYR_OK);
    // With the levels at 0 only a text logged at level 0 can still show.
    LyrSetScrnLogLevel(0, 0);
    LyrSetScrnLogLevel(kPlain, 0);
    // Addressed to the daemon, whose entry PlainInst does not override; instance 1 would run the
    // empty InstanceEntry and print nothing.
    ASSERT_EQ(LyrPost(LYR_MAKE_ID(kPlain, CInstance::DAEMON), 400, nullptr, 0, 0, 0, 0, 2000), LYR_OK);
    EXPECT_TRUE(
        screen.WaitFor("Lyr: message received in default daemon instance of app 61.\n"
                       "Check your daemon implementation, please!\n"));
}

TEST_F(CoreTextsTest, PostToAnAbsentApplicationIsReportedAtLevel255) {
    test::ScreenCapture screen;
    // Posted while the default level still holds, so this failure must leave no text.
    EXPECT_EQ(LyrPost(LYR_MAKE_ID(77, 1), 400, nullptr, 0, 0, 0, 0, 2000), LYR_FAIL);
    LyrSetScrnLogLevel(0, 255);
    EXPECT_EQ(LyrPost(LYR_MAKE_ID(78, 1), 400, nullptr, 0, 0, 0, 0, 2000), LYR_FAIL);
    // Waiting for the later text first gives the check for app77 its meaning: output has
    // demonstrably reached the screen by then.
    EXPECT_TRUE(screen.WaitFor("Lyr: postmsg, app78 not exists\n"));
    EXPECT_EQ(screen.Text().find("app77"), std::string::npos) << "level 255 is above the default 20";
}

TEST_F(CoreTextsTest, SendTracesCarryTheirOwnHeadings) {
    test::ScreenCapture screen;
    test::SetEchoRule(answer, {.replyPrefix = "ok:"});
    ASSERT_EQ(answer.CreateApp("Answer", kAnswer, 90, 16, 0), LYR_OK);
    ASSERT_EQ(caller.CreateApp("Caller", kCaller, 90, 16, 0), LYR_OK);
    // The same three bytes, without a terminating zero, that CallerInst passes as its alias.
    ASSERT_EQ(answer.SetInstAlias(1, "ans", 3), 1);
    LyrSetScrnTrcFlag(0, TRC_MSG);
    LyrSetScrnTrcFlag(kCaller, TRC_MSG);

    char ack[8];
    uint16_t len = 0;
    EXPECT_EQ(LyrSend(LYR_MAKE_ID(kAnswer, 1), 504, "q", 1, 0, 0, 0, ack, sizeof ack, &len, 5000), LYR_OK);
    // Built from the returned length, since the answer carries no terminating zero.
    EXPECT_EQ(std::string(ack, len), "ok:q");
    EXPECT_TRUE(screen.WaitFor("\nmessage send app (null) = 0\n"));

    CallerInst& inst = caller.instances[0];
    ASSERT_EQ(LyrPost(LYR_MAKE_ID(kCaller, 1), kById, nullptr, 0, 0, 0, 0, 2000), LYR_OK);
    ASSERT_TRUE(test::WaitUntil([&] { return inst.result.load() != -1; }));
    // Puts the marker back to -1, or the next wait would end at once on the first send's result.
    EXPECT_EQ(inst.result.exchange(-1), LYR_OK);
    EXPECT_TRUE(screen.WaitFor("message send app Caller = 62\n"));
    ASSERT_EQ(LyrPost(LYR_MAKE_ID(kCaller, 1), kByAlias, nullptr, 0, 0, 0, 0, 2000), LYR_OK);
    ASSERT_TRUE(test::WaitUntil([&] { return inst.result.load() != -1; }));
    EXPECT_EQ(inst.result.load(), LYR_OK);
    // The alias form prints "=62" without a space, so the earlier by-id line "= 62" cannot satisfy
    // this check.
    EXPECT_TRUE(screen.WaitFor("\nmessage send app Caller =62\n"));
}

}  // namespace
}  // namespace lyr
