// The order a program can observe in one application's main mailbox when
// many tasks post into it: each sender's posts in the order made, a post
// that happens before another delivered first, and the drop rule at its
// limit with several senders at once. Each runs with the mailbox's lanes
// and with the single ring that replaces them where the processor's
// counter cannot order them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/core_testutil.h"
#include "os/mailbox.h"

namespace lyr {
namespace {

using test::RecApp;
using test::RecInst;

constexpr uint16_t kX = 20;   // the application every post goes to
constexpr uint16_t kB0 = 30;  // the relays of the causal chains
constexpr int kChains = 4;

struct Tag {
    uint32_t who;
    uint32_t seq;
};

Tag TagOf(const CMessage& m) {
    Tag t{~0u, ~0u};
    if (m.length == sizeof t) std::memcpy(&t, m.content, sizeof t);
    return t;
}

int PostTag(uint16_t app, uint16_t event, Tag t, int dropIfFull = 0) {
    return LyrPostMsg(LYR_MAKE_ID(app, 1), event, &t, sizeof t, 0, 0, 0, dropIfFull, MSGT_POST, 2000);
}

// The applications outlive their tasks: members, destroyed after the
// platform has quit. The parameter: lanes wanted (else the ring).
class PostOrderTest : public test::PlatformTest, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ForceSingleRingForTest(!GetParam());
        test::PlatformTest::SetUp();
    }
    void TearDown() override {
        test::PlatformTest::TearDown();
        ForceSingleRingForTest(false);
    }
    // The main mailbox of `app` is of the kind this run is about.
    static void ExpectKind(uint16_t app) {
        EXPECT_EQ(Mailbox::HasLanes(SendQueIdFind(app)), GetParam() && LaneStampsUsable());
    }

    test::Gate gate;
    RecApp<1> x[5];
    RecApp<1> relays[kChains];
};

// Chain c: a task posts m1 (c, r) to X, then posts (c, r) to relay c; the
// relay, on receipt, posts m2 (c, r) to X. m1 happened before m2, so X must
// see it first. The chains run at once, each with many rounds in flight.
TEST_P(PostOrderTest, APostThatHappensBeforeAnotherIsDeliveredFirst) {
    constexpr uint32_t kRounds = 3000;
    constexpr uint16_t kM1 = 600, kTrigger = 601, kM2 = 602;
    RecApp<1>& x = this->x[0];
    std::vector<char> seenM1(kChains * kRounds, 0);  // X's task only
    std::atomic<uint32_t> m2Seen{0};
    std::atomic<uint32_t> early{0};
    std::atomic<uint32_t> malformed{0};
    x.instances[0].onMessage = [&](RecInst&, CMessage& m) {
        Tag t = TagOf(m);
        if (t.who >= kChains || t.seq >= kRounds) {
            malformed.fetch_add(1);
            return;
        }
        if (m.event == kM1) seenM1[t.who * kRounds + t.seq] = 1;
        if (m.event == kM2) {
            if (seenM1[t.who * kRounds + t.seq] == 0) early.fetch_add(1);
            m2Seen.fetch_add(1);
        }
    };
    ASSERT_EQ(x.CreateApp("X", kX, 90, 60000, 0), LYR_OK);
    ExpectKind(kX);
    for (int c = 0; c < kChains; ++c) {
        relays[c].instances[0].onMessage = [](RecInst& self, CMessage& m) {
            if (m.event == kTrigger) {
                Tag t = TagOf(m);
                self.Post(LYR_MAKE_ID(kX, 1), kM2, std::string(reinterpret_cast<const char*>(&t), sizeof t));
            }
        };
        std::string name = "Relay" + std::to_string(c);
        ASSERT_EQ(relays[c].CreateApp(name.c_str(), static_cast<uint16_t>(kB0 + c), 90, 60000, 0), LYR_OK);
    }
    std::vector<std::thread> chains;
    std::atomic<uint32_t> refused{0};
    for (uint32_t c = 0; c < kChains; ++c) {
        chains.emplace_back([&, c] {
            for (uint32_t r = 0; r < kRounds; ++r) {
                if (PostTag(kX, kM1, {c, r}) != LYR_OK) refused.fetch_add(1);
                if (PostTag(static_cast<uint16_t>(kB0 + c), kTrigger, {c, r}) != LYR_OK) refused.fetch_add(1);
            }
        });
    }
    for (auto& t : chains) t.join();
    ASSERT_EQ(refused.load(), 0u);
    ASSERT_TRUE(test::WaitUntil([&] { return m2Seen.load() == kChains * kRounds; }, 60000)) << m2Seen.load();
    EXPECT_EQ(early.load(), 0u) << "a second post overtook the one that happened before it";
    EXPECT_EQ(malformed.load(), 0u);
}

// 1 to 16 tasks post at once; X sees each one's posts in the order made.
TEST_P(PostOrderTest, EverySendersPostsArriveInTheOrderMade) {
    constexpr uint32_t kEach = 2000;
    constexpr uint16_t kEvent = 610;
    uint16_t appId = kX;
    for (uint32_t senders : {1u, 2u, 4u, 8u, 16u}) {
        SCOPED_TRACE(testing::Message() << senders << " senders");
        RecApp<1>& x = this->x[appId - kX];
        std::vector<uint32_t> next(senders, 0);  // X's task only
        std::atomic<uint32_t> got{0};
        std::atomic<uint32_t> outOfOrder{0};
        x.instances[0].onMessage = [&](RecInst&, CMessage& m) {
            Tag t = TagOf(m);
            if (t.who >= senders || t.seq != next[t.who])
                outOfOrder.fetch_add(1);
            else
                ++next[t.who];
            got.fetch_add(1);
        };
        ASSERT_EQ(x.CreateApp("X", appId, 90, 60000, 0), LYR_OK);
        ExpectKind(appId);
        std::vector<std::thread> threads;
        for (uint32_t s = 0; s < senders; ++s) {
            threads.emplace_back([&, s] {
                for (uint32_t i = 0; i < kEach; ++i) PostTag(appId, kEvent, {s, i});
            });
        }
        for (auto& t : threads) t.join();
        ASSERT_TRUE(test::WaitUntil([&] { return got.load() == senders * kEach; }, 60000)) << got.load();
        EXPECT_EQ(outOfOrder.load(), 0u);
        ++appId;  // the next case gets an application of its own
    }
}

