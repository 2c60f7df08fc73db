// The texts of node networking as the operator's screen shows them, one
// process connected to its own node server on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "logging/screen.h"
#include "lyr.h"
#include "net/dispatch_pool.h"
#include "net/node_table.h"
#include "testing/test_support.h"

namespace lyr {
namespace {

// Small enough that the tests can name the first invalid id, 9.
constexpr LyrU32 kMaxNodes = 8;
constexpr uint16_t kApp = 40;

// Starts the platform afresh for each test and captures the screen, so expected texts can be
// compared word for word. Text gathers from one Clear to the next.
class NodeTextsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(LyrInit(0, 0, "", kMaxNodes, 64), 1);
        Clear();
    }
    void TearDown() override { LyrQuit(); }

    std::string Screen() {
        // Drains the log first, so that lines still queued are part of the text returned.
        EXPECT_TRUE(LogDrainForTest(10000));
        return screen_.Text();
    }
    void Clear() {
        EXPECT_TRUE(LogDrainForTest(10000));
        // Taking the pieces and dropping them empties the capture; later checks then see only
        // newer text.
        screen_.TakePieces();
    }
    bool Shows(const std::string& needle) { return Screen().find(needle) != std::string::npos; }
    bool WaitFor(const std::string& needle) {
        // Also succeeds at once for a line printed before the call, as long as no Clear came
        // between.
        return test::WaitUntil([&] { return Shows(needle); }, 10000);
    }

    test::ScopedTempDir dir_;
    test::ScreenCapture screen_;
};

