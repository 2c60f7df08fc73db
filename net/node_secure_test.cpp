// Secure node links between real processes on 127.0.0.1: certificates made
// by the test with the openssl tool, peers that must be refused, and the
// bound on handshakes in progress.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/node_link.h"
#include "net/node_table.h"
#include "net/node_testutil.h"
#include "net/socks5_testutil.h"
#include "net/tls_testutil.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

auto Event(uint16_t ev) {
    return [ev](const Seen& s) { return s.event == ev; };
}

LyrU32 NodeCount() {
    LyrU32 n = 0;
    for (LyrU32 id = 1; id <= NodePool().maxNodeNum; ++id) n += LyrIsValidTcpNode(id) != 0 ? 1 : 0;
    return n;
}

// This process in a link mode (set before LyrInit, plain again after
// LyrQuit), with the Collector.
class SecureNodeTest : public ::testing::Test {
protected:
    void Start(LinkMode mode, const std::string& name = "node-a", HandshakeBounds bounds = {64, 5000}) {
        ASSERT_EQ(SharedPki().error(), "");
        LyrNodeTlsHandshakeLimit(bounds.maxInProgress, bounds.deadlineMs);
        ASSERT_TRUE(ApplyLinkMode(mode, name));
        ASSERT_EQ(LyrInit(0, 0, "", 16, 1024), 1);
        started_ = true;
        ASSERT_TRUE(Collector::Start());
    }
    void TearDown() override {
        if (started_) LyrQuit();
        LyrNodeTlsHandshakeLimit(64, 5000);
        EXPECT_EQ(LyrNodeTlsOff(), 1);
    }
    uint16_t Listen() {
        if (LyrCreateTcpNode(0, 0, 1) < 0) return 0;
        return NodePool().listenPort;
    }

    bool started_ = false;
};

class SecureNodes : public SecureNodeTest, public ::testing::WithParamInterface<LinkMode> {};

// Posts from two directions and synchronous sends, over a link this
// process made and one it accepted; the listing names the mode and the peer.
TEST_P(SecureNodes, PostsAndSyncSendsCrossTwoProcessesBothWays) {
    Start(GetParam());
    const uint16_t port = Listen();
    ASSERT_NE(port, 0);
    std::vector<std::string> args = PeerLinkArgs(GetParam());
    args.insert(args.end(), {"--connect", std::to_string(port)});
    PeerProcess peer;
    ASSERT_TRUE(peer.Start(args));
    std::string line = peer.ReadLine(10s);
    ASSERT_EQ(line.rfind("NODE ", 0), 0u) << line;
    EXPECT_NE(line, "NODE 0") << "the peer's connect to this process";
    ASSERT_TRUE(WaitUntil([] { return NodeCount() == 1; }, 5s));
    LyrU32 accepted = 0;
    for (LyrU32 id = 1; id <= NodePool().maxNodeNum; ++id)
        if (LyrIsValidTcpNode(id)) accepted = id;
    const LyrU32 made = LyrConnectTcpNode(Loopback(), peer.port(), 0, 3, 5000, nullptr);
    ASSERT_NE(made, 0u);

    // Small and largest records, in order, over both links.
    constexpr int kPosts = 1500;
    for (LyrU32 node : {made, accepted}) {
        for (int i = 0; i < kPosts; ++i) {
            std::string body = std::to_string(node) + ":" + std::to_string(i);
            if (i % 100 == 0) body.resize(LYR_MAX_MSG_LEN, static_cast<char>('a' + i % 26));
            ASSERT_EQ(LyrPost(LYR_MAKE_ID(kEchoApp, 1), kEventPost, body.data(), static_cast<uint16_t>(body.size()),
                              node, LYR_MAKE_ID(Collector::kApp, 1), 0, 2000),
                      0);
        }
    }
    ASSERT_TRUE(Collector::WaitCount(Event(kEventEcho), 2 * kPosts, 30s));
    int next[2] = {0, 0};
    for (const Seen& s : Collector::Snapshot()) {
        if (s.event != kEventEcho) continue;
        ASSERT_TRUE(s.srcnode == made || s.srcnode == accepted);
        int k = s.srcnode == made ? 0 : 1;
        std::string want = std::to_string(s.srcnode) + ":" + std::to_string(next[k]);
        if (next[k] % 100 == 0) want.resize(LYR_MAX_MSG_LEN, static_cast<char>('a' + next[k] % 26));
        ASSERT_EQ(s.content, want);
        ++next[k];
    }
    EXPECT_EQ(next[0], kPosts);
    EXPECT_EQ(next[1], kPosts);

    for (LyrU32 node : {made, accepted}) {
        char ack[32] = {};
        uint16_t acklen = 0;
        EXPECT_EQ(LyrSend(LYR_MAKE_ID(kEchoApp, 2), kEventSync, "ping", 4, node, 0, 0, ack, sizeof(ack), &acklen, 5000),
                  0);
        EXPECT_EQ(std::string(ack, acklen), "ack:ping");
    }

    ScreenCapture screen;
    LyrNodeShow();
    const bool cert = GetParam() == LinkMode::kCertificate;
    EXPECT_TRUE(screen.WaitFor(std::string("node link mode = ") + (cert ? "TLS certificate" : "TLS PSK") + "\n"));
    EXPECT_EQ(screen.Occurrences(cert ? "\tpeer=/CN=node-b\n" : "\tpeer=lyr-test\n"), 2u) << screen.Text();
    EXPECT_EQ(LyrNodeTlsMode(), cert ? LYR_NODE_TLS_CERT : LYR_NODE_TLS_PSK);

    EXPECT_EQ(peer.Quit(10s), 0);
    EXPECT_TRUE(WaitUntil([] { return NodeCount() == 0; }, 5s));
}

