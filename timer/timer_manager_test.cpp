// The timing wheel and the absolute list, driven by a made-up clock and a
// recording post function.
#include "timer/timer_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "mem/mem_pools.h"

namespace lyr {
namespace {

struct Posted {
    uint16_t appId;
    uint16_t instId;
    uint16_t event;
    uint32_t param;
    uint64_t atMs;  // the made-up clock when it was posted
};

struct Forgot {
    uint16_t appId;
    uint16_t instId;
    uint32_t timerNo;
    const void* node;
};

// The made-up world: one instance of it per test process.
uint32_t g_tick = 0;
uint64_t g_clockMs = 0;  // the same, unwrapped
int64_t g_calendar = 0;
int g_postResult = 0;
int g_processed = 0;
std::vector<Posted> g_posted;
std::vector<Forgot> g_forgot;

uint32_t FakeTick() { return g_tick; }
int64_t FakeCalendar() { return g_calendar; }
int FakePost(uint16_t appId, uint16_t instId, uint16_t event, uint32_t param) {
    g_posted.push_back({appId, instId, event, param, g_clockMs});
    return g_postResult;
}
void FakeProcessed(uint16_t) { ++g_processed; }
void FakeForget(uint16_t appId, uint16_t instId, uint32_t timerNo, const void* node) {
    g_forgot.push_back({appId, instId, timerNo, node});
}

constexpr TimerEnv kFakeEnv = {FakeTick, FakeCalendar, FakePost, FakeProcessed, FakeForget};

class TimerWheel : public ::testing::Test {
protected:
    void SetUp() override {
        g_posted.clear();
        g_forgot.clear();
        g_postResult = 0;
        g_processed = 0;
        SetClock(1000);
        mgr_ = std::make_unique<CTimerManager>(&kFakeEnv, &TimerStack);
        mgr_->Start();
    }
    void TearDown() override { mgr_->ClearTimers(); }

    // The clock starts at `base`; the 32-bit tick wraps with it.
    static void SetClock(uint64_t ms) {
        g_clockMs = ms;
        g_tick = static_cast<uint32_t>(ms);
    }
    // Moves the clock forward to `ms` in steps of one jiffy, with one pass
    // of the wheel after each step, as the timer task would.
    void RunUntil(uint64_t ms) {
        if (ms < g_clockMs) return;
        for (uint64_t t = g_clockMs + 100; t < ms; t += 100) {
            SetClock(t);
            mgr_->RunTimers();
        }
        SetClock(ms);
        mgr_->RunTimers();
    }
    TimerNode* Arm(uint32_t ms, uint32_t no = 1, uint16_t app = 7, uint16_t inst = 2) {
        TimerNode* n = mgr_->AddRelTimer(app, inst, no, ms, no * 10);
        EXPECT_NE(n, nullptr);
        return n;
    }

