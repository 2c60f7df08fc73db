// The SOCKS5 client against a scripted proxy on 127.0.0.1: the answers no
// real proxy gives (refusals, bad credentials, short, split and missing
// replies) and the argument checks. The test process runs the platform with
// the collector application 9.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "net/node_testutil.h"
#include "net/socks5_testutil.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;
using std::string;

// The length is spelled out because the string constructor would otherwise stop at the zero byte
// and hold 0x05 alone.
const string kNoAuth("\x05\x00", 2);
constexpr uint16_t kTargetPort = 4321;  // 0x10E1
const string kConnectRequest("\x05\x01\x00\x01\x7f\x00\x00\x01\x10\xe1", 10);

string CommandReply(uint8_t status, const string& addrPort = string("\x7f\x00\x00\x01\x30\x39", 6)) {
    return string("\x05", 1) + static_cast<char>(status) + string("\x00\x01", 2) + addrPort;
}

// The count includes the entries "." and ".." and the descriptor opendir itself holds, so only the
// comparison of two counts means anything. It is -1 when the directory cannot be opened.
int OpenDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// Looks at ids 1 to 16 only; a node with a higher id would not be seen here.
bool NoNodes() {
    for (LyrU32 id = 1; id <= 16; ++id)
        if (LyrIsValidTcpNode(id) != 0) return false;
    return true;
}

class Socks5Scripted : public NodeTest {
protected:
    ScopedTempDir dir_;
};

TEST_F(Socks5Scripted, SplitRepliesAreReadWholeAndThePartnersFirstBytesReachTheNode) {
    const string frame = WireFrame(LYR_MAKE_ID(Collector::kApp, 1), 777, "first words");
    const string reply = CommandReply(0);
    // Both replies arrive in pieces: the method reply as 1 + 1 bytes, the command reply as 3 + 7.
    // The last 7 bytes share one send with the frame, so a client that reads past the tenth byte
    // of the reply would swallow the start of the partner's first message.
    ScriptedProxy proxy({Expect(3), Send("\x05"), Pause(50ms), Send(string("\x00", 1)), Expect(10),
                         Send(reply.substr(0, 3)), Pause(50ms), Send(reply.substr(3) + frame)});
    ASSERT_NE(proxy.port(), 0);
    ScreenCapture screen;
    Sock5ProxyInfo info = ProxyInfo(proxy.port(), {0});
    LyrU32 local = 0;
    LyrU32 id = LyrConnectTcpNodeThroughSock5Proxy(&info, Loopback(), kTargetPort, 0, 3, 5000, &local, 0);
    ASSERT_NE(id, 0u);
    // The greeting for one method is 3 bytes and the connect request 10, which makes the 13 that
    // the checks on the posted message skip below.
    EXPECT_EQ(proxy.Received(), string("\x05\x01\x00", 3) + kConnectRequest);
    EXPECT_EQ(local, Loopback());
    EXPECT_EQ(LyrNodeIpGet(id), 0u) << "the partner is reached through the proxy";
    EXPECT_TRUE(screen.WaitFor("Lyr: LyrConnectTcpNodeThroughSock5Proxy to 127.0.0.1@4321, please wait...\n"));
    EXPECT_TRUE(screen.WaitFor(
        "Lyr: LyrConnectTcpNodeThroughSock5Proxy to 127.0.0.1@4321 OK, the nodeid = " + std::to_string(id) + "!\n\n"));

    // The frame that came with the reply is the node's first message.
    ASSERT_TRUE(Collector::WaitCount([&](const Seen& s) { return s.event == 777 && s.srcnode == id; }, 1, 5s));
    EXPECT_EQ(Collector::Snapshot()[0].content, "first words");

    // And the node carries posts to the partner.
    ASSERT_EQ(LyrPost(LYR_MAKE_ID(7, 1), 300, "out", 3, id, LYR_MAKE_ID(Collector::kApp, 1), 0, 2000), 0);
    // The script is over by now, so these bytes are collected by the proxy's silent loop on its
    // own thread and have to be waited for: 13 bytes of negotiation, one wire header and the three
    // of "out".
    EXPECT_TRUE(WaitUntil([&] { return proxy.Received().size() >= 13 + LYR_WIRE_HEADER_LEN + 3; }, 5s));
    EXPECT_EQ(proxy.Received().substr(13 + LYR_WIRE_HEADER_LEN), "out");
}

