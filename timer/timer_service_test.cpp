// The timer service with the real platform: timeouts arrive as messages in
// an application's instance, in real time, on the real or a shifted tick.
#include "core/layer_hooks.h"
#include "timer/timer_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/platform_global.h"
#include "logging/screen.h"
#include "mem/mem_pools.h"
#include "os/os_internal.h"
#include "testing/test_support.h"

namespace lyr {
namespace {

constexpr uint16_t kAppId = 21;
constexpr uint16_t kDoSend = 700;  // makes instance 1 send to instance 2 and time out

struct Arrival {
    uint16_t type;
    uint16_t event;
    uint16_t length;
    uint32_t body;
    uint32_t srcid;
    uint32_t tick;  // LyrTickGet on arrival
};

// What the instances saw, shared with the test thread.
struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Arrival> timeouts;
    int sendResult = -1;
    uint32_t sendTicks = 0;

    template <class Pred>
    bool WaitFor(Pred pred, int ms) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(); });
    }
};
Seen g_seen;

class TimerInst : public CInstance {
public:
    void InstanceEntry(CMessage* const msg) override {
        if (msg->type == MSGT_TIMER) {
            Arrival a{msg->type, msg->event, msg->length, 0, msg->srcid, LyrTickGet()};
            if (msg->length == 4) memcpy(&a.body, msg->content, 4);
            std::lock_guard<std::mutex> hold(g_seen.m);
            g_seen.timeouts.push_back(a);
            g_seen.cv.notify_all();
        } else if (msg->event == kDoSend) {
            uint32_t timeout = 0;
            memcpy(&timeout, msg->content, 4);
            char reply[16];
            uint16_t replyLen = 0;
            const uint32_t t0 = LyrTickGet();
            // Instance 2 lives in this same task, which waits here: no reply.
            const int r = send(LYR_MAKE_ID(kAppId, 2), 1, nullptr, 0, 0, reply, sizeof reply, &replyLen,
                               static_cast<uint16_t>(timeout));
            std::lock_guard<std::mutex> hold(g_seen.m);
            g_seen.sendResult = r;
            g_seen.sendTicks = LyrTickGet() - t0;
            g_seen.cv.notify_all();
        }
    }
    using CInstance::KillAbsTimer;
    using CInstance::KillTimer;
    using CInstance::SetAbsTimer;
    using CInstance::SetTimer;
};

using TimerApp = CAppTemplate<TimerInst, 2, 8>;

// A tick that the tests can move: the real tick plus a shift.
std::atomic<uint32_t> g_shift{0};
uint32_t RealTick() {
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint32_t>(ts.tv_sec * 1000ull + ts.tv_nsec / 1000000);
}
uint32_t ShiftedTick() { return RealTick() + g_shift.load(); }

class TimerService : public ::testing::Test {
protected:
    void Start() {
        ASSERT_EQ(LyrInit(0, 0, nullptr, 16, 16), 1);
        app_ = new TimerApp;
        ASSERT_EQ(app_->CreateApp("TimerTest", kAppId, 100, 64, 0), 0);
    }
    void TearDown() override {
        LyrQuit();
        SetTickSource(nullptr);
        delete app_;
    }
    TimerInst& Inst(uint16_t no = 1) { return app_->instances[no - 1]; }
    size_t Count() {
        std::lock_guard<std::mutex> hold(g_seen.m);
        return g_seen.timeouts.size();
    }
    // Waits for the timeout with this event; its arrival, or a type of 0xffff.
    Arrival WaitEvent(uint16_t event, int ms) {
        Arrival found{0xffff, 0, 0, 0, 0, 0};
        g_seen.WaitFor(
            [&] {
                for (const Arrival& a : g_seen.timeouts) {
                    if (a.event == event) {
                        found = a;
                        return true;
                    }
                }
                return false;
            },
            ms);
        return found;
    }
    bool Arrived(uint16_t event) {
        std::lock_guard<std::mutex> hold(g_seen.m);
        for (const Arrival& a : g_seen.timeouts)
            if (a.event == event) return true;
        return false;
    }

    test::ScopedTempDir dir_;
    TimerApp* app_ = nullptr;
};

constexpr int kGenerous = 5000;  // ms of slack for a loaded machine

