// The SOCKS5 client against real proxies on 127.0.0.1 (microsocks and
// danted, started on free ports): a second platform process reached through
// the proxy as a node that carries posts, synchronous sends and heartbeats,
// user name and password authentication, and UDP ASSOCIATE.
#include <gtest/gtest.h>

#include <string>

#include "net/node_testutil.h"
#include "net/socks5_testutil.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMicrosocks = "/usr/bin/microsocks";
constexpr const char* kDanted = "/usr/sbin/danted";

class Socks5Proxies : public NodeTest {
protected:
    // Posts `n` messages through the node and checks that every echo comes
    // back in order from that node, then a synchronous send.
    static void ExpectEchoes(LyrU32 id, int n) {
        for (int i = 0; i < n; ++i) {
            std::string body = "m" + std::to_string(i);
            ASSERT_EQ(LyrPost(LYR_MAKE_ID(kEchoApp, 1), kEventPost, body.data(), static_cast<uint16_t>(body.size()), id,
                              LYR_MAKE_ID(Collector::kApp, 1), 0, 2000),
                      0);
        }
        auto fromNode = [id](const Seen& s) { return s.event == kEventEcho && s.srcnode == id; };
        ASSERT_TRUE(Collector::WaitCount(fromNode, static_cast<size_t>(n), 10s));
        int next = 0;
        for (const Seen& s : Collector::Snapshot())
            if (fromNode(s)) {
                EXPECT_EQ(s.content, "m" + std::to_string(next++));
            }
        char ack[16] = {};
        uint16_t acklen = 0;
        EXPECT_EQ(LyrSend(LYR_MAKE_ID(kEchoApp, 2), kEventSync, "ping", 4, id, 0, 0, ack, sizeof(ack), &acklen, 5000),
                  0);
        EXPECT_EQ(std::string(ack, acklen), "ack:ping");
    }

    ScopedTempDir dir_;
};

TEST_F(Socks5Proxies, MicrosocksCarriesANodeWithPostsAndHeartbeats) {
    if (!ProgramPresent(kMicrosocks)) GTEST_SKIP() << kMicrosocks << " is not installed (scripts/deps.sh installs it)";
    PeerProcess peer;
    ASSERT_TRUE(peer.Start());
    ProxyProgram proxy;
    ASSERT_TRUE(proxy.StartMicrosocks());
    Sock5ProxyInfo info = ProxyInfo(proxy.port(), {0});
    LyrU32 local = 0;
    // Interval 1, count 2: a partner whose heartbeats did not come back
    // through the proxy would be deleted within three seconds.
    LyrU32 id = LyrConnectTcpNodeThroughSock5Proxy(&info, Loopback(), peer.port(), 1, 2, 5000, &local, 0);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(local, Loopback());
    EXPECT_EQ(LyrNodeIpGet(id), 0u);
    EXPECT_FALSE(WaitUntil([&] { return LyrIsValidTcpNode(id) == 0; }, 3500ms));
    ExpectEchoes(id, 200);

    // The partner quits: the proxy passes the close on and the node goes.
    EXPECT_EQ(peer.Quit(10s), 0);
    EXPECT_TRUE(WaitUntil([&] { return LyrIsValidTcpNode(id) == 0; }, 5s));
}

TEST_F(Socks5Proxies, MicrosocksWithAPasswordAdmitsOnlyTheRightPair) {
    if (!ProgramPresent(kMicrosocks)) GTEST_SKIP() << kMicrosocks << " is not installed (scripts/deps.sh installs it)";
    PeerProcess peer;
    ASSERT_TRUE(peer.Start());
    ProxyProgram proxy;
    ASSERT_TRUE(proxy.StartMicrosocks("alice", "s3cret"));
    ScreenCapture screen;

    Sock5ProxyInfo wrong = ProxyInfo(proxy.port(), {2}, "alice", "guess");
    EXPECT_EQ(LyrConnectToSock5Proxy(&wrong, 3000, 0), -1);
    EXPECT_TRUE(
        screen.WaitFor("Lyr: LyrConnectToSock5Proxy() detailed authenticate UserName or Password incorrect!\n"));
    Sock5ProxyInfo noPassword = ProxyInfo(proxy.port(), {0});
    EXPECT_EQ(LyrConnectToSock5Proxy(&noPassword, 3000, 0), -1);
    EXPECT_TRUE(screen.WaitFor("Lyr: LyrConnectToSock5Proxy() authenticate be denied!\n"));

    Sock5ProxyInfo right = ProxyInfo(proxy.port(), {0, 2}, "alice", "s3cret");
    LyrU32 id = LyrConnectTcpNodeThroughSock5Proxy(&right, Loopback(), peer.port(), 0, 3, 5000, nullptr, 0);
    ASSERT_NE(id, 0u);
    ExpectEchoes(id, 20);
}

TEST_F(Socks5Proxies, DanteCarriesANodeAndGrantsAUdpRelay) {
    if (!ProgramPresent(kDanted))
        GTEST_SKIP() << kDanted << " is not installed (scripts/deps.sh installs dante-server)";
    PeerProcess peer;
    ASSERT_TRUE(peer.Start());
    ProxyProgram proxy;
    ASSERT_TRUE(proxy.StartDante(dir_.path()));
    Sock5ProxyInfo info = ProxyInfo(proxy.port(), {0});

    LyrU32 id = LyrConnectTcpNodeThroughSock5Proxy(&info, Loopback(), peer.port(), 1, 2, 5000, nullptr, 0);
    ASSERT_NE(id, 0u);
    EXPECT_FALSE(WaitUntil([&] { return LyrIsValidTcpNode(id) == 0; }, 3500ms));
    ExpectEchoes(id, 100);

    int fd = LyrConnectToSock5Proxy(&info, 5000, 0);
    ASSERT_GE(fd, 0);
    LyrU32 relayIp = 0;
    uint16_t relayPort = 0;
    EXPECT_EQ(LyrUdpAssociateThroughSock5Proxy(fd, Loopback(), 40000, &relayIp, &relayPort, 5000), 1);
    EXPECT_EQ(relayIp, Loopback());
    EXPECT_NE(relayPort, 0);
    EXPECT_EQ(LyrDisConnectFromSock5Proxy(fd), 1);
}

}  // namespace
}  // namespace lyr::test