// X is held in its first record; several tasks then post with the drop rule
// at once. Every post is either queued or dropped and counted; drops begin
// only once maxWaiting records wait, and each sender overshoots by at most
// the one post it had under way.
TEST_P(PostOrderTest, DropRuleHoldsAtTheLimitWithSeveralSenders) {
    constexpr uint16_t kLimit = 50;
    constexpr uint32_t kSenders = 8;
    constexpr uint32_t kEach = 40;
    constexpr uint16_t kHold = 620, kEvent = 621;
    test::ScreenCapture screen;  // the drop texts go to the screen
    RecApp<1>& x = this->x[0];
    std::atomic<uint32_t> delivered{0};
    x.instances[0].onMessage = [&](RecInst&, CMessage& m) {
        if (m.event == kHold) gate.Pass();
        delivered.fetch_add(1);
    };
    ASSERT_EQ(x.CreateApp("X", kX, 90, kLimit, 0), LYR_OK);
    ExpectKind(kX);
    ASSERT_EQ(PostTag(kX, kHold, {0, 0}, 1), LYR_OK);
    ASSERT_TRUE(test::WaitUntil([&] { return x.GetMsgWaitingNum() == 0 && x.GetMsgIncomeNum() == 1; }));
    std::atomic<uint32_t> queued{0};
    std::atomic<uint32_t> refused{0};
    std::vector<std::thread> threads;
    for (uint32_t s = 0; s < kSenders; ++s) {
        threads.emplace_back([&, s] {
            for (uint32_t i = 0; i < kEach; ++i) {
                if (PostTag(kX, kEvent, {s, i}, 1) == LYR_OK)
                    queued.fetch_add(1);
                else
                    refused.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(queued.load() + refused.load(), kSenders * kEach);
    EXPECT_EQ(x.msgdropped, refused.load());
    EXPECT_GE(queued.load(), kLimit);
    EXPECT_LE(queued.load(), kLimit + kSenders - 1);
    EXPECT_EQ(x.GetMsgWaitingNum(), queued.load());
    EXPECT_EQ(x.GetMsgIncomeNum(), queued.load() + 1);
    gate.Open();
    ASSERT_TRUE(test::WaitUntil([&] { return delivered.load() == queued.load() + 1; }));
    EXPECT_EQ(x.GetMsgWaitingNum(), 0u);
}

// msgWaitingTop is the most records that waited behind the task: those
// posted while X is held in its first record (not that one), and no more
// when posts are then taken one at a time; an application that only ever
// gets one record at a time shows 1.
TEST_P(PostOrderTest, WaitingTopIsTheMostRecordsThatWaited) {
    constexpr uint32_t kBehind = 7;
    constexpr uint32_t kExchanges = 200;
    constexpr uint16_t kHold = 630, kEvent = 631;
    RecApp<1>& x = this->x[0];
    RecApp<1>& y = this->x[1];
    std::atomic<uint32_t> delivered{0};
    x.instances[0].onMessage = [&](RecInst&, CMessage& m) {
        if (m.event == kHold) gate.Pass();
        delivered.fetch_add(1);
    };
    y.instances[0].onMessage = [&](RecInst&, CMessage&) { delivered.fetch_add(1); };
    ASSERT_EQ(x.CreateApp("X", kX, 90, 100, 0), LYR_OK);
    ASSERT_EQ(y.CreateApp("Y", kX + 1, 90, 100, 0), LYR_OK);
    ExpectKind(kX);
    ASSERT_EQ(PostTag(kX, kHold, {0, 0}, 1), LYR_OK);
    ASSERT_TRUE(test::WaitUntil([&] { return x.GetMsgWaitingNum() == 0 && x.GetMsgIncomeNum() == 1; }));
    for (uint32_t i = 0; i < kBehind; ++i) ASSERT_EQ(PostTag(kX, kEvent, {0, i}, 1), LYR_OK);
    EXPECT_EQ(x.msgWaitingTop, kBehind);
    gate.Open();
    ASSERT_TRUE(test::WaitUntil([&] { return delivered.load() == kBehind + 1; }));
    uint32_t expected = kBehind + 1;
    for (uint32_t i = 0; i < kExchanges; ++i) {
        ASSERT_EQ(PostTag(i % 2 == 0 ? kX : static_cast<uint16_t>(kX + 1), kEvent, {1, i}, 1), LYR_OK);
        ++expected;
        ASSERT_TRUE(test::WaitUntil([&] { return delivered.load() == expected; }));
    }
    EXPECT_EQ(x.msgWaitingTop, kBehind);
    EXPECT_EQ(y.msgWaitingTop, 1u);
    EXPECT_EQ(x.GetMsgWaitingNum(), 0u);
    EXPECT_EQ(y.GetMsgWaitingNum(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PostOrderTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Lanes" : "Ring"; });

}  // namespace
}  // namespace lyr