TEST_F(TimerService, TimeoutArrivesAsTimerMessageNotEarly) {
    Start();
    const uint32_t t0 = LyrTickGet();
    ASSERT_EQ(Inst().SetTimer(5, 300, 0xabcd1234u), 0);
    EXPECT_NE(Inst().FindInstTimerInfo(5), nullptr);
    const Arrival a = WaitEvent(5, 300 + kGenerous);
    ASSERT_EQ(a.type, MSGT_TIMER);
    EXPECT_EQ(a.length, 4);
    EXPECT_EQ(a.body, 0xabcd1234u);
    EXPECT_EQ(a.srcid, 0u);
    EXPECT_GE(a.tick - t0, 300u);
    EXPECT_LT(a.tick - t0, 300u + kGenerous);
    // The service removed the entry on delivery and the application counted it.
    EXPECT_TRUE(g_seen.WaitFor([&] { return Inst().FindInstTimerInfo(5) == nullptr; }, kGenerous));
    EXPECT_EQ(app_->timersProcessed, 1u);
    EXPECT_EQ(Inst().KillTimer(5), 1);
}

TEST_F(TimerService, KillAndReplaceByNumber) {
    Start();
    const int32_t killed = Timers().KilledNum();
    ASSERT_EQ(Inst().SetTimer(6, 200, 1), 0);
    EXPECT_EQ(Inst().KillTimer(6), 0);
    EXPECT_EQ(Inst().KillTimer(6), 1);  // the entry is gone
    ASSERT_EQ(Inst().SetTimer(7, 200, 1), 0);
    ASSERT_EQ(Inst().SetTimer(7, 300, 2), 0);  // replaces the first
    EXPECT_EQ(Timers().KilledNum(), killed + 2);
    ASSERT_EQ(Inst(2).SetTimer(8, 700, 0), 0);  // a later marker
    ASSERT_EQ(WaitEvent(8, 700 + kGenerous).type, MSGT_TIMER);
    std::lock_guard<std::mutex> hold(g_seen.m);
    ASSERT_EQ(g_seen.timeouts.size(), 2u);
    EXPECT_EQ(g_seen.timeouts[0].event, 7);
    EXPECT_EQ(g_seen.timeouts[0].body, 2u);
}

// Timer 65537 reaches the instance as event 1; its delivery removes its own
// entry, so timer 1 can still be killed and never fires.
TEST_F(TimerService, NumberAbove65535KeepsItsOwnEntry) {
    Start();
    ASSERT_EQ(Inst().SetTimer(1, 60000, 11), 0);
    ASSERT_EQ(Inst().SetTimer(65537, 100, 22), 0);
    const Arrival a = WaitEvent(1, 100 + kGenerous);
    ASSERT_EQ(a.type, MSGT_TIMER);
    EXPECT_EQ(a.body, 22u);
    EXPECT_TRUE(g_seen.WaitFor([&] { return Inst().FindInstTimerInfo(65537) == nullptr; }, kGenerous));
    EXPECT_NE(Inst().FindInstTimerInfo(1), nullptr);
    EXPECT_EQ(Inst().KillTimer(1), 0);
    ASSERT_EQ(Inst().SetTimer(2, 1700, 0), 0);
    ASSERT_EQ(WaitEvent(2, 1700 + kGenerous).type, MSGT_TIMER);
    EXPECT_EQ(Count(), 2u);
}

TEST_F(TimerService, SendTimesOutWithNoReply) {
    Start();
    uint32_t timeout = 400;
    ASSERT_EQ(LyrPostMsg(LYR_MAKE_ID(kAppId, 1), kDoSend, &timeout, 4, 0, 0, 0, 0, MSGT_POST, 0), 0);
    ASSERT_TRUE(g_seen.WaitFor([] { return g_seen.sendResult != -1; }, 400 + kGenerous));
    EXPECT_EQ(g_seen.sendResult, LYR_NO_REPLY);
    EXPECT_GE(g_seen.sendTicks, 400u);
    EXPECT_LT(g_seen.sendTicks, 400u + kGenerous);
    // The send's own timer was consumed, not left armed: the timer task
    // forgets its entry right after posting the expiry.
    EXPECT_TRUE(g_seen.WaitFor([this] { return Inst().FindInstTimerInfo(SYNC_SEND_TIMER) == nullptr; }, kGenerous));
}

