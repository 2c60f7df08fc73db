// ctl_host.cpp: lyrctl's calls towards one host.
#include "tools/ctl_host.h"

#include <cstdio>
#include <cstring>

namespace lyr::tools {

namespace {

// Carries out the exchanges with one host through a node number held in the object. Connect
// obtains that number, or ShareNode copies it from an object that is already connected; the calls
// fail while it is 0. Select must confirm the instance before the callers configure it and query
// its results. Failures of these steps are printed here, while Call only returns its code and
// leaves the message to its caller.
constexpr LyrU32 kConnectTimeoutMs = 5000;

const char* ResultText(int rc) {
    switch (rc) {
    case LYR_NO_REPLY:
        return "no answer in time";
    case LYR_REPLY_TOO_BIG:
        return "answer longer than expected";
    default:
        return "the message could not be sent";
    }
}

}  // namespace

void CtlHost::Say(const std::string& what) const {
    std::fprintf(stderr, "lyrctl: %s: %s\n", Name().c_str(), what.c_str());
}

bool CtlHost::Connect() {
    node_ = LyrConnectTcpNode(ep_.ip, ep_.port, 0, 0, kConnectTimeoutMs, nullptr);
    if (node_ == 0) {
        Say("cannot connect (is lyrhost running there?)");
        return false;
    }
    // Set only where the node was made here. ShareNode leaves it false, so Disconnect on a sharing
    // object just forgets the number and the owner's connection stays up.
    owned_ = true;
    return true;
}

void CtlHost::Disconnect() {
    if (owned_ && node_ != 0) LyrDisconnectTcpNode(node_);
    node_ = 0;
    owned_ = false;
}

int CtlHost::Call(uint32_t dstId, uint16_t event, const void* content, uint16_t length, void* reply, uint16_t replySize,
                  uint16_t* replyLen, uint16_t timeoutMs) {
    // A missing or dead node gives LYR_FAIL without a send; ping relies on this code to stop
    // early.
    if (node_ == 0 || !LyrIsValidTcpNode(node_)) return LYR_FAIL;
    return LyrSend(dstId, event, content, length, node_, 0, 0, reply, replySize, replyLen, timeoutMs);
}

bool CtlHost::Select(uint32_t dstId, uint32_t kind, std::string* alias) {
    uint8_t kindBytes[agent::kKindLen];
    agent::EncodeKind(kind, kindBytes);
    uint8_t reply[agent::kSelectReplyLen] = {};
    uint16_t len = 0;
    int rc = Call(dstId, agent::AGT_EV_SELECT, kindBytes, sizeof(kindBytes), reply, sizeof(reply), &len, timeoutMs_);
    if (rc != LYR_OK) {
        Say("select: " + std::string(ResultText(rc)) + " (started with --agent?)");
        return false;
    }
    uint32_t id = 0;
    uint8_t aliasLen = 0;
    char aliasBytes[agent::kAliasField + 1] = {};
    if (len != agent::kSelectReplyLen) {
        Say("select: an answer of " + std::to_string(len) + " bytes, not 28");
        return false;
    }
    agent::DecodeSelectReply(reply, &id, &aliasLen, aliasBytes);
    if (id != dstId) {
        Say("select: answered by another instance");
        return false;
    }
    // The length byte comes from the host, so it is capped at the field size. strnlen then drops
    // the terminator: a length of 5 for "echo" and its zero byte gives four characters.
    size_t n = aliasLen > agent::kAliasField ? agent::kAliasField : aliasLen;
    alias->assign(aliasBytes, strnlen(aliasBytes, n));
    return true;
}

bool CtlHost::Configure(uint32_t dstId, const uint8_t* content, uint16_t length) {
    // No reply buffer is passed, so true does not tell what the instance made of the content; that
    // shows in later queries.
    if (node_ == 0 || !LyrIsValidTcpNode(node_) ||
        LyrPost(dstId, agent::AGT_EV_CONFIG, content, length, node_, 0, 0, timeoutMs_) != LYR_OK) {
        Say("the configuration could not be sent (connection lost?)");
        return false;
    }
    return true;
}

bool CtlHost::Query(uint32_t dstId, uint32_t kind, uint8_t* reply, uint16_t replyLen) {
    uint8_t kindBytes[agent::kKindLen];
    agent::EncodeKind(kind, kindBytes);
    uint16_t len = 0;
    int rc = Call(dstId, agent::AGT_EV_QUERY, kindBytes, sizeof(kindBytes), reply, replyLen, &len, timeoutMs_);
    if (rc != LYR_OK) {
        Say("query: " + std::string(ResultText(rc)));
        return false;
    }
    // The callers decode fixed offsets, so a shorter answer would leave old bytes in their buffer
    // to be read as results.
    if (len != replyLen) {
        Say("query: an answer of " + std::to_string(len) + " bytes, not " + std::to_string(replyLen));
        return false;
    }
    return true;
}

}  // namespace lyr::tools
