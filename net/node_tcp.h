// node_tcp.h: the node layer's socket set-up, in the node layer's words.
// Each function runs the os/tcp.h steps and prints the node layer's text for
// the step that failed.
#ifndef LYR_NET_NODE_TCP_H
#define LYR_NET_NODE_TCP_H

#include <cstdint>

namespace lyr {

// Which caller's texts a socket-option failure prints.
enum class SockOptTexts { kAccepted, kConnected };

// TCP_NODELAY 1, SO_SNDBUF and SO_RCVBUF 262144, SO_KEEPALIVE 1, in that
// order; each failure prints its text and is otherwise ignored.
void SetNodeSockOptions(int fd, SockOptTexts texts);

// A listening socket on every local address, or -1 after its text.
int ListenAnyAddress(uint16_t port, int reuse);
// The same on one address (network order; kTcpAnyIp is every address).
int ListenOnAddress(uint32_t ip, uint16_t port, int reuse);

// Connects a new socket to ip:port within timeoutMs (0 = no limit) and
// leaves it blocking. The socket, or -1 after the text of the step that
// failed. Stores the local address through `outLocalIp` when given.
int ConnectWithTimeout(uint32_t ip, uint16_t port, uint32_t timeoutMs, uint32_t* outLocalIp);

// Makes the internal loop-back pair on 127.0.0.1 (first free port from
// 20010 below 20200). 1 with both ends stored, 0 after its text.
int MakeLoopbackPair(int* outSender, int* outReceiver);

}  // namespace lyr

#endif  // LYR_NET_NODE_TCP_H
