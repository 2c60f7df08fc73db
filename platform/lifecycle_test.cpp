/*
 * Drives LyrInit and LyrQuit through whole cycles in one process: normal runs, a quit without a
 * start, failed starts, a task that ignores the quit and an application with a full mailbox. Each
 * cycle is judged from outside, by return values, captured output, the application table and the
 * task registry, which must be empty once the platform is down. The applications record what they
 * receive, and a test makes one stall through its onMessage callback.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/core_testutil.h"
#include "core/app_state.h"
#include "core/platform_global.h"
#include "os/task_list.h"
#include "platform/platform_state.h"

namespace lyr {
namespace {

using test::RecApp;
using Clock = std::chrono::steady_clock;

// Counts by walking the registry. Zero after a shutdown means that WaitRegisteredTasks has taken
// out each node, whether its task ended or was terminated.
int RegisteredTasks() {
    int n = 0;
    TaskRegistry().ForEach([&](const TaskNode&) { ++n; });
    return n;
}

class Lifecycle : public ::testing::Test {
protected:
    test::ScopedTempDir dir;
};

TEST_F(Lifecycle, StartsStopsAndStartsAgainInOneProcess) {
    // The second run shows that LyrQuit leaves nothing behind that would make a new LyrInit fail.
    for (int run = 0; run < 2; ++run) {
        test::ScreenCapture screen;
        ASSERT_EQ(LyrInit(0, 0, nullptr, 16, 16), 1) << "run " << run;
        EXPECT_EQ(IsLyrInitd(), 1);
        EXPECT_TRUE(screen.WaitFor("Lyr: initial success!\n"));
        // A start while initFlag is set returns 0 without touching the running platform, so the
        // application below can still be created.
        EXPECT_EQ(LyrInit(0, 0, nullptr, 16, 16), 0);
        EXPECT_TRUE(screen.WaitFor("Lyr: Lyr had been initiated before.\n"));

        RecApp<2> app;
        test::DeliveryLog log;
        test::Attach(app, &log);
        ASSERT_EQ(app.CreateApp("Run", 30, 90, 8, 0), LYR_OK);
        ASSERT_EQ(LyrPost(LYR_MAKE_ID(30, 1), 42, "hi", 2, 0, 0, 0, 2000), LYR_OK);
        EXPECT_EQ(log.WaitCount(1).size(), 1u);

        testing::internal::CaptureStdout();
        LyrQuit();
        std::string out = testing::internal::GetCapturedStdout();
        // The exact match also shows that no task had to be terminated, since WaitRegisteredTasks
        // would print that to standard output.
        EXPECT_EQ(out, "Lyr:  User quit Lyr, please wait...\nLyr: Lyr quit success!\n");
        EXPECT_EQ(IsLyrInitd(), 0);
        EXPECT_EQ(app.instances[0].exited.load(), 1) << "the application ran its quit";
        EXPECT_EQ(AppAt(30), nullptr);
        EXPECT_EQ(RegisteredTasks(), 0);
    }
}

TEST_F(Lifecycle, QuitWithoutInitPrintsNothing) {
    testing::internal::CaptureStdout();
    LyrQuit();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(IsLyrInitd(), 0);
}

TEST_F(Lifecycle, FailedInitLeavesNothingRunningAndARetryStartsClean) {
    // Both counts are refused by NodeTableCreate, the first step of StartUp, so AbortStart has to
    // cope with a start in which no later step has run.
    for (LyrU32 nodes : {0u, 10241u}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(LyrInit(0, 0, nullptr, nodes, 16), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "node mem alloc fail, node num[" + std::to_string(nodes) + "]\n");
        EXPECT_EQ(IsLyrInitd(), 0);
        EXPECT_EQ(RegisteredTasks(), 0);
    }
    // One character more than kMaxModuleName allows. The check comes after the node table is
    // created, so the table must be undone as well for the next start to succeed.
    std::string tooLong(257, 'm');
    EXPECT_EQ(LyrInit(0, 0, tooLong.c_str(), 16, 16), 0);
    EXPECT_EQ(RegisteredTasks(), 0);
    // The longest name accepted: 256 characters and the terminator fill the 257 bytes of
    // moduleName exactly.
    std::string longest(256, 'm');
    ASSERT_EQ(LyrInit(0, 0, longest.c_str(), 16, 16), 1);
    EXPECT_EQ(std::string(PlatformState().moduleName), longest);
    LyrQuit();
}

// An instance that does not come back from a message for 20 seconds.
class StubbornTest : public Lifecycle {
protected:
    void SetUp() override {
        ASSERT_EQ(LyrInit(0, 0, nullptr, 16, 16), 1);
        test::Attach(app, &log);
        app.instances[0].onMessage = [](test::RecInst&, CMessage& m) {
            if (m.event != 77) return;
            // Many short delays instead of one long one give the task frequent waits at which a
            // termination can take effect.
            auto until = Clock::now() + std::chrono::seconds(20);
            while (Clock::now() < until) LyrTaskDelay(10);
        };
    }
    RecApp<1> app;
    test::DeliveryLog log;
};

TEST_F(StubbornTest, TaskIgnoringQuitIsTerminatedNamedAndRemoved) {
    ASSERT_EQ(app.CreateApp("Stubborn", 31, 90, 8, 0), LYR_OK);
    ASSERT_EQ(LyrPost(LYR_MAKE_ID(31, 1), 77, nullptr, 0, 0, 0, 0, 2000), LYR_OK);
    // LyrQuit may start only when the task has taken the message, so that the quit finds it inside
    // the stalling handler.
    ASSERT_EQ(log.WaitCount(1).size(), 1u);
    testing::internal::CaptureStdout();
    auto start = Clock::now();
    LyrQuit();
    auto took = Clock::now() - start;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Lyr: Wait task Stubborn exit failed, terminate it.\n"), std::string::npos) << out;
    EXPECT_GE(took, std::chrono::milliseconds(2000));
    // The lower bound is the full kTaskEndWaitMs given to the task. The upper bound lies below the
    // handler's 20 seconds, so passing it shows that LyrQuit did not sit the handler out.
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_EQ(AppAt(31), nullptr);
    // Termination takes effect at the task's next wait; the object must
    // outlive the task.
    EXPECT_TRUE(test::WaitUntil([&] { return !AppTaskRunning(&app); }));
    EXPECT_EQ(IsLyrInitd(), 0);
    EXPECT_EQ(RegisteredTasks(), 0);
}

// An application stalled with a full mailbox still ends on LyrQuit, and the
// records it never handled are released (the ASan build checks).
class FullMailboxQuit : public Lifecycle {
protected:
    test::Gate gate;
    RecApp<1> app;
    test::DeliveryLog log;
};

TEST_F(FullMailboxQuit, QuitIsNotLostAndNothingLeaks) {
    // Extra undroppable records beyond the drop limit: none, or enough to
    // take every slot of the mailbox.
    for (int extra : {0, 40}) {
        // The log and the gate serve both runs, and the previous run left the gate open.
        log.Clear();
        gate.Close();
        ASSERT_EQ(LyrInit(0, 0, nullptr, 16, 16), 1);
        test::Attach(app, &log);
        app.instances[0].onMessage = [this](test::RecInst&, CMessage& m) {
            if (m.event == 80) gate.Pass();
        };
        ASSERT_EQ(app.CreateApp("Full", 32, 90, 2, 0), LYR_OK);
        ASSERT_EQ(LyrPost(LYR_MAKE_ID(32, 1), 80, "stall", 5, 0, 0, 0, 2000), LYR_OK);
        // Event 80 must have left the mailbox before the next posts, or it would take up one of
        // the two waiting places and 82 would be refused.
        ASSERT_TRUE(test::WaitUntil([&] { return log.Size() == 1; }));
        ASSERT_EQ(LyrPost(LYR_MAKE_ID(32, 1), 81, "w1", 2, 0, 0, 0, 2000), LYR_OK);
        ASSERT_EQ(LyrPost(LYR_MAKE_ID(32, 1), 82, "w2", 2, 0, 0, 0, 2000), LYR_OK);
        // Events 81 and 82 already wait behind the stalled handler, so a third waiting record
        // meets the drop limit.
        ASSERT_EQ(LyrPost(LYR_MAKE_ID(32, 1), 83, "x", 1, 0, 0, 0, 2000), LYR_FAIL);
        std::thread filler;
        if (extra > 0) {
            // Fills what is left of the mailbox; the last posts wait for room.
            filler = std::thread([extra] {
                for (int i = 0; i < extra; ++i) {
                    LyrPostMsg(LYR_MAKE_ID(32, 1), 90, "f", 1, 0, 0, 0, 0, MSGT_POST, 2000);
                }
            });
            // Twenty waiting records are past the 2 * maxWaiting test in TellAppToQuit. If they
            // still wait when it looks, the quit goes through AppQuitRequest instead of a mailbox
            // record.
            ASSERT_TRUE(test::WaitUntil([&] { return LyrMBAvailMsgs(app.mailRead, sizeof(void*)) >= 20; }));
        }
        // LyrQuit blocks this thread, so another one has to open the gate. It waits for Quitting()
        // so that the shutdown begins while the application is still stalled.
        std::thread opener([this] {
            test::WaitUntil([] { return Quitting(); });
            gate.Open();
        });
        testing::internal::CaptureStdout();
        LyrQuit();
        std::string out = testing::internal::GetCapturedStdout();
        opener.join();
        // The filler exists only when extra is above 0, and a std::thread destroyed while still
        // joinable would end the process.
        if (filler.joinable()) filler.join();
        EXPECT_EQ(out.find("terminate it"), std::string::npos) << out;
        EXPECT_EQ(app.instances[0].exited.load(), 1) << "extra " << extra;
        // The same object is used in the next run, which again expects exactly 1.
        app.instances[0].exited.store(0);
        EXPECT_EQ(AppAt(32), nullptr);
        // The three are 80, 81 and 82. With extra records the task may be told to end after the
        // one it is handling, so the number handled is not fixed.
        if (extra == 0) {
            EXPECT_EQ(log.Size(), 3u) << "the waiting records came before the quit";
        }
    }
}

}  // namespace
}  // namespace lyr