// One refused or broken negotiation: the result, the one text, no socket
// and no node left behind.
struct FailureCase {
    const char* name;
    // Each method adds a byte to the greeting, so the script's first Expect has to be 2 plus the
    // number of methods.
    std::vector<uint8_t> methods;
    std::vector<ProxyStep> script;
    bool throughNode;  // LyrConnectTcpNodeThroughSock5Proxy, else LyrConnectToSock5Proxy
    // In the cases where the proxy falls silent this is also the least time the call has to take.
    uint32_t timeoutMs;
    string text;
};

TEST_F(Socks5Scripted, RefusedAndBrokenRepliesFailWithTheirTextAndLeaveNothingOpen) {
    // Ends the text of every case in which the client waits in vain; the loop below looks for it
    // to decide whether the elapsed time is checked.
    const string noReply = "nRet =0\n";
    // An Expect must match what the client sends at that point: 3 or 4 bytes for one or two
    // methods, 11 for the credentials "user" and "pass" (3 + 4 + 4), 10 for a connect request. A
    // reply cut short by a close and one cut short by silence differ in their text: the first is
    // judged as a bad reply, the second ends at the time-out as a failed receive.
    const FailureCase cases[] = {
        {"no acceptable method",
         {0},
         {Expect(3), Send("\x05\xff")},
         false,
         3000,
         "Lyr: LyrConnectToSock5Proxy() authenticate be denied!\n"},
        {"method not offered",
         {0},
         {Expect(3), Send("\x05\x01")},
         false,
         3000,
         "Lyr: LyrConnectToSock5Proxy() authenticate be denied!\n"},
        {"bad credentials",
         {0, 2},
         {Expect(4), Send("\x05\x02"), Expect(11), Send("\x01\x01")},
         false,
         3000,
         "Lyr: LyrConnectToSock5Proxy() detailed authenticate UserName or Password incorrect!\n"},
        {"credentials reply cut short",
         {2},
         {Expect(3), Send("\x05\x02"), Expect(11), Send("\x01"), CloseConn()},
         false,
         3000,
         "Lyr: LyrConnectToSock5Proxy() detailed authenticate UserName or Password incorrect!\n"},
        {"credentials never answered",
         {2},
         {Expect(3), Send("\x05\x02"), Expect(11)},
         false,
         1500,
         "Lyr: LyrConnectToSock5Proxy() recv detailed authenticate reply failed! " + noReply},
        {"other version",
         {0},
         {Expect(3), Send(string("\x04\x00", 2))},
         false,
         3000,
         "Lyr: LyrConnectToSock5Proxy() authenticate reply message unknown!\n"},
        {"method reply cut short",
         {0},
         {Expect(3), Send("\x05"), CloseConn()},
         false,
         3000,
         "Lyr: LyrConnectToSock5Proxy() authenticate reply message unknown!\n"},
        {"never answers",
         {0},
         {Expect(3)},
         false,
         1500,
         "Lyr: LyrConnectToSock5Proxy() recv authenticate reply failed! " + noReply},
        {"half a method reply, then silence",
         {0},
         {Expect(3), Send("\x05")},
         false,
         1500,
         "Lyr: LyrConnectToSock5Proxy() recv authenticate reply failed! " + noReply},
        {"connect refused",
         {0},
         {Expect(3), Send(kNoAuth), Expect(10), Send(CommandReply(5))},
         true,
         3000,
         "Lyr: LyrConnectTcpNodeThroughSock5Proxy() connect failed!\n"},
        {"connect reply of another address type",
         {0},
         {Expect(3), Send(kNoAuth), Expect(10), Send(string("\x05\x00\x00\x03\x01x\x00\x50\x00\x00", 10))},
         true,
         3000,
         "Lyr: LyrConnectTcpNodeThroughSock5Proxy() connect failed!\n"},
        {"connect reply cut short",
         {0},
         {Expect(3), Send(kNoAuth), Expect(10), Send(CommandReply(0).substr(0, 5)), CloseConn()},
         true,
         3000,
         "Lyr: LyrConnectTcpNodeThroughSock5Proxy() connect failed!\n"},
        {"connect reply half sent, then silence",
         {0},
         {Expect(3), Send(kNoAuth), Expect(10), Send(CommandReply(0).substr(0, 5))},
         true,
         1500,
         "Lyr: LyrConnectTcpNodeThroughSock5Proxy() recv connect reply failed! " + noReply},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // When the script ends with a close, the proxy drops the connection itself and never
        // records a close by the client, so the wait for one further down would only run into its
        // time-out.
        bool proxyCloses = !c.script.empty() && c.script.back().kind == ProxyStep::kClose;
        ScriptedProxy proxy(c.script);
        ASSERT_NE(proxy.port(), 0);
        Sock5ProxyInfo info = ProxyInfo(proxy.port(), c.methods, "user", "pass");
        // Several cases expect the same text, such as the first two, so the count of one below
        // holds only with a capture opened anew for each case, before the call that prints.
        ScreenCapture screen;
        int64_t t0 = NowMs();
        if (c.throughNode)
            EXPECT_EQ(LyrConnectTcpNodeThroughSock5Proxy(&info, Loopback(), kTargetPort, 0, 3, c.timeoutMs, nullptr, 0),
                      0u);
        else
            EXPECT_EQ(LyrConnectToSock5Proxy(&info, c.timeoutMs, 0), -1);
        int64_t took = NowMs() - t0;
        EXPECT_TRUE(screen.WaitFor(c.text, 2000)) << screen.Text();
        EXPECT_EQ(screen.Occurrences(c.text), 1u);
        // The lower bound shows that half a reply does not end the wait early, with 1 ms of
        // tolerance. The upper bound leaves 3 seconds for a busy machine.
        if (c.text.find(noReply) != string::npos) {
            EXPECT_GE(took, static_cast<int64_t>(c.timeoutMs) - 1);
            EXPECT_LT(took, static_cast<int64_t>(c.timeoutMs) + 3000);
        }
        if (!proxyCloses) {
            EXPECT_TRUE(proxy.WaitClientClosed(2s)) << "the client's socket was left open";
        }
        EXPECT_TRUE(NoNodes());
    }
}