// A timer that fired is forgotten by its own handle: an entry the instance
// made meanwhile for the same number (a new timer) is kept.
TEST(InstanceTimerList, ForgettingAFiredTimerKeepsANewerEntryOfItsNumber) {
    TimerInst inst;
    inst.timerLock = nullptr;
    inst.timerList = nullptr;
    int fired = 0, rearmed = 0;
    inst.AddInstTimerInfo(7, &fired);
    inst.AddInstTimerInfo(7, &rearmed);
    lyr::ForgetInstTimer(&inst, 7, &fired);
    EXPECT_EQ(inst.FindInstTimerInfo(7), &rearmed);
    lyr::ForgetInstTimer(&inst, 7, &fired);  // gone already: nothing else goes
    EXPECT_EQ(inst.FindInstTimerInfo(7), &rearmed);
    inst.DelInstTimerInfo(7);
    EXPECT_EQ(inst.FindInstTimerInfo(7), nullptr);
}

// Local date and time `secs` from now.
struct tm LocalIn(time_t secs) {
    const time_t t = time(nullptr) + secs;
    struct tm out;
    localtime_r(&t, &out);
    return out;
}

int SetAbs(TimerInst& in, uint32_t no, const struct tm& t, uint32_t param = 0) {
    return in.SetAbsTimer(no, static_cast<uint16_t>(t.tm_year + 1900), static_cast<uint8_t>(t.tm_mon + 1),
                          static_cast<uint8_t>(t.tm_mday), static_cast<uint8_t>(t.tm_hour),
                          static_cast<uint8_t>(t.tm_min), static_cast<uint8_t>(t.tm_sec), param);
}

TEST_F(TimerService, AbsoluteTimerFiresAtItsSecondAndKeepsItsEntry) {
    Start();
    const time_t target = time(nullptr) + 2;
    ASSERT_EQ(SetAbs(Inst(), 30, LocalIn(2), 99), 0);
    const Arrival a = WaitEvent(30, 2000 + kGenerous);
    ASSERT_EQ(a.type, MSGT_TIMER);
    EXPECT_GE(time(nullptr), target);
    EXPECT_EQ(a.body, 99u);
    // Delivery leaves the entry; KillTimer then reports and removes it.
    EXPECT_NE(Inst().FindInstTimerInfo(30), nullptr);
    EXPECT_EQ(Inst().KillTimer(30), 0);
    EXPECT_EQ(Inst().FindInstTimerInfo(30), nullptr);
}

TEST_F(TimerService, AbsoluteTimerRefusalsAndRollOver) {
    Start();
    TimerInst& in = Inst();
    struct Case {
        const char* what;
        uint16_t y;
        uint8_t mo, d, h, mi, s;
    } refused[] = {
        {"month 13", 2030, 13, 1, 0, 0, 0},  {"day 32", 2030, 1, 32, 0, 0, 0},     {"hour 24", 2030, 1, 1, 24, 0, 0},
        {"minute 60", 2030, 1, 1, 0, 60, 0}, {"second 60", 2030, 1, 1, 0, 0, 60},  {"before 1970", 1969, 6, 1, 0, 0, 0},
        {"after 2038", 2038, 2, 1, 0, 0, 0}, {"in the past", 2001, 1, 1, 0, 0, 0},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(in.SetAbsTimer(40, c.y, c.mo, c.d, c.h, c.mi, c.s, 0), 1) << c.what;
    }
    EXPECT_EQ(SetAbs(in, 40, LocalIn(0)), 1) << "the current second";
    EXPECT_EQ(in.FindInstTimerInfo(40), nullptr);
    EXPECT_EQ(Timers().KillAbsTimerById(kAppId, 1, 40), 0);
    // 30 February rolls over into March and is armed.
    ASSERT_EQ(in.SetAbsTimer(41, 2030, 2, 30, 12, 0, 0, 0), 0);
    EXPECT_NE(in.FindInstTimerInfo(41), nullptr);
    EXPECT_EQ(in.KillAbsTimer(41), 0);
    EXPECT_EQ(in.KillAbsTimer(41), 1);
    EXPECT_NE(in.FindInstTimerInfo(41), nullptr);  // KillAbsTimer leaves the entry
    // A relative timer of the same number cancels a pending absolute one.
    ASSERT_EQ(in.SetAbsTimer(42, 2030, 1, 1, 0, 0, 0, 0), 0);
    ASSERT_EQ(in.SetTimer(42, 60000, 0), 0);
    EXPECT_EQ(in.KillAbsTimer(42), 1);
    const int32_t killed = Timers().KilledNum();
    EXPECT_EQ(in.KillTimer(42), 0);
    EXPECT_EQ(Timers().KilledNum(), killed + 1);
}