INSTANTIATE_TEST_SUITE_P(Modes, SecureNodes, ::testing::Values(LinkMode::kCertificate, LinkMode::kPsk),
                         [](const auto& info) { return LinkModeName(info.param); });

// Milliseconds until the peer closed `fd` (read returns 0 or fails), or -1
// when it did not within `timeout`.
int64_t MsUntilClosed(int fd, milliseconds timeout) {
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    char buf[4096];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count());
        if (poll(&p, 1, left > 0 ? left : 0) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    }
    return -1;
}

// Drives a raw OpenSSL client until the server ends the exchange.
void RunRawClient(int fd, RawTlsClient::Kind kind) {
    RawTlsClient client(fd, kind);
    const auto deadline = Clock::now() + 10s;
    for (TlsStep step = client.Step(); Clock::now() < deadline; step = client.Step()) {
        if (step == TlsStep::kFailed) return;
        pollfd p{fd, static_cast<short>(step == TlsStep::kWantWrite ? POLLOUT : POLLIN), 0};
        poll(&p, 1, 100);
        if (step == TlsStep::kDone) {
            // A client that skips its part is refused after its handshake.
            char c;
            if (recv(fd, &c, 1, MSG_DONTWAIT) == 0) return;
        }
    }
}

// Every peer that cannot prove itself is refused by a secure server: it is
// closed, no node is made, and the reason is reported.
TEST_F(SecureNodeTest, PeersThatCannotProveThemselvesNeverBecomeNodes) {
    Start(LinkMode::kCertificate);
    const uint16_t port = Listen();
    ASSERT_NE(port, 0);
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* text;  // a part of the refusal's text
    };
    auto peerWith = [port](std::vector<std::string> args) {
        args.insert(args.end(), {"--connect", std::to_string(port)});
        PeerProcess peer;
        ASSERT_TRUE(peer.Start(args));
        EXPECT_EQ(peer.ReadLine(10s), "NODE 0");
        EXPECT_EQ(peer.Quit(10s), 0);
    };
    const Case cases[] = {
        {"no certificate",
         [port] {
             int fd = RawConnect(port);
             RunRawClient(fd, RawTlsClient::Kind::kNoCertificate);
             close(fd);
         },
         "certificate"},
        {"TLS 1.2 only",
         [port] {
             int fd = RawConnect(port);
             RunRawClient(fd, RawTlsClient::Kind::kTls12Only);
             close(fd);
         },
         "unsupported protocol"},
        // The stranger trusts this process's CA, but its own certificate
        // comes from another one.
        {"wrong CA", [&] { peerWith(PeerLinkArgs(LinkMode::kCertificate, "stranger")); }, "certificate verify failed"},
        {"expired certificate", [&] { peerWith(PeerLinkArgs(LinkMode::kCertificate, "expired")); }, "expired"},
        {"PSK peer", [&] { peerWith(PeerLinkArgs(LinkMode::kPsk)); }, "refused"},
        {"plain peer",
         [port] {
             int fd = RawConnect(port);
             ASSERT_TRUE(RawSendAll(fd, WireFrame(LYR_MAKE_ID(Collector::kApp, 1), 300, "plain")));
             EXPECT_GE(MsUntilClosed(fd, 5s), 0);
             close(fd);
         },
         "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenCapture screen;
        c.run();
        EXPECT_TRUE(screen.WaitFor("Lyr: client 127.0.0.1 refused: TLS ", 5s)) << screen.Text();
        EXPECT_NE(screen.Text().find(c.text), std::string::npos) << screen.Text();
        EXPECT_EQ(screen.Text().find("accepted on port"), std::string::npos);
        EXPECT_EQ(NodeCount(), 0u);
        EXPECT_EQ(Collector::Count([](const Seen&) { return true; }), 0u);
    }
    // A peer with a good certificate still gets in.
    PeerProcess good;
    std::vector<std::string> args = PeerLinkArgs(LinkMode::kCertificate);
    args.insert(args.end(), {"--connect", std::to_string(port)});
    ASSERT_TRUE(good.Start(args));
    EXPECT_NE(good.ReadLine(10s), "NODE 0");
    EXPECT_TRUE(WaitUntil([] { return NodeCount() == 1; }, 5s));
    EXPECT_EQ(good.Quit(10s), 0);
}

