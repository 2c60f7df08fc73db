// agent_inst.cpp: the agent instance's entry, its select and its queries.
#include "agent/agent_inst.h"

namespace lyr::agent {

std::atomic<uint32_t> agentNode{0};
std::atomic<LyrAgentPeerFilter> agentPeerFilter{nullptr};

// A disconnect, a select and a query are handled first, whatever the state, so a select can
// replace a running test and a query can be answered after the test has ended. The remaining
// events mean something only in the state that a select has set, and are dropped in any other.
void AgentInst::InstanceEntry(CMessage* const msg) {
    if (msg == nullptr) return;
    uint32_t state = CurState();
    switch (msg->event) {
    case LYR_DISCONNECT:
        NextState(AGT_IDLE, "AGT_IDLE");
        return;
    case AGT_EV_SELECT:
        OnSelect(msg);
        return;
    case AGT_EV_QUERY:
        OnQuery(msg);
        return;  // no state handles a query
    default:
        break;
    }
    switch (state) {
    case AGT_MSG_TEST:
        MsgTestEvent(msg);
        break;
    case AGT_LOG_TEST:
        if (msg->event == AGT_EV_CONFIG) LogConfig(msg);
        break;
    case AGT_TIMER_TEST:
        TimerTestEvent(msg);
        break;
    default:
        break;
    }
}

void AgentInst::OnSelect(CMessage* msg) {
    uint8_t reply[kSelectReplyLen];
    EncodeSelectReply(LYR_MAKE_ID(GetAppID(), GetInsID()), aliasBuf, GetAliasLen(), reply);
    // The acknowledgement is set before the kind is parsed: a select with an unreadable or unknown
    // kind is still answered with this instance's id and alias, while its state stays as it was.
    SetSyncAck(reply, sizeof(reply));
    // Appended, so that every instance the controller selected hears of the
    // loss of its node; a second select of the same instance just returns 1.
    LyrNodeDiscCBRegQ(msg->srcnode, GetAppID(), GetInsID());
    uint32_t kind = 0;
    if (!ParseKind(msg->content, msg->length, &kind)) return;
    switch (kind) {
    case AGT_KIND_TIMER:
        timerCount_ = 0;
        timerElapsed_ = 0;
        NextState(AGT_TIMER_TEST, "AGT_TIMER_TEST");
        break;
    case AGT_KIND_MSG:
        // Cleared here and not in MsgConfig, so a second configuration without a new select goes
        // on adding to the old counts.
        msgRes_ = MsgTestResult{};
        endPending_ = false;
        NextState(AGT_MSG_TEST, "AGT_MSG_TEST");
        break;
    case AGT_KIND_LOG:
        logFileStart_ = logScrnStart_ = logFileNow_ = logScrnNow_ = 0;
        logFileGrowth_ = logScrnGrowth_ = logFileNo_ = 0;
        NextState(AGT_LOG_TEST, "AGT_LOG_TEST");
        break;
    default:
        break;
    }
}

void AgentInst::OnQuery(CMessage* msg) {
    uint32_t kind = 0;
    if (!ParseKind(msg->content, msg->length, &kind)) return;
    switch (kind) {
    case AGT_KIND_TIMER: {
        uint8_t reply[kTimerReplyLen];
        EncodeTimerReply(timerCount_, timerElapsed_, reply);
        SetSyncAck(reply, sizeof(reply));
        break;
    }
    case AGT_KIND_MSG: {
        uint8_t reply[kMsgResultLen];
        EncodeMsgResult(msgRes_, reply);
        SetSyncAck(reply, sizeof(reply));
        break;
    }
    case AGT_KIND_LOG: {
        logFileNow_ = LyrFileLogNum();
        logScrnNow_ = LyrScrnLogNum();
        // Unsigned subtraction gives the right growth even if the counter has wrapped since
        // LogConfig: from 4294967295 to 1 is 2. The reply carries only whether either counter
        // grew, not by how much.
        logFileGrowth_ = logFileNow_ - logFileStart_;
        logScrnGrowth_ = logScrnNow_ - logScrnStart_;
        logFileNo_ = LyrLogFileNo();
        uint8_t reply[kLogReplyLen];
        EncodeLogReply(logFileGrowth_ != 0 || logScrnGrowth_ != 0 ? 1 : 0, reply);
        SetSyncAck(reply, sizeof(reply));
        break;
    }
    default:
        break;
    }
}

}  // namespace lyr::agent