TEST_F(Socks5Scripted, CredentialsGoOutAsOneRequestAndAnAcceptedPairLetsTheClientIn) {
    // Two methods make a greeting of 4 bytes. The credentials take 14: a version byte and two
    // length bytes, then 5 for "alice" and 6 for "secret".
    ScriptedProxy proxy({Expect(4), Send("\x05\x02"), Expect(3 + 5 + 6), Send(string("\x01\x00", 2))});
    Sock5ProxyInfo info = ProxyInfo(proxy.port(), {0, 2}, "alice", "secret");
    int fd = LyrConnectToSock5Proxy(&info, 3000, 0);
    ASSERT_GE(fd, 0);
    // After the greeting come 0x01, length 5, the name, length 6 and the password, with no
    // terminating zeros sent.
    EXPECT_EQ(proxy.Received(), string("\x05\x02\x00\x02", 4) + string("\x01\x05", 2) +
                                    "alice\x06"
                                    "secret");
    EXPECT_EQ(LyrDisConnectFromSock5Proxy(fd), 1);
    EXPECT_TRUE(proxy.WaitClientClosed(2s));
}

TEST_F(Socks5Scripted, UdpAssociateGivesTheRelayAndLeavesTheSocketToTheCaller) {
    // One connection serves three commands: the first is accepted, the second refused with status
    // 1, and the third is read but never answered.
    ScriptedProxy proxy(
        {Expect(3), Send(kNoAuth), Expect(10), Send(CommandReply(0)), Expect(10), Send(CommandReply(1)), Expect(10)});
    Sock5ProxyInfo info = ProxyInfo(proxy.port(), {0});
    // This call only negotiates the method; the three associate calls below reuse the socket it
    // returns.
    int fd = LyrConnectToSock5Proxy(&info, 3000, 0);
    ASSERT_GE(fd, 0);
    ScreenCapture screen;
    LyrU32 relayIp = 0;
    uint16_t relayPort = 0;
    EXPECT_EQ(LyrUdpAssociateThroughSock5Proxy(fd, Loopback(), 5555, &relayIp, &relayPort, 3000), 1);
    EXPECT_EQ(relayIp, Loopback());
    EXPECT_EQ(relayPort, 12345);
    EXPECT_TRUE(screen.WaitFor("Lyr: LyrUdpAssociateThroughSock5Proxy from local 127.0.0.1@5555, please wait...\n"));
    EXPECT_TRUE(screen.WaitFor("Lyr: LyrUdpAssociateThroughSock5Proxy to 127.0.0.1@12345 OK!\n\n"));
    // Port 5555 is 0x15B3. Comparing everything after the 3 bytes of greeting is possible only
    // here, before the second command adds its own 10 bytes.
    EXPECT_EQ(proxy.Received().substr(3), string("\x05\x03\x00\x01\x7f\x00\x00\x01\x15\xb3", 10));

    // A refusal leaves the outputs and the socket alone.
    relayIp = 7;
    EXPECT_EQ(LyrUdpAssociateThroughSock5Proxy(fd, Loopback(), 5555, &relayIp, nullptr, 3000), 0);
    EXPECT_EQ(relayIp, 7u);
    EXPECT_TRUE(screen.WaitFor("Lyr: LyrUdpAssociateThroughSock5Proxy() udp associate failed!\n"));
    // Nothing answers the third: the wait ends at the time-out.
    EXPECT_EQ(LyrUdpAssociateThroughSock5Proxy(fd, Loopback(), 5555, nullptr, nullptr, 300), 0);
    EXPECT_TRUE(screen.WaitFor("Lyr: LyrUdpAssociateThroughSock5Proxy() recv udp associate reply failed! nRet =0\n"));
    // fcntl fails with -1 on a closed descriptor. The proxy's view is checked as well, since a
    // connection that was shut down would still have a valid descriptor here.
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the caller's socket stays open";
    EXPECT_FALSE(proxy.WaitClientClosed(50ms));
    EXPECT_EQ(LyrDisConnectFromSock5Proxy(fd), 1);
    EXPECT_TRUE(proxy.WaitClientClosed(2s));
}

