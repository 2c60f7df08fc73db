// agent_inst.h: the self-test agent's instance. Each instance runs the
// protocol of agent_protocol.h in its application's task: a controller
// selects a test for it, configures (and so starts) the test and queries
// the results, all synchronously answered where a reply is due.
#ifndef LYR_AGENT_AGENT_INST_H
#define LYR_AGENT_AGENT_INST_H

#include <atomic>
#include <cstdint>

#include "agent/agent_protocol.h"
#include "lyr.h"

namespace lyr::agent {

// The node of the current sending connection, shared by every agent
// instance: configuring a second sending instance drops the first one's
// connection.
extern std::atomic<uint32_t> agentNode;
// The host's check of the peers a sending instance is told to connect to
// (LyrAgentSetPeerFilter); null allows every peer.
extern std::atomic<LyrAgentPeerFilter> agentPeerFilter;

class AgentInst : public CInstance {
public:
    AgentInst() = default;
    void InstanceEntry(CMessage* const msg) override;

private:
    void OnSelect(CMessage* msg);
    void OnQuery(CMessage* msg);

    // Message test (agent_msg_test.cpp).
    void MsgTestEvent(CMessage* msg);
    void MsgConfig(CMessage* msg);
    void RunBurst();
    int SendOne(uint16_t length);
    void AfterLastBurst();
    void PostEnd();
    void CountReceived(const CMessage* msg);

    // Log test (agent_log_test.cpp).
    void LogConfig(CMessage* msg);

    // Timer test (agent_timer_test.cpp).
    void TimerTestEvent(CMessage* msg);
    void TimerConfig(CMessage* msg);
    void TimerExpired();

    MsgTestConfig msgCfg_;
    uint8_t testBuf_[LYR_AGENT_MAX_DATA_LEN] = {};
    MsgTestResult msgRes_;
    uint32_t msgStartTick_ = 0;
    uint32_t burstStartTick_ = 0;
    uint32_t burstMs_ = 0;
    uint16_t curSendLen_ = 0;
    uint16_t expectLen_ = 0;
    uint32_t firstRecvTick_ = 0;
    // After the last burst the sender waits for its echoes before it ends
    // the test, so that the receiver's disconnect drops none in flight.
    bool endPending_ = false;

    LogTestConfig logCfg_;
    uint32_t logFileStart_ = 0, logScrnStart_ = 0;
    uint32_t logFileNow_ = 0, logScrnNow_ = 0;
    uint32_t logFileGrowth_ = 0, logScrnGrowth_ = 0;
    uint32_t logFileNo_ = 0;

    TimerTestConfig timerCfg_;
    uint32_t timerCount_ = 0;
    uint32_t timerElapsed_ = 0;
    uint32_t timerStartTick_ = 0;
};

// How long the sender waits for outstanding echoes after its last burst.
constexpr int32_t kEndWaitMs = 2000;

}  // namespace lyr::agent

#endif  // LYR_AGENT_AGENT_INST_H
