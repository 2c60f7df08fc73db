/*
 * Checks the socket wrappers against the real kernel over the loop-back interface, in a single
 * thread. ListenOnLoopback supplies a listener on a free port, and the tests then connect to it,
 * or close it first to provoke a refusal. Options are verified by reading them back with
 * getsockopt, not through the wrappers.
 */
#include "os/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lyr.h"

namespace lyr {
namespace {

// A listening socket on 127.0.0.1 at a port the system picked.
int ListenOnLoopback(uint16_t* port) {
    int fd = TcpSocket();
    // Port 0 lets the system choose a free one, which is why the real number has to be read back
    // with LocalAddress.
    if (fd < 0 || !TcpBind(fd, kTcpLoopbackIp, 0) || !TcpListen(fd, 4)) return -1;
    uint32_t ip = 0;
    return LocalAddress(fd, &ip, port) ? fd : -1;
}

TEST(Tcp, ConnectAcceptAddressesVectorSendAndShutdown) {
    EXPECT_EQ(kTcpLoopbackIp, htonl(INADDR_LOOPBACK));
    uint16_t port = 0;
    int lfd = ListenOnLoopback(&port);
    ASSERT_GE(lfd, 0);
    ASSERT_NE(port, 0);

    int client = TcpSocket();
    ASSERT_GE(client, 0);
    // The kernel completes the connection into the listener's queue, so this succeeds before
    // accept is called and needs no second thread.
    ASSERT_EQ(TcpConnect(client, kTcpLoopbackIp, port, 2000, nullptr), TcpConnectResult::kConnected);
    EXPECT_EQ(fcntl(client, F_GETFL) & O_NONBLOCK, 0) << "left blocking";
    uint32_t peerIp = 0;
    int server = TcpAccept(lfd, &peerIp);
    ASSERT_GE(server, 0);
    EXPECT_EQ(peerIp, kTcpLoopbackIp);
    EXPECT_NE(fcntl(server, F_GETFD) & FD_CLOEXEC, 0);

    uint32_t cip = 0, sip = 0;
    uint16_t cport = 0, sport = 0;
    ASSERT_TRUE(LocalAddress(client, &cip, &cport));
    ASSERT_TRUE(PeerAddress(server, &sip, &sport));
    // Both ends must describe the same connection: what the server sees as its peer is the
    // client's local address and port.
    EXPECT_EQ(sip, cip);
    EXPECT_EQ(sport, cport);
    ASSERT_TRUE(PeerAddress(client, &sip, &sport));
    EXPECT_EQ(sport, port);

    char a[] = "head", b[] = "body";
    const IoSlice iov[] = {{a, 4}, {b, 4}};
    ASSERT_EQ(SendVector(client, iov, 2), 8);
    std::string got;
    char buf[16];
    // TCP keeps no message boundaries, so the eight bytes may arrive in several parts and are
    // collected first.
    while (got.size() < 8) {
        ssize_t n = recv(server, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "headbody");

    // Shutting down the sending direction ends the stream, so the client's recv returns 0,
    // although the server's descriptor is still open.
    SocketShutdown(server);
    EXPECT_EQ(recv(client, buf, sizeof buf, 0), 0) << "the other end sees the close";
    for (int fd : {client, server, lfd}) close(fd);
}

TEST(Tcp, RefusedConnectAndClosedHandlesFailWithoutSideEffects) {
    uint16_t port = 0;
    int lfd = ListenOnLoopback(&port);
    ASSERT_GE(lfd, 0);
    close(lfd);  // nobody listens there any more
    int fd = TcpSocket();
    ASSERT_GE(fd, 0);
    int err = 0;
    errno = 0;
    TcpConnectResult r = TcpConnect(fd, kTcpLoopbackIp, port, 2000, &err);
    // The loop-back refuses either at once or through the socket's error.
    if (r == TcpConnectResult::kSocketError)
        EXPECT_EQ(err, ECONNREFUSED);
    else
        EXPECT_EQ(r, TcpConnectResult::kConnectFailed);
    close(fd);

    // 7 marks both variables, so a failed query that stored something anyway would show.
    uint32_t ip = 7;
    uint16_t p = 7;
    EXPECT_FALSE(LocalAddress(-1, &ip, &p));
    EXPECT_FALSE(PeerAddress(-1, &ip, &p));
    EXPECT_EQ(ip, 7u);
    EXPECT_EQ(p, 7u);
    EXPECT_EQ(TcpAccept(-1, nullptr), -1);
    EXPECT_FALSE(TcpSetOption(-1, TcpOption::kNoDelay, 1));
    EXPECT_EQ(errno, EBADF);
    SocketShutdown(-1);
}

TEST(Tcp, OptionsReachTheSocket) {
    int fd = TcpSocket();
    ASSERT_GE(fd, 0);
    struct Case {
        TcpOption option;
        int level;
        int name;
    } cases[] = {
        {TcpOption::kNoDelay, IPPROTO_TCP, TCP_NODELAY},
        {TcpOption::kKeepAlive, SOL_SOCKET, SO_KEEPALIVE},
        {TcpOption::kReuseAddress, SOL_SOCKET, SO_REUSEADDR},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(TcpSetOption(fd, c.option, 1));
        int v = 0;
        socklen_t len = sizeof v;
        ASSERT_EQ(getsockopt(fd, c.level, c.name, &v, &len), 0);
        // Only a nonzero value is required, because the system need not report an enabled option
        // as exactly 1.
        EXPECT_NE(v, 0) << c.name;
    }
    // The kernel reports twice what it was given, within its own limits.
    ASSERT_TRUE(TcpSetOption(fd, TcpOption::kSendBuffer, 65536));
    ASSERT_TRUE(TcpSetOption(fd, TcpOption::kReceiveBuffer, 65536));
    int snd = 0, rcv = 0;
    socklen_t len = sizeof snd;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &len);
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &len);
    // A lower bound is enough here, as the reported size may exceed the one requested.
    EXPECT_GE(snd, 65536);
    EXPECT_GE(rcv, 65536);
    close(fd);
}

}  // namespace
}  // namespace lyr
