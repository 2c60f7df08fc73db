// What node_peer_testhost's echo application answers, for the tests that
// talk to it (the host program, built on lyr.h alone, spells the same
// numbers out).
#ifndef LYR_NET_NODE_PEER_PROTOCOL_H
#define LYR_NET_NODE_PEER_PROTOCOL_H

#include <cstdint>

namespace lyr::test {

constexpr uint16_t kEchoApp = 7;
constexpr uint16_t kEventPost = 300;  // echoed back as kEventEcho, same content
constexpr uint16_t kEventEcho = 301;
constexpr uint16_t kEventSync = 310;  // a synchronous send, answered with "ack:" and its content

}  // namespace lyr::test

#endif  // LYR_NET_NODE_PEER_PROTOCOL_H
