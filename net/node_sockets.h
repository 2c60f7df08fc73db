// node_sockets.h: the node layer's socket calls. Every system call of the
// node networking on sockets (other than the OS layer's SockSend, SockRecv
// and SockClose) lives behind these functions.
#ifndef LYR_NET_NODE_SOCKETS_H
#define LYR_NET_NODE_SOCKETS_H

#include <sys/uio.h>

#include <cstdint>

namespace lyr {

// Which caller's texts a socket-option failure prints.
enum class SockOptTexts { kAccepted, kConnected };

// TCP_NODELAY 1, SO_SNDBUF and SO_RCVBUF 262144, SO_KEEPALIVE 1, in that
// order; each failure prints its text and is otherwise ignored.
void SetNodeSockOptions(int fd, SockOptTexts texts);

// Wakes every task blocked on the socket (shutdown of both directions);
// the descriptor stays open.
void SocketShutdown(int fd);

// A listening socket on every local address, or -1 after its text.
int ListenAnyAddress(uint16_t port, int reuse);

// Accepts one connection: the socket, or -1 (errno kept). Stores the
// peer's IPv4 address (network order) through `outPeerIp`.
int AcceptOne(int listenFd, uint32_t* outPeerIp);

// Connects a new socket to ip:port within timeoutMs (0 = no limit) and
// leaves it blocking. The socket, or -1 after the text of the step that
// failed. Stores the local address through `outLocalIp` when given.
int ConnectWithTimeout(uint32_t ip, uint16_t port, uint32_t timeoutMs, uint32_t* outLocalIp);

// Makes the internal loop-back pair on 127.0.0.1 (first free port from
// 20010 below 20200). 1 with both ends stored, 0 after its text.
int MakeLoopbackPair(int* outSender, int* outReceiver);

// Local and peer addresses of a connected socket; false on failure.
bool LocalAddress(int fd, uint32_t* ip, uint16_t* port);
bool PeerAddress(int fd, uint32_t* ip, uint16_t* port);

// One writev with MSG_NOSIGNAL semantics, retried on EINTR: bytes written
// or -1 (errno kept).
long SendVector(int fd, const iovec* iov, int count);

// Raises the soft descriptor limit towards the hard limit so that `needed`
// descriptors fit. Best effort.
void RaiseDescriptorLimit(uint64_t needed);

}  // namespace lyr

#endif  // LYR_NET_NODE_SOCKETS_H
