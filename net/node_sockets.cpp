/*
 * Creates, connects, tunes and shuts down the IPv4 stream sockets of the node layer. A function
 * that makes a socket gives the open descriptor to its caller on success; on failure it closes
 * what it had opened and returns -1 or 0. Addresses stay in network byte order throughout while
 * ports are in host order, converted by Inet on the way in and by LocalAddress and PeerAddress on
 * the way out. The functions keep no state of their own between calls.
 */
#include "net/node_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "lyr.h"
#include "net/node_table.h"

namespace lyr {

namespace {

// A request, not a guarantee: Linux caps it at the system's limit and doubles the value for its
// own bookkeeping, so getsockopt can report another size.
constexpr int kNodeSockBuf = 262144;
constexpr int kBacklog = 15;
constexpr uint16_t kLoopbackFirstPort = 20010;
// Exclusive: the ports tried are 20010 to 20199, 190 in all.
constexpr uint16_t kLoopbackPortLimit = 20200;

// Only the port is converted here; netIp must already be in network order, hence the htonl around
// the INADDR constants at the calls.
sockaddr_in Inet(uint32_t netIp, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = netIp;
    a.sin_port = htons(port);
    return a;
}

bool SetBlocking(int fd, bool blocking) {
    // The current flags are read first so that only O_NONBLOCK changes and the others survive.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

// Waits for the connect in progress; >0 when it finished (either way), 0 on
// time-out, <0 on a failed wait.
int WaitConnected(int fd, uint32_t timeoutMs) {
    // The deadline is fixed once, so a signal does not restart the wait: with 5000 ms and an
    // interruption after 2000, the next poll gets the remaining 3000.
    uint64_t deadline = LyrTickGet64() + timeoutMs;
    for (;;) {
        int wait = -1;
        if (timeoutMs != 0) {
            uint64_t now = LyrTickGet64();
            if (now >= deadline) return 0;
            uint64_t left = deadline - now;
            // poll takes an int; a larger remainder could turn negative in the conversion and mean
            // a wait without limit.
            wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        pollfd p{fd, POLLOUT, 0};
        int rc = poll(&p, 1, wait);
        if (rc < 0 && errno == EINTR) continue;
        return rc;
    }
}

}  // namespace

void SetNodeSockOptions(int fd, SockOptTexts texts) {
    const bool acc = texts == SockOptTexts::kAccepted;
    const int one = 1;
    const int buf = kNodeSockBuf;
    auto fail = [acc](bool keepalive) {
        // Saved before logging, since the log call may itself change errno.
        int err = errno;
        if (acc)
            LyrLog(1, "\nLyr: ConnectTcp: set sock option fail  %d\n", err);
        else if (keepalive)
            LyrLog(1, "\nLyr: LyrConnectTcpNode() set sock option fail, errno %d\n", err);
        else
            LyrLog(1, "\nLyr: LyrConnectTcpNode() set sock option fail  %d\n", err);
    };
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) fail(false);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf)) != 0) fail(false);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf)) != 0) fail(false);
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) != 0) fail(true);
}

void SocketShutdown(int fd) {
    // Shutdown instead of close keeps the descriptor number reserved: once closed, it could be
    // given to a new socket while a woken task still uses the old number.
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

int ListenAnyAddress(uint16_t port, int reuse) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LyrLog(1, "\nLyr: Tcp server can't create socket!\n");
        return -1;
    }
    if (reuse != 0) {
        const int one = 1;
        // Has to precede bind to have an effect; it lets a restarted server take its port while
        // old connections are still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    sockaddr_in a = Inet(htonl(INADDR_ANY), port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        LyrLog(1, "\nLyr: PassiveTcp: bind error!\n");
        close(fd);
        return -1;
    }
    if (listen(fd, kBacklog) != 0) {
        LyrLog(1, "\nLyr: PassiveTcp can't listen on port = %d!\n", port);
        close(fd);
        return -1;
    }
    return fd;
}

int AcceptOne(int listenFd, uint32_t* outPeerIp) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    int fd;
    do {
        // SOCK_CLOEXEC sets the flag together with the accept, leaving no moment in which a fork
        // and exec on another thread could inherit the socket.
        fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 && outPeerIp != nullptr) *outPeerIp = a.sin_addr.s_addr;
    return fd;
}

