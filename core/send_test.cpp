/*
 * Checks synchronous sends between two applications, both from inside an instance and from the
 * test thread through LyrSend and SendByAlias: what comes back when a reply fits, is too long, is
 * late or never comes. StartApps attaches a delivery log to each application and creates both, and
 * a test then scripts instances by setting their onMessage. For instance sends, Trigger posts
 * event 500 to the sender's instance 1, whose handler does the send on the application's task and
 * leaves the result in outcome, where the test waits for it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/core_testutil.h"
#include "os/atomic_field.h"
#include "core/platform_global.h"
#include "core/post.h"

namespace lyr {
namespace {

using test::Delivery;
using test::RecApp;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kS = 20;  // sends
constexpr uint16_t kR = 21;  // receives and replies

long MsSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// What an instance's send returned, handed back to the test.
struct SendOutcome {
    // Stored last by the handler and checked first by the test. That order makes the plain fields
    // below readable from the test thread without a lock.
    std::atomic<int> done{0};
    int result = -1;
    // Starts at a length no case expects, so a first send that never writes it is noticed.
    uint16_t ackLen = 0xffff;
    std::string reply;
    long tookMs = 0;
};

class SendTest : public test::PlatformTest {
protected:
    void StartApps() {
        test::Attach(sender, &sent);
        test::Attach(receiver, &received);
        ASSERT_EQ(sender.CreateApp("Sender", kS, 90, 64, 0), LYR_OK);
        ASSERT_EQ(receiver.CreateApp("Receiver", kR, 90, 64, 0), LYR_OK);
    }
    // Instance 1 of the sender sends to `dst` when it gets event 500.
    void SendOnTrigger(LyrU32 dst, uint16_t ackSize, uint16_t timeout) {
        // The arguments are captured by value because the handler runs after SendOnTrigger has
        // returned.
        sender.instances[0].onMessage = [this, dst, ackSize, timeout](test::RecInst& self, CMessage& m) {
            if (m.event != 500) return;
            // The send is told the buffer holds ackSize bytes, so ackSize must not exceed 64.
            char buf[64] = {};
            auto start = Clock::now();
            outcome.reply.clear();
            outcome.result = self.Send(dst, 501, buf, ackSize, &outcome.ackLen, timeout);
            outcome.tookMs = MsSince(start);
            // The length may be larger than the buffer when the reply did not fit (10 for an
            // ackSize of 8), so bytes are copied only on LYR_OK.
            if (outcome.result == LYR_OK) outcome.reply.assign(buf, outcome.ackLen);
            outcome.done.store(1);
        };
    }
    // The post does not wait for the send it sets off; follow it with WaitOutcome before reading
    // outcome.
    void Trigger() { ASSERT_EQ(LyrPost(LYR_MAKE_ID(kS, 1), 500, nullptr, 0, 0, 0, 0, 2000), LYR_OK); }
    bool WaitOutcome(int ms = 5000) {
        return test::WaitUntil([&] { return outcome.done.load() == 1; }, ms);
    }

    test::Gate gate;  // outlives the tasks that wait at it
    // The logs are declared before the applications that write to them, so they are destroyed
    // after them.
    test::DeliveryLog sent;
    test::DeliveryLog received;
    RecApp<3> sender;
    RecApp<3> receiver;
    SendOutcome outcome;
};

TEST_F(SendTest, InstanceSendGetsTheReplyOrItsLength) {
    struct Case {
        std::vector<std::string> acks;  // SetSyncAck calls of the receiver
        uint16_t ackSize;
        int result;
        uint16_t ackLen;
        std::string reply;
    } cases[] = {
        {{}, 16, LYR_OK, 0, ""},                         // never acked: empty reply
        {{"first", "second"}, 16, LYR_OK, 6, "second"},  // only the last reply goes
        {{"0123456789"}, 8, LYR_REPLY_TOO_BIG, 10, ""},  // does not fit
    };
    StartApps();
    for (const Case& c : cases) {
        // Without this reset WaitOutcome would see the previous round's 1 and return before the
        // new send is done.
        outcome.done.store(0);
        receiver.instances[0].onMessage = [&c](test::RecInst& self, CMessage&) {
            for (const std::string& a : c.acks) EXPECT_EQ(self.Ack(a), LYR_OK);
        };
        // Timeout 0 still waits for the answer in an instance's send, as the LYR_OK cases show;
        // LyrSend with 0 gives up at once.
        SendOnTrigger(LYR_MAKE_ID(kR, 1), c.ackSize, 0);
        Trigger();
        ASSERT_TRUE(WaitOutcome());
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.ackLen, c.ackLen);
        EXPECT_EQ(outcome.reply, c.reply);
    }
    auto got = received.Snapshot();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].type, MSGT_INST_SEND);
    EXPECT_EQ(got[0].srcid, LYR_MAKE_ID(kS, 1));
    EXPECT_EQ(received.Size(), 3u);
    // Outside a delivery there is no record to attach a reply to.
    EXPECT_EQ(receiver.instances[0].Ack("late"), LYR_FAIL);
}

// While instance 1 is inside its send, the shared task cannot deliver to instance 2, so 601 and
// 602 have to be kept. They must still come before 603, which is posted only after the send
// returned.
TEST_F(SendTest, RecordsArrivingDuringASendAreHandledFirstAfterIt) {
    StartApps();
    // The receiver posts two records to the sender's instance 2 before it
    // answers; the sender's instance 1 posts a third after its send returns.
    receiver.instances[0].onMessage = [](test::RecInst& self, CMessage&) {
        self.Post(LYR_MAKE_ID(kS, 2), 601, "p1");
        self.Post(LYR_MAKE_ID(kS, 2), 602, "p2");
        self.Ack("ok");
    };
    SendOnTrigger(LYR_MAKE_ID(kR, 1), 16, 0);
    // Copies the handler SendOnTrigger just installed, so that the wrapper below can run it and
    // then post the third record.
    auto inner = sender.instances[0].onMessage;
    sender.instances[0].onMessage = [inner](test::RecInst& self, CMessage& m) {
        inner(self, m);
        if (m.event == 500) self.Post(LYR_MAKE_ID(kS, 2), 603, "p3");
    };
    Trigger();
    ASSERT_TRUE(WaitOutcome());
    EXPECT_EQ(outcome.result, LYR_OK);
    EXPECT_EQ(outcome.reply, "ok");
    std::vector<uint16_t> events;
    // The outcome is published before 603 is posted, so the test has to wait for all four
    // deliveries here.
    for (const Delivery& d : sent.WaitCount(4)) events.push_back(d.event);
    EXPECT_EQ(events, (std::vector<uint16_t>{500, 601, 602, 603}));
}

TEST_F(SendTest, InstanceSendTimesOutThenHandlesWhatArrived) {
    StartApps();
    receiver.instances[0].onMessage = [&](test::RecInst& self, CMessage&) {
        self.Post(LYR_MAKE_ID(kS, 2), 611, "during");
        // Holds back the receiver's answer until the test opens the gate, which it does only after
        // the send has timed out.
        gate.Pass();
    };
    SendOnTrigger(LYR_MAKE_ID(kR, 1), 16, 500);
    Trigger();
    ASSERT_TRUE(WaitOutcome());
    gate.Open();
    EXPECT_EQ(outcome.result, LYR_NO_REPLY);
    EXPECT_GE(outcome.tookMs, 500);
    EXPECT_LT(outcome.tookMs, 3000);
    auto got = sent.WaitCount(2);
    ASSERT_EQ(got.size(), 2u);
    // Entry 0 is the trigger, 500; the record that arrived during the wait follows it once the
    // handler returns.
    EXPECT_EQ(got[1].event, 611);
    EXPECT_EQ(got[1].inst, 2);
}

TEST_F(SendTest, LyrSendReplyFitsOrReportsItsLength) {
    StartApps();
    receiver.instances[0].onMessage = [](test::RecInst& self, CMessage&) { self.Ack("0123456789"); };
    ASSERT_EQ(receiver.instances[0].SetAlias("rcv", 3), LYR_OK);
    struct Case {
        bool byAlias;
        uint16_t size;
        int result;
    } cases[] = {{false, 16, LYR_OK}, {false, 8, LYR_REPLY_TOO_BIG}, {true, 16, LYR_OK}, {true, 8, LYR_REPLY_TOO_BIG}};
    for (const Case& c : cases) {
        char buf[16] = {};
        uint16_t len = 0;
        int r = c.byAlias ? SendByAlias("rcv", 3, kR, 700, "x", 1, 0, 0, 0, buf, c.size, &len, 2000)
                          : LyrSend(LYR_MAKE_ID(kR, 1), 700, "x", 1, 0, 0, 0, buf, c.size, &len, 2000);
        EXPECT_EQ(r, c.result) << c.byAlias << " " << c.size;
        // The full reply length is reported in all four cases, also when only 8 bytes were
        // offered, so a caller can learn the size it needs.
        EXPECT_EQ(len, 10);
        if (r == LYR_OK) {
            EXPECT_EQ(std::string(buf, len), "0123456789");
        }
    }
    auto got = received.WaitCount(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].type, MSGT_CALL_SEND);
}

TEST_F(SendTest, LyrSendTimeoutsAndAStaleReplyNeverAnswersTheNextCall) {
    StartApps();
    receiver.instances[0].onMessage = [&](test::RecInst& self, CMessage&) {
        gate.Pass();
        self.Ack("stale");
    };
    receiver.instances[1].onMessage = [](test::RecInst& self, CMessage&) { self.Ack("fresh"); };
    char buf[16] = {};
    uint16_t len = 0;

    auto start = Clock::now();
    // The call gives up at once, yet the message is still delivered, as the wait for one logged
    // delivery below confirms.
    EXPECT_EQ(LyrSend(LYR_MAKE_ID(kR, 1), 710, nullptr, 0, 0, 0, 0, buf, 16, &len, 0), LYR_NO_REPLY);
    EXPECT_LT(MsSince(start), 1000) << "timeout 0 does not wait";
    gate.Open();
    ASSERT_EQ(received.WaitCount(1).size(), 1u);
    // The receiver must be finished with 710 before the gate closes again, or its handler could be
    // caught there. The delivery count is awaited first because curMsg is null in an idle receiver
    // too.
    ASSERT_TRUE(test::WaitUntil([&] { return AtomicLoad(receiver.curMsg) == nullptr; })) << "answered";
    gate.Close();

    start = Clock::now();
    EXPECT_EQ(LyrSend(LYR_MAKE_ID(kR, 1), 711, nullptr, 0, 0, 0, 0, buf, 16, &len, 200), LYR_NO_REPLY);
    EXPECT_GE(MsSince(start), 200);
    gate.Open();
    ASSERT_EQ(received.WaitCount(2).size(), 2u);
    // Both late replies had nobody waiting; the next call gets its own.
    ASSERT_TRUE(test::WaitUntil([&] { return AtomicLoad(receiver.curMsg) == nullptr; }));
    // Instance 2 answers "fresh", so a leftover answer to 710 or 711 would show as "stale" in the
    // buffer.
    EXPECT_EQ(LyrSend(LYR_MAKE_ID(kR, 2), 712, nullptr, 0, 0, 0, 0, buf, 16, &len, 2000), LYR_OK);
    EXPECT_EQ(std::string(buf, len), "fresh");

    // An absent application gives LYR_FAIL, which sets it apart from a receiver that exists but
    // does not answer in time.
    EXPECT_EQ(LyrSend(LYR_MAKE_ID(99, 1), 713, nullptr, 0, 0, 0, 0, buf, 16, &len, 2000), LYR_FAIL)
        << "no such application";
}

}  // namespace
}  // namespace lyr