// The service reads the platform tick: a wrap past 2^32 ms keeps the order
// and the times of pending timers.
TEST_F(TimerService, TickWrapKeepsTimersOnTime) {
    g_shift = static_cast<uint32_t>(0u - RealTick() - 300u);  // wraps 300 ms from now
    SetTickSource(ShiftedTick);
    Start();
    const uint32_t t0 = LyrTickGet();
    ASSERT_EQ(Inst().SetTimer(1, 200, 0), 0);
    ASSERT_EQ(Inst().SetTimer(2, 700, 0), 0);
    ASSERT_EQ(Inst().SetTimer(3, 700, 0), 0);
    ASSERT_EQ(WaitEvent(3, 700 + kGenerous).type, MSGT_TIMER);
    std::lock_guard<std::mutex> hold(g_seen.m);
    ASSERT_EQ(g_seen.timeouts.size(), 3u);
    const uint32_t lengths[] = {200, 700, 700};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(g_seen.timeouts[i].event, i + 1);
        EXPECT_GE(g_seen.timeouts[i].tick - t0, lengths[i]);  // modulo 2^32
        EXPECT_LT(g_seen.timeouts[i].tick - t0, lengths[i] + kGenerous);
    }
    EXPECT_LT(g_seen.timeouts[2].tick, 100000u);  // the tick did wrap
}

// After the clock jumps 60 s, the overdue timers arrive at once (in two
// passes) and a timer due later still waits for its time.
TEST_F(TimerService, StallOfSixtySecondsIsCaughtUp) {
    SetTickSource(ShiftedTick);
    Start();
    const uint32_t t0 = LyrTickGet();
    ASSERT_EQ(Inst().SetTimer(1, 30000, 0), 0);
    ASSERT_EQ(Inst().SetTimer(2, 59000, 0), 0);
    ASSERT_EQ(Inst().SetTimer(3, 60800, 0), 0);
    g_shift += 60000;
    ASSERT_EQ(WaitEvent(2, kGenerous).type, MSGT_TIMER);
    EXPECT_FALSE(Arrived(3));
    const Arrival late = WaitEvent(3, 800 + kGenerous);
    ASSERT_EQ(late.type, MSGT_TIMER);
    EXPECT_GE(late.tick - t0, 60800u);
    EXPECT_EQ(Count(), 3u);
}

TEST_F(TimerService, QuittingApplicationKillsItsTimers) {
    Start();
    const int32_t killed = Timers().KilledNum();
    ASSERT_EQ(Inst().SetTimer(1, 60000, 0), 0);
    ASSERT_EQ(SetAbs(Inst(), 2, LocalIn(3600)), 0);
    ASSERT_EQ(Inst(2).SetTimer(1, 60000, 0), 0);
    InstanceTimersRelease(&Inst());
    EXPECT_EQ(Timers().KilledNum(), killed + 2);
    EXPECT_EQ(Inst().FindInstTimerInfo(1), nullptr);
    EXPECT_EQ(Inst().FindInstTimerInfo(2), nullptr);
    EXPECT_EQ(Timers().KillAbsTimerById(kAppId, 1, 2), 0);
    InstanceTimersRelease(&Inst());  // twice
    InstanceTimersRelease(nullptr);
    EXPECT_EQ(Timers().KilledNum(), killed + 2);
    EXPECT_NE(Inst(2).FindInstTimerInfo(1), nullptr);  // another instance's timer stays
    EXPECT_EQ(Inst(2).KillTimer(1), 0);
    EXPECT_EQ(Timers().KilledNum(), killed + 3);
}

// The messaging core and the node layer reach an instance's timers only
// through the hooks this layer registers.
TEST_F(TimerService, CoreReachesInstanceTimersThroughTheHooks) {
    Start();
    ASSERT_EQ(ArmInstanceTimer(&Inst(), 7, 60000, 0), 0);
    EXPECT_NE(Inst().FindInstTimerInfo(7), nullptr);
    EXPECT_EQ(KillInstanceTimer(&Inst(), 7), 0);
    EXPECT_EQ(Inst().FindInstTimerInfo(7), nullptr);
    EXPECT_EQ(KillInstanceTimer(&Inst(), 7), 1);

    SetTimerHooks(nullptr);  // as without a timer layer
    EXPECT_EQ(ArmInstanceTimer(&Inst(), 8, 60000, 0), 1);
    EXPECT_EQ(Inst().FindInstTimerInfo(8), nullptr);
    SetTimerHooks(InstanceTimerHooks());
    ASSERT_EQ(ArmInstanceTimer(&Inst(), 8, 60000, 0), 0);
    ReleaseInstanceTimers(&Inst());
    EXPECT_EQ(Inst().FindInstTimerInfo(8), nullptr);
}