// A secure process does not take a plain server for a node, nor a secure
// server whose certificate its CA did not sign.
TEST_F(SecureNodeTest, ConnectsToPeersThatCannotProveThemselvesFailInTheirTimeOut) {
    Start(LinkMode::kCertificate);
    const std::vector<std::string> servers[] = {{}, PeerLinkArgs(LinkMode::kCertificate, "stranger", "other-ca.pem")};
    for (const auto& args : servers) {
        PeerProcess peer;
        ASSERT_TRUE(peer.Start(args));
        ScreenCapture screen;
        const auto start = Clock::now();
        EXPECT_EQ(LyrConnectTcpNode(Loopback(), peer.port(), 0, 3, 3000, nullptr), 0u);
        EXPECT_LT(Clock::now() - start, 4s);
        EXPECT_TRUE(
            screen.WaitFor("Lyr: LyrConnectTcpNode() TLS to 127.0.0.1@" + std::to_string(peer.port()) + " failed: "))
            << screen.Text();
        EXPECT_EQ(NodeCount(), 0u);
        EXPECT_EQ(peer.Quit(10s), 0);
    }
}

// Connections that never finish their handshake hold at most the gate's
// places, each until its deadline, and never a node slot: more of them than
// the node table has slots leave the table free for a real peer.
TEST_F(SecureNodeTest, HalfOpenHandshakesAreBoundedInNumberAndTimeAndTakeNoSlot) {
    constexpr uint32_t kPlaces = 4;
    constexpr int64_t kDeadlineMs = 3000;
    Start(LinkMode::kCertificate, "node-a", {kPlaces, static_cast<uint32_t>(kDeadlineMs)});
    const uint16_t port = Listen();
    ASSERT_NE(port, 0);
    // The first kPlaces take the gate's places and keep them to their
    // deadline. Each later one, one at a time (a burst would overflow the
    // listen backlog and come back after SYN retries), finds the gate full
    // and is closed at once. More of them than the table's 16 slots.
    constexpr int kSilent = 24;
    std::vector<int> held;
    std::vector<Clock::time_point> heldSince;
    for (uint32_t i = 0; i < kPlaces; ++i) {
        held.push_back(RawConnect(port));
        heldSince.push_back(Clock::now());
        ASSERT_GE(held.back(), 0);
    }
    ASSERT_TRUE(WaitUntil([] { return NodeCount() == 0 && NodePool().listenSock != -1; }, 1s));
    std::this_thread::sleep_for(100ms);  // the daemon admits the first ones
    for (int i = kPlaces; i < kSilent; ++i) {
        int fd = RawConnect(port);
        ASSERT_GE(fd, 0);
        EXPECT_GE(MsUntilClosed(fd, milliseconds(kDeadlineMs / 2)), 0) << "connection " << i << " was let in";
        close(fd);
    }
    EXPECT_EQ(NodeCount(), 0u);
    for (size_t i = 0; i < held.size(); ++i) {
        ASSERT_GE(MsUntilClosed(held[i], 15s), 0) << "never closed";
        const int64_t ms = std::chrono::duration_cast<milliseconds>(Clock::now() - heldSince[i]).count();
        EXPECT_GE(ms, kDeadlineMs - 50);
        EXPECT_LE(ms, kDeadlineMs + 3000);
        close(held[i]);
    }
    EXPECT_EQ(NodeCount(), 0u);

    PeerProcess good;
    std::vector<std::string> args = PeerLinkArgs(LinkMode::kCertificate);
    args.insert(args.end(), {"--connect", std::to_string(port)});
    ASSERT_TRUE(good.Start(args));
    EXPECT_NE(good.ReadLine(10s), "NODE 0");
    EXPECT_TRUE(WaitUntil([] { return NodeCount() == 1; }, 5s));
    EXPECT_EQ(good.Quit(10s), 0);
}