int ConnectWithTimeout(uint32_t ip, uint16_t port, uint32_t timeoutMs, uint32_t* outLocalIp) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LyrLog(1, "Lyr: LyrConnectTcpNode() create socket failed!\n");
        return -1;
    }
    LyrLog(1, "Lyr: connecting to %s@%d, please wait...\n", DottedIp(ip).text, port);
    auto failWith = [fd](const char* text) {
        LyrLog(1, "%s", text);
        close(fd);
        return -1;
    };
    // Non-blocking for the connect only, so that WaitConnected, not the system's own connect
    // time-out, bounds the wait.
    if (!SetBlocking(fd, false)) return failWith("\nLyr: LyrConnectTcpNode() Set Socket NonBlock Failed!\n");
    sockaddr_in a = Inet(ip, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        if (errno != EINPROGRESS) return failWith("\nLyr: LyrConnectTcpNode() Connecting Failed!\n");
        if (WaitConnected(fd, timeoutMs) <= 0)
            return failWith("\nLyr: LyrConnectTcpNode() Connect TimeOut!\n");
        // poll also reports the socket as ready when the connect has failed, so the outcome must
        // be read from SO_ERROR. For a refused port the wait returns 1 and err is ECONNREFUSED.
        int err = 0;
        socklen_t len = sizeof(err);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return failWith("\nLyr: LyrConnectTcpNode() Get Socket Error !\n");
        if (err > 0) {
            LyrLog(1, "\nLyr: LyrConnectTcpNode() Socket Error %d !\n", err);
            close(fd);
            return -1;
        }
    }
    if (!SetBlocking(fd, true)) return failWith("\nLyr: LyrConnectTcpNode() Set Socket NonBlock Failed!\n");
    if (outLocalIp != nullptr) {
        uint32_t local = 0;
        uint16_t localPort = 0;
        // If the local address can't be read, *outLocalIp keeps its old value and the connection
        // is still returned.
        if (LocalAddress(fd, &local, &localPort)) *outLocalIp = local;
    }
    return fd;
}

int MakeLoopbackPair(int* outSender, int* outReceiver) {
    int sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int lfd = -1;
    uint16_t port = kLoopbackFirstPort;
    if (sender >= 0) {
        // Each try uses a new socket, and port keeps its value on break for the connect below:
        // with 20010 and 20011 taken, both ends use 20012. A failing socket() ends the search,
        // since another port would not help.
        for (; port < kLoopbackPortLimit; ++port) {
            lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (lfd < 0) break;
            sockaddr_in a = Inet(htonl(INADDR_LOOPBACK), port);
            if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(lfd, kBacklog) == 0)
                break;
            close(lfd);
            lfd = -1;
        }
    }
    if (lfd < 0) {
        LyrLog(1, "Lyr: create internal listen sock fail\n");
        if (sender >= 0) close(sender);
        return 0;
    }
    LyrLog(1, "internal listen sock %d\n", port);
    sockaddr_in a = Inet(htonl(INADDR_LOOPBACK), port);
    int rc;
    do {
        // One thread can connect before it accepts because the kernel completes the handshake for
        // a listening socket and queues the connection in its backlog.
        rc = connect(sender, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } while (rc != 0 && errno == EINTR);
    uint32_t ownIp = 0;
    uint16_t ownPort = 0;
    if (rc != 0 || !LocalAddress(sender, &ownIp, &ownPort)) {
        LyrLog(1, "Lyr: connect to internal error\n");
        close(sender);
        close(lfd);
        return 0;
    }
    // Another local program may connect to the port first: only our own
    // sender is taken as the receiving end.
    int receiver = -1;
    // The sender's local address must equal the accepted socket's peer address, port included; a
    // stranger's connection is closed and the next one taken. The limit of 16 keeps a stream of
    // strangers from holding the loop forever.
    for (int tries = 0; tries < 16 && receiver < 0; ++tries) {
        int fd = AcceptOne(lfd, nullptr);
        if (fd < 0) break;
        uint32_t peerIp = 0;
        uint16_t peerPort = 0;
        if (PeerAddress(fd, &peerIp, &peerPort) && peerIp == ownIp && peerPort == ownPort)
            receiver = fd;
        else
            close(fd);
    }
    // The accepted connection does not depend on the listener, so it is closed whether or not the
    // receiver was found.
    close(lfd);
    if (receiver < 0) {
        LyrLog(1, "Lyr: connect to internal error\n");
        close(sender);
        return 0;
    }
    *outSender = sender;
    *outReceiver = receiver;
    return 1;
}

bool LocalAddress(int fd, uint32_t* ip, uint16_t* port) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    // The family is checked because the fields are read as IPv4. On failure neither output is
    // written.
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
        return false;
    *ip = a.sin_addr.s_addr;
    *port = ntohs(a.sin_port);
    return true;
}

bool PeerAddress(int fd, uint32_t* ip, uint16_t* port) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
        return false;
    *ip = a.sin_addr.s_addr;
    *port = ntohs(a.sin_port);
    return true;
}

long SendVector(int fd, const iovec* iov, int count) {
    msghdr mh{};
    mh.msg_iov = const_cast<iovec*>(iov);
    // sendmsg rejects more than IOV_MAX pieces, so a longer vector is cut: where the limit is
    // 1024, 1500 pieces send at most the first 1024. The caller must go by the returned byte count
    // and send the rest itself.
    mh.msg_iovlen = static_cast<size_t>(count > IOV_MAX ? IOV_MAX : count);
    for (;;) {
        // With MSG_NOSIGNAL a connection closed by the peer gives EPIPE instead of a SIGPIPE that
        // would by default end the process.
        ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

void RaiseDescriptorLimit(uint64_t needed) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= needed) return;
    rlim_t want = needed;
    // With a soft limit of 1024, a hard limit of 4096 and 10000 needed, the soft limit becomes
    // 4096. If the hard limit is 1024 too, nothing is gained and the next line returns.
    if (lim.rlim_max != RLIM_INFINITY && want > lim.rlim_max) want = lim.rlim_max;
    if (want <= lim.rlim_cur) return;
    lim.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace lyr
