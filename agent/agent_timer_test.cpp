// agent_timer_test.cpp: the timer test. Four modes: one absolute timer, one
// timer re-armed until n expiries, n timers set and killed, n timers at once.
#include "agent/agent_inst.h"

namespace lyr::agent {

namespace {

// An expiry arrives as a message whose event is the timer's number, so this must equal the event
// tested in TimerTestEvent.
constexpr uint32_t kTickTimer = AGT_EV_TICK;

}  // namespace

void AgentInst::TimerTestEvent(CMessage* msg) {
    if (msg->event == AGT_EV_CONFIG) {
        TimerConfig(msg);
        return;
    }
    if (msg->event == AGT_EV_TICK && timerCfg_.mode != 3) {
        TimerExpired();
        // With a count of 3, TimerConfig arms the first timer and this line the other two. Mode 0
        // passes here as well, so a count above 1 continues it with relative timers.
        if (timerCount_ < timerCfg_.count) SetTimer(kTickTimer, static_cast<LyrS32>(timerCfg_.interval), 0);
        return;
    }
    if (timerCfg_.mode == 3 && msg->event > kMode3TimerBase && msg->event <= kMode3TimerBase + timerCfg_.count)
        TimerExpired();
}

void AgentInst::TimerExpired() {
    ++timerCount_;
    // The time is taken at exactly the last expected expiry; later ones do not change it.
    if (timerCount_ == timerCfg_.count) timerElapsed_ = LyrTickGet() - timerStartTick_;
}

void AgentInst::TimerConfig(CMessage* msg) {
    // Parsing works on a copy of the current configuration. An empty content leaves the copy as it
    // was and so runs the previous test again.
    TimerTestConfig taken = timerCfg_;
    if (ParseTimerConfig(msg->content, msg->length, &taken) == ParseResult::kRefused) {
        LyrLog(1, "LyrAgent: app%d inst%d: timer-test configuration of %d bytes refused.\n", GetAppID(), GetInsID(),
               msg->length);
        return;
    }
    timerCfg_ = taken;
    timerCount_ = 0;
    timerElapsed_ = 0;
    LyrSetScrnTrcFlag(GetAppID(), TRC_TIMER);
    LyrSetFileTrcFlag(GetAppID(), 0);
    // Taken before any timer is set, so the elapsed time includes the setting itself and the
    // delays of mode 3.
    timerStartTick_ = LyrTickGet();
    const TimerTestConfig& c = timerCfg_;
    auto interval = static_cast<LyrS32>(c.interval);
    switch (c.mode) {
    case 0:
        SetAbsTimer(kTickTimer, c.year, static_cast<uint8_t>(c.month), static_cast<uint8_t>(c.day),
                    static_cast<uint8_t>(c.hour), static_cast<uint8_t>(c.minute), static_cast<uint8_t>(c.second), 0);
        break;
    case 1:
        SetTimer(kTickTimer, interval, 0);
        break;
    case 2:
        // Each timer is killed after half its interval, before it is due. The delays hold up this
        // instance's task, hence the bound from Mode2Rounds.
        for (uint32_t i = 0, n = Mode2Rounds(c.count, c.interval); i < n; ++i) {
            SetTimer(kTickTimer, interval, 0);
            LyrTaskDelay(c.interval / 2);
            KillTimer(kTickTimer);
        }
        break;
    case 3:
        for (uint32_t i = 0; i < c.count; ++i) {
            // Counts down, so the longest timer is set first: with count 3 and interval 100, timer
            // 1003 gets 115, 1002 gets 110 and 1001 gets 105. They therefore fall due in the
            // reverse of the order they were set.
            uint32_t k = c.count - i;
            SetTimer(kMode3TimerBase + k, static_cast<LyrS32>(c.interval + 5 * k), 0);
            LyrTaskDelay(1);
        }
        break;
    default:
        break;
    }
}

}  // namespace lyr::agent
