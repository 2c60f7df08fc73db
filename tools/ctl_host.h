// ctl_host.h: lyrctl's side of the agent protocol towards one host: the
// node connection and the select, configure and query calls. Every call has
// a time-out; a failure prints one line naming the host and its role.
#ifndef LYR_TOOLS_CTL_HOST_H
#define LYR_TOOLS_CTL_HOST_H

#include <cstdint>
#include <string>

#include "agent/agent_protocol.h"
#include "lyr.h"
#include "tools/cli_args.h"

namespace lyr::tools {

class CtlHost {
public:
    CtlHost(const Endpoint& ep, std::string role, uint16_t answerTimeoutMs)
        : ep_(ep), role_(std::move(role)), timeoutMs_(answerTimeoutMs) {}

    // Connects as a node (no heartbeat, at most 5000 ms). False after its line.
    bool Connect();
    // Deletes the node, when this object made it (a shared one stays).
    void Disconnect();
    // Shares another host object's node when both name the same endpoint.
    void ShareNode(const CtlHost& other) { node_ = other.node_; }
    bool SameEndpoint(const CtlHost& other) const { return ep_.ip == other.ep_.ip && ep_.port == other.ep_.port; }

    // Selects the test `kind` for instance `dstId`; the identity reply must
    // name that instance. Stores the instance's alias (terminator dropped).
    bool Select(uint32_t dstId, uint32_t kind, std::string* alias);
    // Posts a configuration content to the instance.
    bool Configure(uint32_t dstId, const uint8_t* content, uint16_t length);
    // Asks for the results of `kind`; the reply must have `replyLen` bytes.
    bool Query(uint32_t dstId, uint32_t kind, uint8_t* reply, uint16_t replyLen);
    // One synchronous call; the LyrSend result (0 answered).
    int Call(uint32_t dstId, uint16_t event, const void* content, uint16_t length, void* reply, uint16_t replySize,
             uint16_t* replyLen, uint16_t timeoutMs);

    const Endpoint& endpoint() const { return ep_; }
    const std::string& role() const { return role_; }
    std::string Name() const { return role_ + " " + ep_.text; }

private:
    void Say(const std::string& what) const;

    Endpoint ep_;
    std::string role_;
    uint16_t timeoutMs_;
    LyrU32 node_ = 0;
    bool owned_ = false;
};

}  // namespace lyr::tools

#endif  // LYR_TOOLS_CTL_HOST_H