TEST_F(Socks5Scripted, BadArgumentsAndARefusedConnectLeaveNoSocket) {
    ScreenCapture screen;
    // Taken once the capture exists and compared while it is still alive, so that whatever
    // descriptors it holds count on both sides.
    int before = OpenDescriptors();
    EXPECT_EQ(LyrConnectToSock5Proxy(nullptr, 1000, 0), -1);
    EXPECT_EQ(LyrConnectTcpNodeThroughSock5Proxy(nullptr, Loopback(), 1, 0, 3, 1000, nullptr, 0), 0u);

    // No proxy is needed for the argument checks: the expected text shows that the call ended at
    // the check and not at the connect.
    Sock5ProxyInfo none = ProxyInfo(1, {});
    EXPECT_EQ(LyrConnectToSock5Proxy(&none, 1000, 0), -1);
    EXPECT_TRUE(screen.WaitFor("Lyr: LyrConnectToSock5Proxy() authenticate method Num incorrect!\n"));

    const string lengthText = "Lyr: LyrConnectToSock5Proxy() UserName or Password length incorrect!\n";
    // The name is too long although method 0 is offered too: offering user and password is enough
    // for the lengths to be checked.
    Sock5ProxyInfo longUser = ProxyInfo(1, {0, 2});
    std::memset(longUser.userName, 'u', sizeof(longUser.userName));  // 65 characters, no NUL
    EXPECT_EQ(LyrConnectToSock5Proxy(&longUser, 1000, 0), -1);
    // The second over-long credential goes through the node call, which reports it with the same
    // text; that is why two occurrences are expected.
    Sock5ProxyInfo longPassword = ProxyInfo(1, {2}, "u");
    std::memset(longPassword.password, 'p', sizeof(longPassword.password));
    EXPECT_EQ(LyrConnectTcpNodeThroughSock5Proxy(&longPassword, Loopback(), 1, 0, 3, 1000, nullptr, 0), 0u);
    EXPECT_TRUE(screen.WaitFor(lengthText));
    EXPECT_EQ(screen.Occurrences(lengthText), 2u);

    // Nothing listens on the port: the refused connect closes its socket.
    Sock5ProxyInfo nobody = ProxyInfo(FreeLoopbackPort(), {0});
    EXPECT_EQ(LyrConnectTcpNodeThroughSock5Proxy(&nobody, Loopback(), 1, 0, 3, 1000, nullptr, 0), 0u);
    EXPECT_TRUE(screen.WaitFor("Lyr: LyrConnectToSock5Proxy() connecting failed!\n"));
    EXPECT_EQ(OpenDescriptors(), before);

    // With an invalid descriptor the disconnect reports 0, and the associate call gets as far as
    // its send, as its text shows.
    EXPECT_EQ(LyrDisConnectFromSock5Proxy(-1), 0);
    EXPECT_EQ(LyrUdpAssociateThroughSock5Proxy(-1, Loopback(), 1, nullptr, nullptr, 100), 0);
    EXPECT_TRUE(screen.WaitFor("Lyr: LyrUdpAssociateThroughSock5Proxy() send udp associate request failed!\n"));
}

