// agent_msg_test.cpp: the message test. The sending instance runs bursts of
// test messages from a timer; the receiving instance echoes each one; both
// count what they receive and check its length and content.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "agent/agent_inst.h"
#include "core/post.h"

namespace lyr::agent {

namespace {

constexpr int32_t kPostTimeoutMs = 2000;
constexpr uint16_t kSendTimeoutMs = 1000;
constexpr uint32_t kShortestPause = 10;

// Lengths run from minLen up to maxLen and start over: with 1 and 4, 3 gives 4 and 4 gives 1. The
// sum is taken in 32 bits so that 65535 becomes 65536 and starts over, instead of wrapping to 0.
uint16_t NextLen(uint16_t len, const MsgTestConfig& c) {
    uint32_t next = static_cast<uint32_t>(len) + 1;
    return next > c.maxLen ? c.minLen : static_cast<uint16_t>(next);
}

}  // namespace

void AgentInst::MsgTestEvent(CMessage* msg) {
    switch (msg->event) {
    case AGT_EV_BURST:
        if (endPending_) {
            PostEnd();  // the wait for the last echoes is over
        } else {
            RunBurst();
        }
        break;
    case AGT_EV_CONFIG:
        MsgConfig(msg);
        break;
    case AGT_EV_DATA:
        post(msg->srcid, AGT_EV_ECHO, msg->content, msg->length, msg->srcnode);
        CountReceived(msg);
        break;
    case AGT_EV_ECHO:
        CountReceived(msg);
        // All echoes are in, so the wait is cut short. The timer is killed because its event would
        // otherwise start another burst once PostEnd has cleared endPending_.
        if (endPending_ && msgRes_.received >= msgRes_.sentOk) {
            KillTimer(AGT_EV_BURST);
            PostEnd();
        }
        break;
    case AGT_EV_END:
        LyrDisconnectTcpNode(msg->srcnode);
        NextState(AGT_IDLE, "AGT_IDLE");
        break;
    case AGT_EV_INIT:
        if (msg->length <= sizeof(testBuf_) && msg->content != nullptr)
            std::memcpy(testBuf_, msg->content, msg->length);
        break;
    default:
        break;
    }
}

void AgentInst::MsgConfig(CMessage* msg) {
    MsgTestConfig cfg;
    // Parsed into a local block, so a refused configuration leaves the current one in force.
    if (ParseMsgConfig(msg->content, msg->length, &cfg) != ParseResult::kTaken) {
        LyrLog(1, "LyrAgent: app%d inst%d: message-test configuration of %d bytes refused.\n", GetAppID(), GetInsID(),
               msg->length);
        return;
    }
    msgCfg_ = cfg;
    expectLen_ = msgCfg_.minLen;
    endPending_ = false;
    if (msgCfg_.start == 0) return;  // receiving only

    // Taking the old node and clearing it is one atomic step, so two instances configured at once
    // cannot both disconnect the same node.
    uint32_t old = agentNode.exchange(0);
    if (old != 0) LyrDisconnectTcpNode(old);
    if (msgCfg_.peerPort != 0) {
        LyrAgentPeerFilter allowed = agentPeerFilter.load();
        if (allowed != nullptr && allowed(msgCfg_.peerIp, msgCfg_.peerPort) == 0) {
            const uint8_t* a = reinterpret_cast<const uint8_t*>(&msgCfg_.peerIp);
            LyrLog(1, "LyrAgent: app%d inst%d: connect to %u.%u.%u.%u:%u refused by the host; no test.\n", GetAppID(),
                   GetInsID(), a[0], a[1], a[2], a[3], msgCfg_.peerPort);
            return;
        }
        uint32_t node =
            LyrConnectTcpNode(msgCfg_.peerIp, msgCfg_.peerPort, 0, 0, LYR_AGENT_CONNECT_TIMEOUT_MS, nullptr);
        if (node == 0) log(1, "LyrAgent: connect to server failed.\n");
        agentNode.store(node);
    }

    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // Filled two bytes at a time; with an odd initLen the last byte keeps its old value, so 5
    // fills bytes 0 to 3.
    for (uint32_t i = 0; i + 1 < msgCfg_.initLen; i += 2) {
        uint16_t word = static_cast<uint16_t>(std::rand() & 0xFFFF);
        std::memcpy(testBuf_ + i, &word, sizeof(word));
    }
    // The receiver needs the same buffer before the first test message, because CountReceived on
    // both sides compares with testBuf_.
    if (post(msgCfg_.dstId, AGT_EV_INIT, testBuf_, msgCfg_.initLen, agentNode.load()) != LYR_OK) return;

    msgStartTick_ = LyrTickGet();
    curSendLen_ = msgCfg_.minLen;
    RunBurst();
}

// Methods 0 to 3 call the platform functions with this instance's id as the sender, 4 to 7 the
// instance's own; even numbers address by id, odd ones by alias. A number above 7 fails, and
// RunBurst then counts the message as sent but not as sentOk.
int AgentInst::SendOne(uint16_t length) {
    const MsgTestConfig& c = msgCfg_;
    uint32_t node = agentNode.load();
    LyrU32 self = LYR_MAKE_ID(GetAppID(), GetInsID());
    uint16_t dstApp = static_cast<uint16_t>(c.dstId >> 16);
    const char* alias = c.alias;
    switch (c.method) {
    case 0:
        return LyrPost(c.dstId, AGT_EV_DATA, testBuf_, length, node, self, 0, kPostTimeoutMs);
    case 1:
        return PostByAlias(alias, c.aliasLen, dstApp, AGT_EV_DATA, testBuf_, length, node, self, 0);
    case 2:
        return LyrSend(c.dstId, AGT_EV_DATA, testBuf_, length, node, self, 0, nullptr, 0, nullptr, kSendTimeoutMs);
    case 3:
        return SendByAlias(alias, c.aliasLen, dstApp, AGT_EV_DATA, testBuf_, length, node, self, 0, nullptr, 0, nullptr,
                           kSendTimeoutMs);
    case 4:
        return post(c.dstId, AGT_EV_DATA, testBuf_, length, node);
    case 5:
        return post(alias, c.aliasLen, dstApp, AGT_EV_DATA, testBuf_, length, node);
    case 6:
        return send(c.dstId, AGT_EV_DATA, testBuf_, length, node, nullptr, 0, nullptr, kSendTimeoutMs);
    case 7:
        return send(alias, c.aliasLen, dstApp, AGT_EV_DATA, testBuf_, length, node, nullptr, 0, nullptr,
                    kSendTimeoutMs);
    default:
        return LYR_FAIL;
    }
}

void AgentInst::RunBurst() {
    burstStartTick_ = LyrTickGet();
    for (uint32_t i = 0; i < msgCfg_.perBurst; ++i) {
        int rc = SendOne(curSendLen_);
        ++msgRes_.sent;
        // The length moves on only after a success, so the message after a failed one has the same
        // length and the receiver's expectLen_ stays in step.
        if (rc == LYR_OK) {
            ++msgRes_.sentOk;
            msgRes_.bytesSent += curSendLen_;
            curSendLen_ = NextLen(curSendLen_, msgCfg_);
        } else if (rc == LYR_NO_REPLY) {
            ++msgRes_.timeouts;
        }
    }
    uint32_t now = LyrTickGet();
    burstMs_ = now - burstStartTick_;
    msgRes_.sendMs = now - msgStartTick_;
    ++msgRes_.bursts;
    if (msgRes_.bursts >= msgCfg_.bursts) {
        AfterLastBurst();
        return;
    }
    // The interval runs from the start of one burst to the start of the next: with 20 ms and a
    // burst of 5 ms the pause is 15; a burst of 20 ms or more is followed by 10.
    uint32_t pause = burstMs_ >= msgCfg_.interval ? kShortestPause : msgCfg_.interval - burstMs_;
    SetTimer(AGT_EV_BURST, static_cast<LyrS32>(pause), 0);
}

void AgentInst::AfterLastBurst() {
    if (msgRes_.received >= msgRes_.sentOk) {
        PostEnd();
        return;
    }
    // The burst timer now doubles as the limit for the last echoes: MsgTestEvent sees endPending_
    // and ends the test instead of sending.
    endPending_ = true;
    SetTimer(AGT_EV_BURST, kEndWaitMs, 0);
}

void AgentInst::PostEnd() {
    endPending_ = false;
    post(msgCfg_.dstId, AGT_EV_END, nullptr, 0, agentNode.load());
}

void AgentInst::CountReceived(const CMessage* msg) {
    uint32_t now = LyrTickGet();
    if (msgRes_.received == 0) firstRecvTick_ = now;
    ++msgRes_.received;
    msgRes_.bytesReceived += msg->length;
    if (msgCfg_.checkLen != 0 && msg->length != expectLen_) ++msgRes_.lenErrors;
    if (msgCfg_.checkContent != 0) {
        size_t n = std::min<size_t>(msg->length, expectLen_);
        if (n > 0 && (msg->content == nullptr || std::memcmp(msg->content, testBuf_, n) != 0)) ++msgRes_.contentErrors;
    }
    // Expect the successor of what came, not of what was expected, so one gap counts as one length
    // error: if 6 comes instead of 5, the next is expected to be 7.
    expectLen_ = NextLen(msg->length, msgCfg_);
    msgRes_.receiveMs = now - firstRecvTick_;
}

}  // namespace lyr::agent
