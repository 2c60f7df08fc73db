/*
 * Wraps the system's IPv4 stream socket calls so that failures come back as a return value with
 * errno, without any output. A timed connect switches the descriptor to non-blocking, polls for
 * the outcome, reads it from the socket and switches back. Vectored sends hand the caller's pieces
 * straight to sendmsg, and SendWhatFits builds on the non-waiting form to push data until the
 * socket is full. Apart from the descriptors and the process's descriptor limit, no state is kept
 * between calls.
 */
#include "os/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <ctime>

#include "lyr.h"

namespace lyr {

namespace {

// The address is copied as it is because it is already in network order; only the port is
// converted. On a little-endian machine port 80, 0x0050, is stored as 0x5000.
sockaddr_in Inet(uint32_t netIp, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = netIp;
    a.sin_port = htons(port);
    return a;
}

bool SetBlocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    // Changes one bit of the flags just read, so the descriptor's other status flags survive.
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

// Waits for the connect in progress; >0 when it finished (either way), 0 on
// time-out, <0 on a failed wait.
int WaitConnected(int fd, uint32_t timeoutMs) {
    // Fixed once before the loop, so a wait interrupted by signals continues with the time left
    // instead of starting over.
    uint64_t deadline = LyrTickGet64() + timeoutMs;
    for (;;) {
        int wait = -1;
        if (timeoutMs != 0) {
            uint64_t now = LyrTickGet64();
            if (now >= deadline) return 0;
            uint64_t left = deadline - now;
            // poll takes its time-out as an int, which cannot hold the whole range of uint32_t; a
            // larger value would turn negative and mean no limit.
            wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        pollfd p{fd, POLLOUT, 0};
        int rc = poll(&p, 1, wait);
        if (rc < 0 && errno == EINTR) continue;
        return rc;
    }
}

}  // namespace

int TcpSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool TcpSetOption(int fd, TcpOption option, int value) {
    // The socket level fits all options but kNoDelay, which belongs to the TCP level and replaces
    // it.
    int level = SOL_SOCKET;
    int name = 0;
    switch (option) {
    case TcpOption::kNoDelay:
        level = IPPROTO_TCP;
        name = TCP_NODELAY;
        break;
    case TcpOption::kSendBuffer:
        name = SO_SNDBUF;
        break;
    case TcpOption::kReceiveBuffer:
        name = SO_RCVBUF;
        break;
    case TcpOption::kKeepAlive:
        name = SO_KEEPALIVE;
        break;
    case TcpOption::kReuseAddress:
        name = SO_REUSEADDR;
        break;
    }
    return setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

bool TcpSetSendTimeout(int fd, int ms) {
    timeval t{};
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500 * 1000 = 500000
    // us. A value of 0 switches the time-out off.
    t.tv_sec = ms / 1000;
    t.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof(t)) == 0;
}

bool TcpBind(int fd, uint32_t ip, uint16_t port) {
    sockaddr_in a = Inet(ip, port);
    return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

bool TcpListen(int fd, int backlog) { return listen(fd, backlog) == 0; }

int TcpAccept(int listenFd, uint32_t* outPeerIp) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    int fd;
    do {
        fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 && outPeerIp != nullptr) *outPeerIp = a.sin_addr.s_addr;
    return fd;
}

int TcpAcceptPending(int listenFd, uint32_t* outPeerIp) {
    // A poll with time-out 0 comes first because accept on a blocking listener would otherwise
    // sleep until somebody connects.
    pollfd p{listenFd, POLLIN, 0};
    int rc;
    do {
        rc = poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return -1;
    if (rc == 0 || (p.revents & POLLIN) == 0) {
        // poll sets no errno when it merely finds nothing ready, so the caller's answer is stored
        // by hand.
        errno = EAGAIN;
        return -1;
    }
    return TcpAccept(listenFd, outPeerIp);
}

TcpConnectResult TcpConnect(int fd, uint32_t ip, uint16_t port, uint32_t timeoutMs, int* outSocketError,
                            bool* outWaited) {
    // Stored before the first return, so the flag is defined whichever step fails.
    if (outWaited != nullptr) *outWaited = false;
    if (!SetBlocking(fd, false)) return TcpConnectResult::kNonBlockFailed;
    sockaddr_in a = Inet(ip, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        if (errno != EINPROGRESS) return TcpConnectResult::kConnectFailed;
        if (outWaited != nullptr) *outWaited = true;
        if (WaitConnected(fd, timeoutMs) <= 0) return TcpConnectResult::kTimedOut;
        int err = 0;
        socklen_t len = sizeof(err);
        // Being writable only says that the attempt is over, since a refused connect also wakes
        // the poll. SO_ERROR tells which: 0 for connected, otherwise the error number.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return TcpConnectResult::kGetErrorFailed;
        if (err > 0) {
            if (outSocketError != nullptr) *outSocketError = err;
            return TcpConnectResult::kSocketError;
        }
    }
    // Only a successful connect gets here; the failing returns after the switch leave the
    // descriptor non-blocking.
    if (!SetBlocking(fd, true)) return TcpConnectResult::kBlockFailed;
    return TcpConnectResult::kConnected;
}

bool TcpConnectNow(int fd, uint32_t ip, uint16_t port) {
    sockaddr_in a = Inet(ip, port);
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

void SocketShutdown(int fd) {
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

bool LocalAddress(int fd, uint32_t* ip, uint16_t* port) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return false;
    *ip = a.sin_addr.s_addr;
    *port = ntohs(a.sin_port);
    return true;
}

bool PeerAddress(int fd, uint32_t* ip, uint16_t* port) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return false;
    *ip = a.sin_addr.s_addr;
    *port = ntohs(a.sin_port);
    return true;
}

// IoSlice is laid out as the system's iovec, so the pieces go to the
// kernel as they are.
static_assert(sizeof(IoSlice) == sizeof(iovec) && offsetof(IoSlice, base) == offsetof(iovec, iov_base) &&
              offsetof(IoSlice, len) == offsetof(iovec, iov_len));

long SendVector(int fd, const IoSlice* pieces, int count) {
    msghdr mh{};
    // msghdr has no const form for its pieces; sendmsg only reads them, so the cast does not let
    // them be changed.
    mh.msg_iov = reinterpret_cast<iovec*>(const_cast<IoSlice*>(pieces));
    // The kernel refuses a longer list outright, so the surplus is left for a later call and shows
    // up as a short count.
    mh.msg_iovlen = static_cast<size_t>(count > IOV_MAX ? IOV_MAX : count);
    for (;;) {
        ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

long SendVectorNoWait(int fd, const IoSlice* pieces, int count) {
    msghdr mh{};
    mh.msg_iov = reinterpret_cast<iovec*>(const_cast<IoSlice*>(pieces));
    mh.msg_iovlen = static_cast<size_t>(count > IOV_MAX ? IOV_MAX : count);
    for (;;) {
        // MSG_DONTWAIT applies to this one call, so the descriptor itself can stay blocking for
        // its other users.
        ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

int SkipBytes(IoSlice* pieces, int count, size_t skip) {
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        // With `skip` down to 0 this still holds for an empty piece, which is how those are
        // dropped. For lengths 3, 0, 5 and a skip of 4, the first two go and the third becomes
        // base + 1 with length 4, moved to the front; the result is 1.
        if (skip >= pieces[i].len) {
            skip -= pieces[i].len;
            continue;
        }
        pieces[kept++] = {static_cast<char*>(pieces[i].base) + skip, pieces[i].len - skip};
        skip = 0;
    }
    return kept;
}

// Keeps sending until the pieces are used up or the socket takes no more. Pieces sent whole are
// stepped over unchanged; one sent in part is rewritten to its remainder.
size_t SendWhatFits(int fd, IoSlice* pieces, int count, bool* failed) {
    *failed = false;
    size_t total = 0;
    IoSlice* at = pieces;
    while (count > 0) {
        long sent = SendVectorNoWait(fd, at, count);
        if (sent < 0) {
            *failed = errno != EAGAIN && errno != EWOULDBLOCK;
            break;
        }
        total += static_cast<size_t>(sent);
        // Walks over the pieces that went out whole. With lengths 4 and 4 and 6 bytes sent, the
        // first is passed, and the second is left with base + 2 and length 2.
        while (count > 0 && static_cast<size_t>(sent) >= at->len) {
            sent -= static_cast<long>(at->len);
            ++at;
            --count;
        }
        if (count > 0) {
            at->base = static_cast<char*>(at->base) + sent;
            at->len -= static_cast<size_t>(sent);
        }
    }
    return total;
}

int WaitWritable(const int* fds, int n, int timeoutMs) {
    pollfd p[64];
    int k = 0;
    for (int i = 0; i < n && k < 64; ++i) {
        // Skipped entries take no slot, so the limit of 64 counts only the descriptors really
        // watched.
        if (fds[i] == -1) continue;
        p[k++] = pollfd{fds[i], POLLOUT, 0};
    }
    // With nothing to watch, the time-out is slept through, so a caller that loops on this does
    // not spin. 250 ms become 0 s and 250000000 ns.
    if (k == 0) {
        timespec ts{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000};
        nanosleep(&ts, nullptr);
        return 0;
    }
    int r = poll(p, static_cast<nfds_t>(k), timeoutMs);
    return r;
}

void RaiseDescriptorLimit(uint64_t needed) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= needed) return;
    rlim_t want = needed;
    // Going above the hard limit would make the whole request fail. With a soft limit of 1024, a
    // hard one of 4096 and 10000 needed, 4096 is set.
    if (lim.rlim_max != RLIM_INFINITY && want > lim.rlim_max) want = lim.rlim_max;
    // After the cut to the hard limit there may be nothing to gain; returning here also ensures
    // that the limit is never lowered.
    if (want <= lim.rlim_cur) return;
    lim.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace lyr