TEST_F(Socks5Scripted, ASlowProxyConnectIsWaitedForAtLeastASecond) {
    // A listener with a backlog of 0 and one connection queued leaves the
    // next connect unanswered.
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays zero from the initialisation, so bind lets the system choose one and
    // getsockname writes it back into the address that the later connects use.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Loopback();
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(lfd, 0), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    // This connection is never accepted and keeps the queue occupied until the end of the test.
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // Tries out whether a further connect really stays unanswered. It is non-blocking so that poll
    // can give up after 300 ms; a completed or a refused connect both make poll return and the
    // test is skipped.
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    pollfd p{probe, POLLOUT, 0};
    bool probeAnswered = poll(&p, 1, 300) > 0;
    close(probe);
    if (probeAnswered) {
        close(filler);
        close(lfd);
        GTEST_SKIP() << "this system answers connects beyond the listen backlog";
    }

    ScreenCapture screen;
    Sock5ProxyInfo info = ProxyInfo(ntohs(a.sin_port), {0});
    int64_t t0 = NowMs();
    // A time-out of 200 ms is asked for, yet the call has to take about a second: the wait for the
    // connect has a floor. The 999 allows 1 ms of tolerance.
    EXPECT_EQ(LyrConnectToSock5Proxy(&info, 200, 0), -1);
    int64_t took = NowMs() - t0;
    EXPECT_GE(took, 999);
    EXPECT_LT(took, 5000);
    EXPECT_TRUE(screen.WaitFor("Lyr: LyrConnectToSock5Proxy() connecting failed!\n"));
    close(filler);
    close(lfd);
}

}  // namespace
}  // namespace lyr::test