    std::unique_ptr<CTimerManager> mgr_;
};

TEST_F(TimerWheel, FilesTimersAtTheLevelBoundaries) {
    ASSERT_EQ(mgr_->CurJiffy(), 10u);
    struct Case {
        uint32_t ms;
        int level;
        int slot;
    } cases[] = {
        {0, 1, 10},             // due now: the slot processed next
        {250, 1, 13},           // 1250 ms -> jiffy 13
        {25500, 1, 265 & 255},  // 255 jiffies ahead: still level 1
        {25501, 2, 1},          // 256 ahead
        {1638300, 2, (16393 >> 8) & 63},
        {1638301, 3, (16394 >> 14) & 63},
        {0xffffffffu, 4, static_cast<int>(((4294968295ull + 99) / 100 >> 20) & 63)},
    };
    for (const Case& c : cases) {
        TimerNode* n = Arm(c.ms);
        int level = -1, slot = -1;
        mgr_->Locate(n, &level, &slot);
        EXPECT_EQ(level, c.level) << c.ms << " ms";
        EXPECT_EQ(slot, c.slot) << c.ms << " ms";
    }
}

// Every length fires in the first pass in which the clock has reached its
// expiry rounded up to 100 ms, never earlier, also after cascades.
TEST_F(TimerWheel, FiresNeverEarlyAcrossAllLevels) {
    const uint32_t lengths[] = {0, 1, 150, 250, 25500, 25501, 1638300, 1638301, 70000000};
    for (uint32_t i = 0; i < std::size(lengths); ++i) Arm(lengths[i], i + 1);
    for (uint32_t i = 0; i < std::size(lengths); ++i) {
        const uint64_t due = (1000 + uint64_t{lengths[i]} + 99) / 100 * 100;
        RunUntil(due - 1);
        ASSERT_EQ(g_posted.size(), i) << lengths[i] << " ms fired early";
        RunUntil(due);
        ASSERT_EQ(g_posted.size(), i + 1) << lengths[i] << " ms did not fire at " << due;
        EXPECT_EQ(g_posted[i].event, i + 1);
        EXPECT_EQ(g_posted[i].param, (i + 1) * 10);
        EXPECT_EQ(g_posted[i].appId, 7);
        EXPECT_EQ(g_posted[i].instId, 2);
    }
    EXPECT_EQ(mgr_->ActiveNum(), 0);
    EXPECT_EQ(g_processed, static_cast<int>(std::size(lengths)));
    EXPECT_EQ(g_forgot.size(), std::size(lengths));
}

TEST_F(TimerWheel, EqualTimersFireInArmingOrder) {
    for (uint32_t no = 1; no <= 5; ++no) Arm(40000, no);  // level 2, cascaded once
    for (uint32_t no = 6; no <= 10; ++no) Arm(300, no);
    RunUntil(1000 + 40000);
    ASSERT_EQ(g_posted.size(), 10u);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(g_posted[i].event, 6 + i);
        EXPECT_EQ(g_posted[5 + i].event, 1 + i);
    }
}

TEST_F(TimerWheel, FailedPostsAreRetried100TimesThenDropped) {
    g_postResult = 1;
    TimerNode* armed = Arm(200, 65537);
    const int32_t freeArmed = TimerStack().FreeNum();
    RunUntil(1000 + 200 + 101 * 500);
    ASSERT_EQ(g_posted.size(), 101u);
    // Attempt k is due at 1200 + k * (200 + 101) ms and posted in that jiffy.
    for (uint64_t k = 0; k < g_posted.size(); ++k) {
        EXPECT_GE(g_posted[k].atMs, 1200 + k * 301);
        EXPECT_LT(g_posted[k].atMs, 1200 + k * 301 + 100);
    }
    EXPECT_EQ(mgr_->ReorderNum(), 100);
    EXPECT_EQ(mgr_->DroppedNum(), 1);
    EXPECT_EQ(mgr_->ActiveNum(), 0);
    EXPECT_EQ(TimerStack().FreeNum(), freeArmed + 1);
    // The entry removed is the full number; the event is its low 16 bits.
    ASSERT_EQ(g_forgot.size(), 1u);
    EXPECT_EQ(g_forgot[0].timerNo, 65537u);
    EXPECT_EQ(g_forgot[0].node, armed);  // by its own handle, not any entry of the number
    EXPECT_EQ(g_posted[0].event, 1);
}

// A timer whose retry lands exactly one round (256 jiffies) later waits for
// that round instead of being posted again in the same pass.
TEST_F(TimerWheel, RetryOneRoundAheadWaitsItsRound) {
    g_postResult = 1;
    Arm(25400);  // fires in jiffy 264; the retry is due in jiffy 520, the same slot
    RunUntil(1000 + 25500);
    ASSERT_EQ(g_posted.size(), 1u);
    EXPECT_EQ(g_posted[0].atMs, 26400u);
    RunUntil(1000 + 25500 * 2 + 100);
    ASSERT_EQ(g_posted.size(), 2u);
    EXPECT_EQ(g_posted[1].atMs, 52000u);
}

TEST_F(TimerWheel, KillChecksThatTheHandleStillDenotesTheTimer) {
    TimerNode* fired = Arm(100, 5, 7, 2);
    RunUntil(1100);
    ASSERT_EQ(g_posted.size(), 1u);
    // The record is reused at once (the pool is a stack) by another timer.
    TimerNode* other = Arm(1000, 6, 8, 3);
    ASSERT_EQ(other, fired);
    struct Kill {
        uint16_t app, inst;
        uint32_t no;
        TimerNode* node;
    } refused[] = {
        {7, 2, 5, fired},          // the fired timer's numbers
        {8, 3, 6 + 65536, other},  // same low 16 bits, other number
        {8, 4, 6, other},          // another instance
        {9, 3, 6, other},          // another application
        {8, 3, 6, nullptr},        // null handle
    };
    for (const Kill& k : refused) EXPECT_FALSE(mgr_->KillTimerNode(k.app, k.inst, k.no, k.node));
    EXPECT_EQ(mgr_->KilledNum(), 0);
    EXPECT_TRUE(mgr_->KillTimerNode(8, 3, 6, other));
    EXPECT_EQ(mgr_->KilledNum(), 1);
    EXPECT_FALSE(mgr_->KillTimerNode(8, 3, 6, other));  // twice
    EXPECT_EQ(mgr_->KilledNum(), 1);
    RunUntil(5000);
    EXPECT_EQ(g_posted.size(), 1u);
    EXPECT_EQ(mgr_->ActiveNum(), 0);
}

TEST_F(TimerWheel, KeepsOrderAndTimeAcrossTheTickWrap) {
    const uint64_t base = (uint64_t{1} << 32) - 450;
    SetClock(base);
    mgr_->ClearTimers();
    mgr_ = std::make_unique<CTimerManager>(&kFakeEnv, &TimerStack);
    mgr_->Start();
    Arm(300, 1);   // before the wrap
    Arm(1000, 2);  // after it
    Arm(1000, 3);
    const uint64_t due1 = (base + 300 + 99) / 100 * 100;
    const uint64_t due2 = (base + 1000 + 99) / 100 * 100;
    RunUntil(due1 - 1);
    EXPECT_TRUE(g_posted.empty());
    RunUntil(due2 - 1);  // the tick has wrapped to a small value
    ASSERT_LT(g_tick, 1000u);
    ASSERT_EQ(g_posted.size(), 1u);
    RunUntil(due2);
    ASSERT_EQ(g_posted.size(), 3u);
    EXPECT_EQ(g_posted[1].event, 2);
    EXPECT_EQ(g_posted[2].event, 3);
}

TEST_F(TimerWheel, CatchesUpAStallIn513JiffySteps) {
    for (uint32_t k = 1; k <= 600; ++k) Arm(k * 100, k);
    SetClock(1000 + 60000);
    mgr_->RunTimers();
    EXPECT_EQ(mgr_->CurJiffy(), 10u + 513u);
    EXPECT_EQ(g_posted.size(), 512u);  // jiffies 11..522; jiffy 10 held nothing
    mgr_->RunTimers();
    EXPECT_EQ(mgr_->CurJiffy(), 10u + 601u);
    EXPECT_EQ(g_posted.size(), 600u);
    for (uint32_t i = 0; i < 600; ++i) EXPECT_EQ(g_posted[i].event, i + 1);
}

TEST_F(TimerWheel, RegistryShowsTheFirst255AndAllFire) {
    std::vector<TimerNode*> nodes;
    for (uint32_t k = 1; k <= 300; ++k) nodes.push_back(Arm(500, k));
    EXPECT_EQ(mgr_->ShowCount(), 255);
    // A killed shown timer frees its entry; the registry stays consistent.
    ASSERT_TRUE(mgr_->KillTimerNode(7, 2, 1, nodes[0]));
    int seen = 0;
    mgr_->ForEachShown([&](int i, const TimerNode& n, int32_t left) {
        EXPECT_EQ(i, ++seen);
        EXPECT_NE(n.timerId, 1u);
        EXPECT_EQ(left, 500);
    });
    EXPECT_EQ(seen, 254);
    RunUntil(1500);
    EXPECT_EQ(g_posted.size(), 299u);
    EXPECT_EQ(mgr_->ShowCount(), 0);
}

TEST_F(TimerWheel, TimersArmedBeforeTheStartKeepTheirExpiry) {
    SetClock(0);
    auto early = std::make_unique<CTimerManager>(&kFakeEnv, &TimerStack);  // curJiffy 0
    ASSERT_NE(early->AddRelTimer(7, 2, 1, 250, 0), nullptr);
    SetClock(5000000);  // the service starts much later on the same clock
    ASSERT_NE(early->AddRelTimer(7, 2, 2, 250, 0), nullptr);
    early->Start();
    early->RunTimers();
    ASSERT_EQ(g_posted.size(), 1u);  // the first one is overdue
    EXPECT_EQ(g_posted[0].event, 1);
    SetClock(5000299);
    early->RunTimers();
    ASSERT_EQ(g_posted.size(), 1u);
    SetClock(5000300);
    early->RunTimers();
    ASSERT_EQ(g_posted.size(), 2u);
    early->ClearTimers();
}

TEST_F(TimerWheel, AbsoluteTimersFireInTimeOrderAndRetryWithoutLimit) {
    g_calendar = 1000000;
    ASSERT_NE(mgr_->AddAbsTimer(7, 2, 1, 1000010, 0), nullptr);
    ASSERT_NE(mgr_->AddAbsTimer(7, 2, 2, 1000005, 0), nullptr);
    ASSERT_NE(mgr_->AddAbsTimer(7, 2, 3, 1000010, 0), nullptr);  // equal: after 1
    ASSERT_NE(mgr_->AddAbsTimer(7, 2, 4, 1000020, 0), nullptr);
    mgr_->CheckAbsTimers();
    EXPECT_TRUE(g_posted.empty());
    g_calendar = 1000010;
    g_postResult = 1;
    for (int i = 0; i < 3; ++i) mgr_->CheckAbsTimers();
    EXPECT_EQ(g_posted.size(), 9u);
    EXPECT_EQ(mgr_->ActiveNum(), 4);
    g_posted.clear();
    g_postResult = 0;
    mgr_->CheckAbsTimers();
    ASSERT_EQ(g_posted.size(), 3u);
    EXPECT_EQ(g_posted[0].event, 2);
    EXPECT_EQ(g_posted[1].event, 1);
    EXPECT_EQ(g_posted[2].event, 3);
    EXPECT_EQ(mgr_->ActiveNum(), 1);
    EXPECT_TRUE(g_forgot.empty());  // absolute timers leave their entries
    EXPECT_EQ(mgr_->ReorderNum(), 0);
    // Killed by id: first match only, and not counted as killed.
    EXPECT_EQ(mgr_->KillAbsTimerById(7, 2, 9), 0);
    EXPECT_EQ(mgr_->KillAbsTimerById(7, 2, 4), 1);
    EXPECT_EQ(mgr_->KillAbsTimerById(7, 2, 4), 0);
    EXPECT_EQ(mgr_->KilledNum(), 0);
    EXPECT_EQ(mgr_->ActiveNum(), 0);
}

TEST_F(TimerWheel, ClearGivesEveryTimerBack) {
    Arm(100);
    Arm(50000);
    Arm(0xffffffffu);
    ASSERT_NE(mgr_->AddAbsTimer(7, 2, 9, 2000000000, 0), nullptr);
    const int32_t freeArmed = TimerStack().FreeNum();
    ASSERT_EQ(mgr_->ActiveNum(), 4);
    mgr_->ClearTimers();
    EXPECT_EQ(mgr_->ActiveNum(), 0);
    EXPECT_EQ(mgr_->ShowCount(), 0);
    EXPECT_EQ(TimerStack().FreeNum(), freeArmed + 4);
    g_calendar = 2000000001;
    mgr_->CheckAbsTimers();
    RunUntil(1000 + 100000);
    EXPECT_TRUE(g_posted.empty());
    mgr_->ClearTimers();  // twice, and on an empty wheel
}

}  // namespace
}  // namespace lyr