// A timer whose list entry cannot be had could never be killed by number:
// it is killed at once and the call refused.
TEST_F(TimerService, ArmedTimerWithoutEntryIsKilled) {
    Start();
    // The node manager arms its tick timer once it has started: had it done
    // so after the spoiling below, it would have taken the spoiled entry.
    for (int i = 0; i < 5000 && Timers().ActiveNum() == 0; ++i) usleep(1000);
    ASSERT_GT(Timers().ActiveNum(), 0);
    // Spoil the tag of the instance-entry block resting on top, so that the
    // pool refuses the next entry.
    void* block = InstTimeStack().GetStack();
    ASSERT_NE(block, nullptr);
    InstTimeStack().ReturnStack(block);
    HeaderOf(block)->flag = 0;
    const int32_t active = Timers().ActiveNum();
    const int32_t killed = Timers().KilledNum();
    EXPECT_EQ(Inst().SetTimer(3, 1000, 0), 1);
    EXPECT_EQ(Timers().ActiveNum(), active);
    EXPECT_EQ(Timers().KilledNum(), killed + 1);
    EXPECT_EQ(Inst().FindInstTimerInfo(3), nullptr);
    // The pool dropped the spoiled block; mend it and give it back.
    LyrBlockHeader* h = HeaderOf(block);
    h->flag = InstTimeStack().Tag();
    h->inStack = 0;
    h->above = h->below = nullptr;
    InstTimeStack().ReturnStack(block);
    EXPECT_EQ(Inst().SetTimer(3, 1000, 0), 0);
    EXPECT_EQ(Inst().KillTimer(3), 0);
}

// LyrQuit gives every timer back, relative and absolute, so nothing fires
// into the next run.
TEST_F(TimerService, QuitGivesEveryTimerBack) {
    Start();
    ASSERT_EQ(Inst().SetTimer(1, 60000, 0), 0);
    ASSERT_EQ(SetAbs(Inst(), 2, LocalIn(3600)), 0);
    ASSERT_NE(SetTimerEx(300, 1, 3, 60000, 0), nullptr);
    ASSERT_GE(Timers().ActiveNum(), 3);
    LyrQuit();
    EXPECT_EQ(Timers().ActiveNum(), 0);
    EXPECT_EQ(Timers().ShowCount(), 0);
}

TEST_F(TimerService, ShowAndTraceTexts) {
    Start();
    test::ScreenCapture screen;
    app_->scrnTraceFlag = TRC_TIMER;
    ASSERT_EQ(Inst().SetTimer(9, 60000, 0), 0);
    ASSERT_EQ(Inst().KillTimer(9), 0);
    ASSERT_EQ(Inst().SetTimer(4, 60000, 0), 0);
    EXPECT_EQ(Inst().KillAbsTimer(4), 1);
    time_t now = time(nullptr);
    tm local{};
    ASSERT_NE(localtime_r(&now, &local), nullptr);
    ASSERT_EQ(Inst().SetAbsTimer(5, static_cast<uint16_t>(local.tm_year + 1901), 1, 1, 0, 0, 0, 0), 0);
    const std::string killedLine = "total killed timer " + std::to_string(Timers().KilledNum()) + " \n";
    TimerShowAll();
    ASSERT_TRUE(LogDrainForTest(kGenerous));
    const std::string shown = screen.Text();
    const char* expected[] = {
        "app 21, ins 1 set timer 9\n",
        "app 21, ins 1 kill timer 9\n",
        "app 21, ins 1 del AbsTimer 4\n",
        "app 21, ins 1 set AbsTimer 5\n",
        "total active timer ",
        killedLine.c_str(),
        "total 0 times reorder timer dueto post <timeout> failed \n",
        "total 0 timer dropped dueto exceed TTL\n",
        ": target appId=21, instId=1, timerid=4, timeleft=",
        "Timer Item1: target appId=",
    };
    for (const char* text : expected) EXPECT_NE(shown.find(text), std::string::npos) << text;
    EXPECT_NE(shown.find("total free timer "), std::string::npos);
}

}  // namespace
}  // namespace lyr