// A secure link through a SOCKS5 proxy: the handshake runs over the
// proxied stream, inside the connect's time-out.
TEST_F(SecureNodeTest, ASecureNodeThroughASocks5ProxyCarriesPostsAndSends) {
    constexpr const char* kMicrosocks = "/usr/bin/microsocks";
    if (!ProgramPresent(kMicrosocks)) GTEST_SKIP() << kMicrosocks << " is not installed (scripts/deps.sh installs it)";
    Start(LinkMode::kCertificate);
    PeerProcess peer;
    ASSERT_TRUE(peer.Start(PeerLinkArgs(LinkMode::kCertificate)));
    ProxyProgram proxy;
    ASSERT_TRUE(proxy.StartMicrosocks());
    Sock5ProxyInfo info = ProxyInfo(proxy.port(), {0});
    LyrU32 id = LyrConnectTcpNodeThroughSock5Proxy(&info, Loopback(), peer.port(), 0, 3, 5000, nullptr, 0);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(NodePool().PeerNameOf(id), "/CN=node-b");
    std::string body = "through the proxy";
    ASSERT_EQ(LyrPost(LYR_MAKE_ID(kEchoApp, 1), kEventPost, body.data(), static_cast<uint16_t>(body.size()), id,
                      LYR_MAKE_ID(Collector::kApp, 1), 0, 2000),
              0);
    EXPECT_TRUE(Collector::WaitCount([&](const Seen& s) { return s.srcnode == id && s.content == body; }, 1, 10s));
    char ack[16] = {};
    uint16_t acklen = 0;
    EXPECT_EQ(LyrSend(LYR_MAKE_ID(kEchoApp, 2), kEventSync, "ping", 4, id, 0, 0, ack, sizeof(ack), &acklen, 5000), 0);
    EXPECT_EQ(std::string(ack, acklen), "ack:ping");
    EXPECT_EQ(peer.Quit(10s), 0);
}

