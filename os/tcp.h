// tcp.h: the IPv4 stream socket calls of the platform beyond SockSend,
// SockRecv and SockClose of lyr.h.
//
// Addresses are IPv4 in network order, ports in host order. None of these
// functions prints a text: each failure returns -1, false or a named step
// with errno kept, and the caller (the node layer) says what went wrong in
// its own words. Any task may call them; none takes a lock.
#ifndef LYR_OS_TCP_H
#define LYR_OS_TCP_H

#include <bit>
#include <cstddef>
#include <cstdint>

namespace lyr {

// The wildcard and loop-back addresses, network order.
constexpr uint32_t kTcpAnyIp = 0;
constexpr uint32_t kTcpLoopbackIp = std::endian::native == std::endian::little ? 0x0100007Fu : 0x7F000001u;

// A new blocking IPv4 stream socket (close-on-exec), or -1 (errno kept).
// The caller owns it and closes it with SockClose.
int TcpSocket();

enum class TcpOption {
    kNoDelay,        // IPPROTO_TCP TCP_NODELAY
    kSendBuffer,     // SOL_SOCKET SO_SNDBUF
    kReceiveBuffer,  // SOL_SOCKET SO_RCVBUF
    kKeepAlive,      // SOL_SOCKET SO_KEEPALIVE
    kReuseAddress,   // SOL_SOCKET SO_REUSEADDR
};

// Sets one integer option: true, or false (errno kept).
bool TcpSetOption(int fd, TcpOption option, int value);

// Makes a blocking send on `fd` give up with EAGAIN once it has waited `ms`
// for room (SO_SNDTIMEO): true, or false (errno kept).
bool TcpSetSendTimeout(int fd, int ms);

// bind to ip:port and listen with `backlog`: true, or false (errno kept).
bool TcpBind(int fd, uint32_t ip, uint16_t port);
bool TcpListen(int fd, int backlog);

// Accepts one connection, retried on EINTR: the new socket (close-on-exec,
// owned by the caller), or -1 (errno kept). Stores the peer's address
// through `outPeerIp` when given.
int TcpAccept(int listenFd, uint32_t* outPeerIp);
// The same when a connection is waiting already; else -1 at once with
// errno EAGAIN (or the failed check's errno).
int TcpAcceptPending(int listenFd, uint32_t* outPeerIp);

// How TcpConnect ended; every value but kConnected is the step that failed.
enum class TcpConnectResult {
    kConnected,
    kNonBlockFailed,  // the socket could not be made non-blocking
    kConnectFailed,   // connect failed at once
    kTimedOut,        // no answer within the time-out, or the wait failed
    kGetErrorFailed,  // the connect's outcome could not be read
    kSocketError,     // the connect was refused or failed (*outSocketError)
    kBlockFailed,     // the socket could not be made blocking again
};

// Connects `fd` to ip:port within timeoutMs (0 = no limit) and leaves it
// blocking. Blocks the caller for at most the time-out. On kSocketError the
// socket's error number is stored through `outSocketError`. The socket stays
// the caller's, open, whatever the result. `outWaited`, when given, is set
// to whether the connect had to be waited for (false when it succeeded or
// failed at once).
TcpConnectResult TcpConnect(int fd, uint32_t ip, uint16_t port, uint32_t timeoutMs, int* outSocketError,
                            bool* outWaited = nullptr);

// A blocking connect, retried on EINTR: true, or false (errno kept).
bool TcpConnectNow(int fd, uint32_t ip, uint16_t port);

// Wakes every task blocked on the socket (shutdown of both directions);
// the descriptor stays open. Nothing for -1.
void SocketShutdown(int fd);

// Local and peer addresses of a connected IPv4 socket; false for -1, a
// failed query or another address family (nothing stored then).
bool LocalAddress(int fd, uint32_t* ip, uint16_t* port);
bool PeerAddress(int fd, uint32_t* ip, uint16_t* port);

// One piece of a vectored write.
struct IoSlice {
    void* base;
    size_t len;
};

// One writev with MSG_NOSIGNAL semantics, retried on EINTR: bytes written
// (possibly fewer than asked) or -1 (errno kept). At most IOV_MAX pieces
// are taken from `pieces`.
long SendVector(int fd, const IoSlice* pieces, int count);

// SendVector without waiting for room: bytes written (possibly fewer than
// asked, 0 never), or -1 with errno EAGAIN/EWOULDBLOCK when the socket can
// take nothing now, or -1 with another errno on failure.
long SendVectorNoWait(int fd, const IoSlice* pieces, int count);

// Drops the first `skip` bytes of `count` pieces in place, empty pieces
// too: how many pieces are left at the front of `pieces`.
int SkipBytes(IoSlice* pieces, int count, size_t skip);

// Writes what the socket takes now of the pieces, advancing them over what
// went: the bytes written. `*failed` is set when the socket failed (errno
// kept); a socket that is full is no failure.
size_t SendWhatFits(int fd, IoSlice* pieces, int count, bool* failed);

// Waits up to `timeoutMs` until one of fds[0..n) can be written or has
// failed (descriptors of -1 are skipped; at most 64 are watched): the number
// ready, 0 on time-out, -1 when the wait failed.
int WaitWritable(const int* fds, int n, int timeoutMs);

// Raises the soft descriptor limit towards the hard limit so that `needed`
// descriptors fit. Best effort: a failure leaves the limit as it was.
void RaiseDescriptorLimit(uint64_t needed);

}  // namespace lyr

#endif  // LYR_OS_TCP_H
