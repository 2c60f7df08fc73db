/*
 * Runs two real applications, one under test and one that collects answers, and checks how posted
 * records are addressed, dropped, counted and released. Tests post through the public calls, the
 * application tasks deliver to recording instances, and the test thread waits on the delivery logs
 * before it compares. Platform texts are checked through a screen capture. Where a test needs
 * records to pile up, a handler stops at a gate until the test opens it, which makes the waiting
 * counts predictable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "core/core_testutil.h"
#include "core/platform_global.h"
#include "core/message.h"
#include "core/post.h"
#include "mem/mem_pools.h"

namespace lyr {
namespace {

using test::Delivery;
using test::RecApp;

constexpr uint16_t kA = 10;  // the application under test
constexpr uint16_t kC = 11;  // collects answers sent back to a sender

class AppTest : public test::PlatformTest {
protected:
    // The logs are attached before the tasks start, so that no delivery can be missed. `queue`
    // becomes the limit of the drop rule for the application under test only.
    void StartApps(uint16_t queue = 64) {
        test::Attach(app, &log);
        test::Attach(collector, &answers);
        ASSERT_EQ(app.CreateApp("AppA", kA, 90, queue, 0), LYR_OK);
        ASSERT_EQ(collector.CreateApp("Collector", kC, 90, 64, 0), LYR_OK);
    }
    // The default source is instance 1 of the collector, so whatever the application sends back to
    // the poster lands in `answers`.
    int PostTo(uint16_t inst, uint16_t event, const std::string& body = "", LyrU32 srcid = LYR_MAKE_ID(kC, 1)) {
        return LyrPost(LYR_MAKE_ID(kA, inst), event, body.data(), static_cast<uint16_t>(body.size()), 0, srcid, 0,
                       2000);
    }
    // Waits for n deliveries and gives the receiving instances in order of arrival.
    std::vector<uint16_t> Receivers(size_t n) {
        std::vector<uint16_t> out;
        for (const Delivery& d : log.WaitCount(n)) out.push_back(d.inst);
        return out;
    }

    test::Gate gate;  // outlives the tasks that wait at it
    test::DeliveryLog log;
    test::DeliveryLog answers;
    RecApp<3> app;
    RecApp<3> collector;
};

// Follows the cursor: with all idle, four posts go to 1, 2, 3 and round to 1 again. With instance
// 2 busy it is stepped over, giving 1, 3, 1, 3.
TEST_F(AppTest, IdleMessagesGoRoundRobinToIdleInstances) {
    struct Case {
        uint16_t busy;  // instance kept busy, 0 for none
        std::vector<uint16_t> expected;
    } cases[] = {{0, {1, 2, 3, 1}}, {2, {1, 3, 1, 3}}};
    StartApps();
    for (const Case& c : cases) {
        log.Clear();
        // Without this reset the second case would start where the first one left the cursor and
        // not at instance 1.
        app.pendCursor = 0;
        for (auto& inst : app.instances) inst.curState = 0;
        if (c.busy != 0) app.instances[c.busy - 1].curState = 5;
        for (size_t i = 0; i < c.expected.size(); ++i) ASSERT_EQ(PostTo(CInstance::IDLE_ANY, 300), LYR_OK);
        EXPECT_EQ(Receivers(c.expected.size()), c.expected) << "busy " << c.busy;
    }
}

TEST_F(AppTest, AllBusyReturnsOverflowWithTheContentAndKeepsTheCursor) {
    StartApps();
    ASSERT_EQ(PostTo(CInstance::IDLE_ANY, 300), LYR_OK);
    ASSERT_EQ(Receivers(1), std::vector<uint16_t>{1});
    for (auto& inst : app.instances) inst.curState = 9;
    // The post itself succeeds although no instance is idle: the choice is made later in the
    // application's task, which then sends the content back as LYR_OVERFLOW.
    ASSERT_EQ(PostTo(CInstance::IDLE_ANY, 301, "xyz"), LYR_OK);
    auto back = answers.WaitCount(1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].inst, 1);
    EXPECT_EQ(back[0].event, LYR_OVERFLOW);
    EXPECT_EQ(back[0].content, "xyz");
    EXPECT_EQ(back[0].srcid, 0u);
    for (auto& inst : app.instances) inst.curState = 0;
    ASSERT_EQ(PostTo(CInstance::IDLE_ANY, 302), LYR_OK);
    // The log still holds the first delivery. The new one goes to instance 2, the one after the
    // last receiver, so the failed search has not moved the cursor.
    EXPECT_EQ(Receivers(2), (std::vector<uint16_t>{1, 2}));
}

TEST_F(AppTest, BroadcastsReachBusyInstancesAndTheAckVariantAnswers) {
    StartApps();
    app.instances[0].curState = 1;
    app.instances[2].curState = 1;
    // A broadcast is for instances whose state is not 0, so the idle instance 2 gets nothing.
    ASSERT_EQ(PostTo(CInstance::BROADCAST, 310, "b"), LYR_OK);
    EXPECT_EQ(Receivers(2), (std::vector<uint16_t>{1, 3}));

    // With every instance idle the broadcast has no receiver, and the BROADCAST_ACK form then
    // returns the content to the sender as LYR_BROADCASTACK.
    for (auto& inst : app.instances) inst.curState = 0;
    log.Clear();
    ASSERT_EQ(PostTo(CInstance::BROADCAST_ACK, 311, "all idle"), LYR_OK);
    auto back = answers.WaitCount(1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].event, LYR_BROADCASTACK);
    EXPECT_EQ(back[0].content, "all idle");
    EXPECT_EQ(back[0].srcid, LYR_MAKE_ID(kA, CInstance::BROADCAST_ACK));
    EXPECT_EQ(log.Size(), 0u);
}

TEST_F(AppTest, EchoIsAnsweredWithTheConnectAckTextAndNoDelivery) {
    test::ScreenCapture screen;
    StartApps();
    EXPECT_EQ(LyrAppEchoTest(kA), LYR_OK);
    EXPECT_TRUE(screen.WaitFor("Lyr: AppId 10 received APP_CONNECT_ACK messaeg\n"));
    // An id outside 1..512 does not give LYR_FAIL: 0 yields 1 and 513 yields 513. Only a valid id
    // without an application fails with LYR_FAIL.
    EXPECT_EQ(LyrAppEchoTest(0), 1);
    EXPECT_EQ(LyrAppEchoTest(513), 513);
    EXPECT_EQ(LyrAppEchoTest(77), LYR_FAIL) << "no such application";
    // The answer is never built: a direct post of event 291 succeeds with the text.
    EXPECT_EQ(PostTo(2, LYR_APPCONN_ACK), LYR_OK);
    // Posted last as a marker: when event 320 is the first delivery in the log, neither the echo
    // nor event 291 reached an instance.
    ASSERT_EQ(PostTo(1, 320), LYR_OK);
    auto got = log.WaitCount(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event, 320);
}

TEST_F(AppTest, AliasAndDaemonAddressing) {
    StartApps();
    ASSERT_EQ(app.instances[1].SetAlias("svc", 3), LYR_OK);
    // An unknown alias is not an error for the poster, since the name is looked up only when the
    // record is handled. Null or empty aliases, tried at the end, are refused at once.
    ASSERT_EQ(PostByAlias("nobody", 6, kA, 330, nullptr, 0, 0, 0, 0), LYR_OK);
    ASSERT_EQ(PostByAlias("svc", 3, kA, 331, "p", 1, 0, 0, 0), LYR_OK);
    ASSERT_EQ(PostTo(CInstance::DAEMON, 332), LYR_OK);
    auto got = log.WaitCount(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].event, 331) << "the unknown alias is not delivered";
    EXPECT_EQ(got[0].inst, 2);
    // The destination has been rewritten from the alias to the real instance number.
    EXPECT_EQ(got[0].dstid, LYR_MAKE_ID(kA, 2));
    EXPECT_EQ(got[1].inst, CInstance::DAEMON);
    EXPECT_EQ(PostByAlias(nullptr, 3, kA, 333, nullptr, 0, 0, 0, 0), LYR_FAIL);
    EXPECT_EQ(PostByAlias("svc", 0, kA, 333, nullptr, 0, 0, 0, 0), LYR_FAIL);
}

TEST_F(AppTest, IllegalInstanceAndForeignQuitAreReportedNotDelivered) {
    test::ScreenCapture screen;
    StartApps();
    ASSERT_EQ(PostTo(50, 340), LYR_OK);
    EXPECT_TRUE(screen.WaitFor("Lyr: illegal instance appid 10 instid 50 instmax 3\n"));
    // The ids are the application number times 65536 plus the instance: 10 * 65536 + 50 is 655410,
    // and 11 * 65536 + 1 is 720897.
    EXPECT_TRUE(
        screen.WaitFor("pMsg srcnode(0) dstnode(0) dstid(655410) srcid(720897) type(0) event(340) length(0)\n"));
    // LYR_QUIT that claims to come from node 5 must not end the application.
    ASSERT_EQ(LyrPostMsg(LYR_MAKE_ID(kA, 0), LYR_QUIT, nullptr, 0, 0, 0xfffb, 5, 1, MSGT_POST, 2000), LYR_OK);
    EXPECT_TRUE(screen.WaitFor("Lyr: LYR_QUIT from node 5 to app10 dropped.\n"));
    // This delivery proves that the task outlived the foreign quit record, which was ahead of it
    // in the mailbox.
    ASSERT_EQ(PostTo(1, 341), LYR_OK);
    auto got = log.WaitCount(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event, 341);
    EXPECT_EQ(AppAt(kA), &app);
}

TEST_F(AppTest, HistoryShowsTheLatest99Deliveries) {
    test::ScreenCapture screen;
    // The queue is larger than the 150 posts, so the drop rule cannot refuse one even if the task
    // has handled nothing yet.
    StartApps(256);
    for (int i = 0; i < 150; ++i) ASSERT_EQ(PostTo(1, static_cast<uint16_t>(1000 + i)), LYR_OK);
    ASSERT_EQ(log.WaitCount(150).size(), 150u);
    screen.Clear();
    app.InstInfoShow();
    std::string text = screen.Text();
    EXPECT_EQ(text.rfind("\nNow print the latest history of this app:\n", 0), 0u);
    size_t lines = 0;
    for (size_t at = text.find("ins = "); at != std::string::npos; at = text.find("ins = ", at + 1)) ++lines;
    EXPECT_EQ(lines, 99u);
    // Events 1000 to 1149 were delivered. The latest 99 begin at 1149 - 98 = 1051, so 1050 must be
    // gone.
    EXPECT_NE(text.find("ins = 1 , state = 0 , event recv = 1051 event send = 0\n"), std::string::npos);
    EXPECT_EQ(text.find("event recv = 1050 "), std::string::npos);
    EXPECT_NE(text.find("event recv = 1149 "), std::string::npos);
}

TEST_F(AppTest, DropRuleRefusesBeyondMaxWaitingButNotUndroppablePosts) {
    test::ScreenCapture screen;
    // Event 350 holds the application's task inside the handler, so later posts stay in the
    // mailbox until the gate opens.
    app.instances[0].onMessage = [&](test::RecInst&, CMessage& m) {
        if (m.event == 350) gate.Pass();
    };
    StartApps(2);
    ASSERT_EQ(PostTo(1, 350), LYR_OK);
    // The log entry shows that 350 has left the mailbox and is being handled. Posting sooner could
    // count it as waiting and shift the limit by one.
    ASSERT_TRUE(test::WaitUntil([&] { return log.Size() == 1; }));
    ASSERT_EQ(PostTo(1, 351), LYR_OK);
    ASSERT_EQ(PostTo(1, 352), LYR_OK);
    // 351 and 352 fill the limit of 2, so 353 is refused. The later 354 bypasses the drop rule and
    // brings the waiting count to 3.
    EXPECT_EQ(PostTo(1, 353), LYR_FAIL);
    EXPECT_TRUE(screen.WaitFor("Lyr: postmsg, app 10's message dropped\n"));
    EXPECT_EQ(app.msgdropped, 1u);
    EXPECT_EQ(LyrPostMsg(LYR_MAKE_ID(kA, 1), 354, nullptr, 0, 0, 0, 0, 0, MSGT_POST, 2000), LYR_OK);
    EXPECT_EQ(app.msgWaitingTop, 3u);
    // The dropped post is no income; the one being handled is no longer waiting.
    EXPECT_EQ(app.GetMsgIncomeNum(), 4u);
    // Income is 350, 351, 352 and 354, and the one in the handler is taken off: 4 - 1 = 3.
    EXPECT_EQ(app.GetMsgWaitingNum(), 3u);
    gate.Open();
    std::vector<uint16_t> events;
    for (const Delivery& d : log.WaitCount(4)) events.push_back(d.event);
    EXPECT_EQ(events, (std::vector<uint16_t>{350, 351, 352, 354}));
    EXPECT_EQ(app.GetMsgWaitingNum(), 0u);
    EXPECT_EQ(app.MsgIncomeNumInc(), 5u);
    EXPECT_EQ(app.MsgIncomeNumDec(), 4u);
    // The quit record is income too, and the count outlives the mailbox.
    ASSERT_EQ(LyrPostMsg(LYR_MAKE_ID(kA, 0), LYR_QUIT, nullptr, 0, 0, 0, 0, 0, MSGT_POST, 2000), LYR_OK);
    // The object may be created again only when its task has ended; CreateApp refuses it before
    // that.
    ASSERT_TRUE(test::WaitUntil([&] { return !AppTaskRunning(&app); }));
    // The four records and the quit make 5. The mailbox is closed by now, so its claimed positions
    // must have been carried over into the income adjustment.
    EXPECT_EQ(app.GetMsgIncomeNum(), 5u);
    ASSERT_EQ(app.CreateApp("AppA", kA, 90, 2, 0), LYR_OK);
    EXPECT_EQ(app.GetMsgIncomeNum(), 0u) << "a new run counts afresh";

    uint32_t before = PlatformGlobal().dwGloFailPostApp.load();
    // No application has id 99, so the post fails and the global failure counter goes up by one.
    EXPECT_EQ(LyrPost(LYR_MAKE_ID(99, 1), 1, nullptr, 0, 0, 0, 0, 2000), LYR_FAIL);
    EXPECT_EQ(PlatformGlobal().dwGloFailPostApp.load(), before + 1);
    std::string big(LYR_MAX_MSG_LEN + 1, 'x');
    EXPECT_EQ(LyrPostMsg(LYR_MAKE_ID(kA, 1), 1, big.data(), 0, 0, 0, 0, 1, MSGT_POST, 0), LYR_OK)
        << "length 0 with content is an empty message";
}

// The task takes waiting records several at a time: those it took behind a
// quit record are released with the mailbox's, never delivered, and the
// counts stay those of records handed out one by one.
TEST_F(AppTest, RecordsTakenBehindAQuitAreReleasedNotDelivered) {
    app.instances[0].onMessage = [&](test::RecInst&, CMessage& m) {
        if (m.event == 360) gate.Pass();
    };
    StartApps(8);
    ASSERT_EQ(PostTo(1, 360), LYR_OK);
    // Blocks are counted only after 360 is in its handler, so that `before` is taken while the
    // task stands still.
    ASSERT_TRUE(test::WaitUntil([&] { return log.Size() == 1; }));
    // The records posted from here on carry a body big enough for a size
    // class of their own, so the platform's own traffic (timer records to
    // the node manager) does not blur the count of blocks in use.
    const std::string body(8000, 'b');
    const int index = ClassIndexForSize(static_cast<uint32_t>(sizeof(CMessage) + body.size()));
    // Blocks of the body's size class now in use: all blocks of the class less the free ones.
    auto inUse = [index] { return ClassStack(index).TotalNum() - ClassFreeNum(index); };
    const int32_t before = inUse();
    ASSERT_EQ(PostTo(1, 361, body), LYR_OK);
    ASSERT_EQ(LyrPostMsg(LYR_MAKE_ID(kA, 0), LYR_QUIT, nullptr, 0, 0, 0, 0, 0, MSGT_POST, 2000), LYR_OK);
    for (uint16_t e : {362, 363, 364}) ASSERT_EQ(PostTo(1, e, body), LYR_OK);
    // Waiting are 361, the quit record, 362, 363 and 364. The block count below rises by only 4,
    // because the quit record has no body and belongs to a smaller class.
    EXPECT_EQ(LyrMBAvailMsgs(app.mailRead, sizeof(CMessage*)), 5u);
    EXPECT_EQ(inUse(), before + 4);
    gate.Open();
    ASSERT_TRUE(test::WaitUntil([&] { return !AppTaskRunning(&app); }));
    std::vector<uint16_t> events;
    for (const Delivery& d : log.WaitCount(2)) events.push_back(d.event);
    EXPECT_EQ(events, (std::vector<uint16_t>{360, 361}));
    EXPECT_EQ(log.Size(), 2u);
    // The records behind the quit count as income although they are never delivered: 360, 361, the
    // quit and three more make 6.
    EXPECT_EQ(app.GetMsgIncomeNum(), 6u);
    // Back at the starting value, so the three undelivered records were released as well as the
    // delivered 361.
    EXPECT_EQ(inUse(), before);
}

TEST_F(AppTest, PrioritiesAndCreateRefusals) {
    test::ScreenCapture screen;
    test::Attach(app, &log);
    ASSERT_EQ(app.CreateApp("AppA", kA, 20, 8, 0), LYR_OK);
    // Creation with 20 reads back as 80 here, while LyrGetAppPriority below returns the 20 it was
    // given: the method and the exported calls use different scales.
    EXPECT_EQ(app.GetPriority(), 80);
    // These calls return 1 for success and 0 when the application does not exist.
    EXPECT_EQ(LyrSetAppPriority(kA, 20), 1);
    uint8_t prio = 0;
    EXPECT_EQ(LyrGetAppPriority(kA, &prio), 1);
    EXPECT_EQ(prio, 20);
    EXPECT_EQ(LyrGetAppPriority(200, &prio), 0);
    EXPECT_EQ(LyrSetAppPriority(200, 90), 0);
    EXPECT_TRUE(screen.WaitFor("Lyr: LyrSetAppPriority() but app200 NOT exist.\n"));

    // The same object while its task runs: refused.
    EXPECT_EQ(app.CreateApp("AppA", kA, 90, 8, 0), LYR_FAIL);
    EXPECT_TRUE(screen.WaitFor("Lyr: app10 create twice, maybe cause to unexpected issue.\n"));
    EXPECT_EQ(AppAt(kA), &app);
    // Another object with the same id replaces it, with the warning.
    screen.Clear();
    test::Attach(collector, &answers);
    EXPECT_EQ(collector.CreateApp("Other", kA, 90, 8, 0), LYR_OK);
    EXPECT_TRUE(screen.WaitFor("Lyr: app10 create twice, maybe cause to unexpected issue.\n"));
    EXPECT_EQ(AppAt(kA), &collector);
    for (uint16_t bad : {0, 513}) EXPECT_EQ(app.CreateApp("Bad", bad, 90, 8, 0), LYR_FAIL);
    EXPECT_TRUE(screen.WaitFor("Lyr: illegal appId=513.\n"));
    // The queue lookups follow the table entry, so they give the new object's mailbox ends
    // although the first application's task still runs.
    EXPECT_EQ(SendQueIdFind(kA), collector.mailWrite);
    EXPECT_EQ(RcvQueIdFind(kA), collector.mailRead);
    EXPECT_EQ(SendQueIdFind(0), nullptr);
    EXPECT_EQ(RcvQueIdFind(513), nullptr);

    // The replaced object is out of the table: end its task directly.
    CMessage* quit = RecordBuild(RecordFields{LYR_MAKE_ID(kA, 0), LYR_QUIT});
    // A post by id would reach the collector, so the record goes straight into the old mailbox.
    // What is sent is the record's address, hence the size of a pointer; the receiving task then
    // owns the record.
    ASSERT_EQ(LyrSndMsg(app.mailWrite, &quit, sizeof quit, 0), 1);
    EXPECT_TRUE(test::WaitUntil([&] { return app.instances[0].exited.load() == 1; }));
}

// A creation that fails part of the way leaves the table and the object as
// they were: the object can be created again at once.
TEST_F(AppTest, FailedCreationIsUndoneAndMayBeRetried) {
    test::ScreenCapture screen;
    test::Attach(app, &log);
    test::Attach(collector, &answers);
    ASSERT_EQ(collector.CreateApp("Keeper", kC, 90, 8, 0), LYR_OK);
    // A queue size of 0 makes the mailbox fail. The id is one already in use, to show that the
    // undo leaves the Keeper's table entry alone.
    EXPECT_EQ(app.CreateApp("NoQueue", kC, 90, 0, 0), LYR_FAIL);
    EXPECT_TRUE(screen.WaitFor("Lyr: create NoQueue task mailbox fail\n"));
    EXPECT_EQ(AppAt(kC), &collector);
    // Both mailbox ends must be null again, or a later creation would start with leftovers of the
    // failed one.
    EXPECT_EQ(app.mailWrite, nullptr);
    EXPECT_EQ(app.mailRead, nullptr);
    EXPECT_FALSE(AppTaskRunning(&app));
    ASSERT_EQ(app.CreateApp("AppA", kA, 90, 8, 0), LYR_OK);
    ASSERT_EQ(PostTo(1, 55, "again"), LYR_OK);
    EXPECT_EQ(log.WaitCount(1).size(), 1u);
}

// The show commands run in another task than the one that renames or
// releases an application: every name they print is a whole one.
TEST_F(AppTest, ShowCommandsPrintWholeNamesWhileTheNameIsReplaced) {
    test::ScreenCapture screen;
    StartApps();
    const std::string names[2] = {"AppA", "RenamedWhileShown"};
    std::atomic<bool> done{false};
    std::thread renamer([&] {
        // The last round has i = 2999, an odd number, so the name left at the end is always
        // names[1], which the loop after the join looks for.
        for (int i = 0; i < 3000; ++i) app.SetName(names[i % 2].c_str());
        done.store(true);
    });
    // Shows run while names change, at most 100 times, so that the output stays bounded if the
    // renamer is slow.
    for (int shows = 0; shows < 100 && !done.load(); ++shows) {
        LyrInstShow(kA);
        LyrAppShow();
    }
    renamer.join();
    // The shows may have filled the log queue, which then drops records:
    // ask again until the last name comes through.
    bool last = false;
    for (int i = 0; i < 50 && !last; ++i) {
        LyrInstShow(kA);
        last = screen.WaitFor("application: RenamedWhileShown\n", 200);
    }
    ASSERT_TRUE(last);
    std::istringstream lines(screen.Text());
    int seen = 0;
    for (std::string line; std::getline(lines, line);) {
        // The first prefix is printed by LyrInstShow, the second by LyrAppShow, whose closing
        // quote is taken off before comparing.
        for (const std::string prefix : {"application: ", "app 10 : \""}) {
            if (line.rfind(prefix, 0) != 0) continue;
            std::string name = line.substr(prefix.size());
            if (!name.empty() && name.back() == '"') name.pop_back();
            EXPECT_TRUE(name == names[0] || name == names[1]) << line;
            ++seen;
        }
    }
    // Guards against an empty check: without a matching line the loop above would compare nothing
    // and pass.
    EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace lyr