// A receiver slower than its secure node: application 11 takes at most 64
// waiting records and sleeps now and then.
std::atomic<uint32_t> g_inOrder{0};
std::atomic<uint32_t> g_outOfOrder{0};
class SlowCounter : public CInstance {
public:
    void InstanceEntry(CMessage* const msg) override {
        if (msg->event != 700 || msg->length < 4) return;
        uint32_t seq = 0;
        std::memcpy(&seq, msg->content, 4);
        if (seq == g_inOrder.load()) {
            g_inOrder.fetch_add(1);
        } else {
            g_outOfOrder.fetch_add(1);
        }
        if (seq % 256 == 0) std::this_thread::sleep_for(1ms);
    }
};

// OpenSSL hands the reader more than one readiness announces; a lossless
// node whose application is full must still stop there, not drop.
TEST_F(SecureNodeTest, ALosslessSecureNodeHoldsBackAndLosesNothing) {
    static CAppTemplate<SlowCounter, 1, 0> slow;
    Start(LinkMode::kPsk);
    ASSERT_EQ(slow.CreateApp("SlowCounter", 11, 100, 64, 204800), 0);
    ASSERT_EQ(LyrNodeLosslessSet(0, 1), 1);
    const uint16_t port = Listen();
    ASSERT_NE(port, 0);
    // A node to this process's own server: posted through one end, read
    // from the other.
    const LyrU32 out = LyrConnectTcpNode(Loopback(), port, 0, 3, 5000, nullptr);
    ASSERT_NE(out, 0u);
    ASSERT_TRUE(WaitUntil([] { return NodeCount() == 2; }, 5s));
    constexpr uint32_t kPosts = 30000;
    char content[64] = {};
    for (uint32_t i = 0; i < kPosts; ++i) {
        std::memcpy(content, &i, 4);
        ASSERT_EQ(LyrPostMsg(LYR_MAKE_ID(11, 1), 700, content, sizeof content, out, 0, 0, 0, MSGT_POST, 2000), 0);
    }
    EXPECT_TRUE(WaitUntil([] { return g_inOrder.load() == kPosts; }, 60s)) << g_inOrder.load();
    EXPECT_EQ(g_outOfOrder.load(), 0u);
    EXPECT_EQ(NodeCount(), 2u);
}

// The mode is one per process and set before start-up; a PSK file must
// hold a key of a usable size, and its text never shows the key.
TEST_F(SecureNodeTest, SettingsAreRefusedWhileRunningOrWithUnusableFiles) {
    ScopedTempDir dir;
    const std::string shortKey = dir.path() + "/short.hex";
    const std::string notHex = dir.path() + "/nothex.hex";
    std::FILE* f = std::fopen(shortKey.c_str(), "w");
    std::fputs("00112233", f);
    std::fclose(f);
    f = std::fopen(notHex.c_str(), "w");
    std::fputs("secretsecretsecretsecretsecretsecretsecret", f);
    std::fclose(f);
    EXPECT_EQ(LyrNodeTlsPskSet(shortKey.c_str(), "id"), 0);
    EXPECT_EQ(LyrNodeTlsPskSet(notHex.c_str(), "id"), 0);
    EXPECT_EQ(LyrNodeTlsPskSet((dir.path() + "/missing").c_str(), "id"), 0);
    EXPECT_EQ(LyrNodeTlsCertSet(SharedPki().Path("ca.pem").c_str(), SharedPki().Path("node-a.pem").c_str(),
                                SharedPki().Path("node-b.key").c_str()),
              0)
        << "a key that does not match the certificate";
    EXPECT_EQ(LyrNodeTlsMode(), LYR_NODE_TLS_PLAIN);
    Start(LinkMode::kPsk);
    EXPECT_EQ(LyrNodeTlsOff(), 0);
    EXPECT_EQ(LyrNodeTlsMode(), LYR_NODE_TLS_PSK);
}

}  // namespace
}  // namespace lyr::test