// Takes the address in network byte order, as NodeAddr holds it.
std::string Dotted(LyrU32 netIp) {
    char buf[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = netIp;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

TEST_F(NodeTextsTest, ConnectAcceptListingAndDeletion) {
    int lfd = LyrCreateTcpNode(0, 0, 1);
    ASSERT_GE(lfd, 0);
    EXPECT_EQ(LyrCreateTcpNode(0, 0, 1), -1);
    CNodePool& pool = NodePool();
    const std::string port = std::to_string(pool.listenPort);
    // Heartbeat interval 0: the node manager leaves this end alone.
    LyrU32 id = LyrConnectTcpNode(htonl(INADDR_LOOPBACK), pool.listenPort, 0, 3, 5000, nullptr);
    ASSERT_TRUE(id == 1 || id == 2) << id;
    const LyrU32 peer = 3 - id;  // the accepted end of the same connection
    ASSERT_TRUE(
        WaitFor("Lyr: client 127.0.0.1 accepted on port " + port + ", the nodeid = " + std::to_string(peer) + "\n"));
    std::string text = Screen();
    for (const std::string& line :
         {std::string("Lyr: LyrCreateTcpNode() failed: create server node twice NOT allowed.\n"),
          "Lyr: connecting to 127.0.0.1@" + port + ", please wait...\n",
          "Lyr: connect to 127.0.0.1@" + port + " OK, the nodeid = " + std::to_string(id) + "!\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;

    EXPECT_EQ(LyrNodeDiscCBRegQ(id, kApp, 5), 0);
    EXPECT_EQ(LyrNodeDiscCBRegQ(id, kApp, 5), 1);
    for (uint16_t inst = 6; inst <= 35; ++inst) ASSERT_EQ(LyrNodeDiscCBRegQ(id, kApp, inst), 0);
    EXPECT_EQ(LyrNodeDiscCBRegQ(id, kApp, 36), 1) << "31 registrations fill the list";
    text = Screen();
    EXPECT_NE(text.find("Lyr: curr inst(40:5) has already been registered.\n"), std::string::npos);
    EXPECT_NE(text.find("Lyr: Callback instance number has reached maximum.\n"), std::string::npos);

    Clear();
    LyrNodeShow();
    NodeAddr a{};
    NodeAddr b{};
    ASSERT_EQ(LyrGetNodeAddr(id, &a), 1);
    ASSERT_EQ(LyrGetNodeAddr(peer, &b), 1);
    auto nodeLines = [](LyrU32 n, int sock, const NodeAddr& addr, const std::string& counters) {
        return "node=" + std::to_string(n) + ",sock=" + std::to_string(sock) + ",localAddr(" + Dotted(addr.localIp) +
               "@" + std::to_string(addr.localPort) + "),peerAddr(" + Dotted(addr.peerIp) + "@" +
               std::to_string(addr.peerPort) + ")\n" + counters;
    };
    std::string regs = "Disconnect inform apps: ";
    for (int inst = 5; inst <= 35; ++inst) regs += "40," + std::to_string(inst) + " ";
    std::string mine = nodeLines(id, pool.nodes[id - 1].sock, a,
                                 "\tmsgSend=0,msgRecv=0,discCBNum=31,discTime=0,discHBs=3\n" + regs + "\n");
    std::string theirs =
        nodeLines(peer, pool.nodes[peer - 1].sock, b, "\tmsgSend=0,msgRecv=0,discCBNum=0,discTime=10,discHBs=3\n");
    std::string head =
        "current max node num = 8\ncurrent max fdset size = 10\n"
        "node server listen Sock = " +
        std::to_string(lfd) + "\nnode server listen Port = " + port +
        "\nnode server localINSock = " + std::to_string(pool.localINSock) +
        "\nnode server localOutSock = " + std::to_string(pool.localOutSock) + "\n";
    std::string totals =
        "Total node num listed is 2\nTotal node disconnect times is 0\n"
        "node disconnect by ConnEcho is 0\nnode disconnect by app is 0\n"
        "node disconnect by send fail is 0\nnode disconnect by recv fail is 0\n";
    text = Screen();
    EXPECT_EQ(text.rfind("current max message waiting ", 0), 0u) << text;
    for (const char* prefix :
         {"current max send interval ", "current max recv interval ", "current max instance interval "})
        EXPECT_NE(text.find(std::string("\n") + prefix), std::string::npos) << prefix;
    EXPECT_NE(text.find(head), std::string::npos) << text;
    EXPECT_NE(text.find("telnetserver sock = "), std::string::npos);
    EXPECT_NE(text.find("\ntelnetserver Port = "), std::string::npos);
    EXPECT_NE(text.find("\ntelnetserver client sock = "), std::string::npos);
    const std::string& first = id == 1 ? mine : theirs;
    const std::string& second = id == 1 ? theirs : mine;
    EXPECT_NE(text.find(first + second + totals), std::string::npos) << text;

    // The application's deletion tells every registered instance, in order,
    // before its own line; the other end reads the close meanwhile, so the
    // post daemon's texts may come between the two.
    Clear();
    EXPECT_EQ(LyrDisconnectTcpNode(id), 1);
    const std::string ownLine = "[lyr]: node(" + std::to_string(id) + ") discon.reason is 4.\n";
    ASSERT_TRUE(WaitFor("[lyr]: node(" + std::to_string(peer) + ") discon.reason is 3.\n"));
    ASSERT_TRUE(WaitFor(ownLine));
    text = Screen();
    std::string told;
    for (int inst = 5; inst <= 35; ++inst)
        told += "Lyr: post LYR_DISCONNECT message to apps: 40," + std::to_string(inst) +
                " for node: " + std::to_string(id) + "\n";
    size_t toldAt = text.find(told);
    ASSERT_NE(toldAt, std::string::npos) << text;
    EXPECT_NE(text.find(ownLine, toldAt + told.size()), std::string::npos) << text;
    // The deleted end's socket was shut down on purpose: no receive failure
    // is reported for it.
    EXPECT_EQ(text.find("Lyr: node " + std::to_string(id) + " (127.0.0.1) recv msg"), std::string::npos) << text;
    EXPECT_NE(text.find("Lyr: sock receive error, errno "), std::string::npos);
    EXPECT_NE(text.find("Lyr: node " + std::to_string(peer) + " (127.0.0.1) recv msg fail, will be deleted. SockErr="),
              std::string::npos)
        << text;

    Clear();
    LyrNodeShow();
    EXPECT_NE(Screen().find("Total node num listed is 0\nTotal node disconnect times is 2\n"
                            "node disconnect by ConnEcho is 0\nnode disconnect by app is 1\n"
                            "node disconnect by send fail is 0\nnode disconnect by recv fail is 1\n"),
              std::string::npos);
}

TEST_F(NodeTextsTest, RefusalsAndChecksWithoutNodes) {
    DispatchPool().Show();
    // Compares the whole screen, so an extra line would fail the test as well.
    EXPECT_EQ(Screen(),
              "current dipatchtask id 0\ncurrent send message to node 0\nmaxMsgWaiting 64\n"
              "msgIncome 0\nmsgProcessed 0\nmsgWaitingTop 0\n");

    Clear();
    LyrNodeConnTest(0);
    LyrNodeConnTest(kMaxNodes + 1);
    LyrNodeConnTest(4);
    LyrEnableNodeCheck(kMaxNodes + 1);
    LyrDisableNodeCheck(0);
    EXPECT_EQ(LyrIsNodeCheckEnable(4), 0u) << "valid but absent: no text";
    // Six calls leave four lines. The exact comparison also proves that the query for node 4 and
    // one of the three connection tests print nothing.
    EXPECT_EQ(Screen(),
              "Lyr: this node is not exist, test all!\n"
              "Lyr: this node is not an actived node!\n"
              "Lyr: Node ID 9 invalid.\nLyr: Node ID 0 invalid.\n");

    struct Case {
        LyrU32 node;
        uint16_t app;
        int expected;
    };
    // An id out of range gives 8, be it the node (0 or 9) or the application (0 or 513). Node 3 is
    // in range but absent and gives 7. Both registration calls must agree.
    for (const Case& c :
         {Case{0, kApp, 8}, Case{kMaxNodes + 1, kApp, 8}, Case{3, 0, 8}, Case{3, 513, 8}, Case{3, kApp, 7}}) {
        EXPECT_EQ(LyrNodeDiscCBReg(c.node, c.app, 2), c.expected) << c.node << "/" << c.app;
        EXPECT_EQ(LyrNodeDiscCBRegQ(c.node, c.app, 2), c.expected) << c.node << "/" << c.app;
    }

    Clear();
    // Node 0 and application 513 are dropped without a text. The third call reports its post
    // although node 2 does not exist, so only the ranges matter here.
    NodeDiscCallBack(0, kApp, 3);
    NodeDiscCallBack(2, 513, 3);
    NodeDiscCallBack(2, kApp, 3);
    EXPECT_EQ(Screen(), "Lyr: post LYR_DISCONNECT message to apps: 40,3 for node: 2\n");

    // Reports of messages for nodes that do not exist come at level 255.
    LyrSetScrnLogLevel(0, 255);
    Clear();
    // The post itself succeeds; that node 3 is absent shows only later, so the text is awaited. No
    // peer has had that id, hence the address 0.0.0.0.
    EXPECT_EQ(LyrPost(LYR_MAKE_ID(kApp, 1), 300, "x", 1, 3, 0, 0, 2000), 1);
    EXPECT_TRUE(WaitFor("Lyr: postmsg failed due to dstNode 3 (0.0.0.0) not exist.\n"));
}

}  // namespace
}  // namespace lyr
