// agent_inst_test.cpp: the agent inside the test process: its start, a
// controller's node coming and going, and hostile contents from a caller.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "agent/agent_protocol.h"
#include "core/platform_global.h"
#include "lyr.h"
#include "testing/test_support.h"

namespace lyr::agent {
namespace {

using lyr::test::ScreenCapture;
using lyr::test::WaitUntil;

// Runs the agent and its caller in one process, so that tests can look at instance states directly
// as well as at replies. The fixture starts the library and the agent; Call, Select and QueryMsg
// wrap the synchronous exchange, while configurations are posted and take effect later, which is
// why tests poll or query afterwards. An instance has to be selected before it is configured,
// since an idle one ignores the configuration. In the message tests kSvr1 receives and echoes, and
// kSvr2 sends.
constexpr uint32_t kSvr1 = LYR_MAKE_ID(120, 1);
constexpr uint32_t kSvr2 = LYR_MAKE_ID(120, 2);

class AgentInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(LyrInit(0, 0, "agenttest", 64, 1024), 1);
        // Port 0 is passed in, and the port returned is the one that later connections use.
        port_ = LyrAgentStart(0);
        ASSERT_NE(port_, 0);
    }
    void TearDown() override { LyrQuit(); }

    // Splits the id into application (upper 16 bits) and instance (lower 16 bits) and reads the
    // state without sending a message. 0xffffffff stands for a missing application or instance, so
    // it is not mistaken for idle.
    static uint32_t StateOf(uint32_t id) {
        CApp* app = lyr::AppAt(id >> 16);
        if (app == nullptr) return 0xffffffff;
        CInstance* inst = app->InstanceAt(static_cast<uint16_t>(id & 0xffff));
        return inst == nullptr ? 0xffffffff : inst->CurState();
    }

    // A synchronous call; the reply's length, or -1 when it failed.
    static int Call(uint32_t id, uint16_t event, const void* content, uint16_t len, uint8_t* reply, uint16_t size,
                    uint32_t node = 0) {
        // Stays apart from the failure value: a call that is answered without content returns 0, a
        // failed one -1.
        uint16_t got = 0;
        int rc = LyrSend(id, event, content, len, node, 0, 0, reply, size, &got, 3000);
        return rc == LYR_OK ? got : -1;
    }

    static int Select(uint32_t id, uint32_t kind, uint32_t node = 0) {
        uint8_t k[4];
        EncodeKind(kind, k);
        uint8_t reply[64];
        return Call(id, AGT_EV_SELECT, k, 4, reply, sizeof(reply), node);
    }

    static MsgTestResult QueryMsg(uint32_t id) {
        uint8_t k[4];
        EncodeKind(AGT_KIND_MSG, k);
        // Zeroed so that a failed call decodes to zero counts and not to stray stack bytes.
        uint8_t reply[kMsgResultLen] = {};
        // EXPECT and not ASSERT, because googletest's fatal assertions cannot be used in a
        // function that returns a value.
        EXPECT_EQ(Call(id, AGT_EV_QUERY, k, 4, reply, sizeof(reply)), int{kMsgResultLen});
        return DecodeMsgResult(reply);
    }

    uint16_t port_ = 0;
};

TEST_F(AgentInProcess, SecondStartKeepsTheRunningApplicationsAndTheListeningPort) {
    ScreenCapture screen;
    CApp* before = lyr::AppAt(120);
    ASSERT_NE(before, nullptr);
    // Asks for a different port; the answer must still be the one already in use.
    EXPECT_EQ(LyrAgentStart(static_cast<uint16_t>(port_ + 1)), port_);
    // The same pointer shows that the application was kept and not created again.
    EXPECT_EQ(lyr::AppAt(120), before);
    EXPECT_EQ(screen.Occurrences("create twice"), 0u);
    // The aliases are still in place: a select by the instance answers with it.
    uint8_t k[4];
    EncodeKind(AGT_KIND_MSG, k);
    uint8_t reply[kSelectReplyLen];
    ASSERT_EQ(Call(LYR_MAKE_ID(120, 3), AGT_EV_SELECT, k, 4, reply, sizeof(reply)), int{kSelectReplyLen});
    // 0, 120, 0, 3 is the id in big-endian order, 9 the alias length, which counts the 8 letters
    // and the terminating zero. The elements not listed are zero, as are the unused alias bytes of
    // the reply.
    const uint8_t expect[kSelectReplyLen] = {0, 120, 0, 3, 9, 's', 'v', 'r', 'I', 'n', 's', 't', '3', 0};
    EXPECT_EQ(std::memcmp(reply, expect, sizeof(reply)), 0);
    EXPECT_EQ(StateOf(LYR_MAKE_ID(120, 3)), uint32_t{AGT_MSG_TEST});
}

// Does without the fixture, whose SetUp demands a successful start.
TEST(AgentStart, ListenFailureReturnsZeroWithAText) {
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof(a);
    // The socket was bound to port 0, so the port the system picked has to be read back. The
    // holder stays open to the end of the test, which keeps that port occupied.
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
    uint16_t taken = ntohs(a.sin_port);

    ASSERT_EQ(LyrInit(0, 0, "agenttest", 16, 1024), 1);
    {
        ScreenCapture screen;
        EXPECT_EQ(LyrAgentStart(taken), 0);
        EXPECT_TRUE(screen.WaitFor("LyrAgent: listen on port " + std::to_string(taken) + " failed"));
        // The applications exist even though listening failed; the return value of 0 speaks for
        // the port alone.
        EXPECT_NE(lyr::AppAt(120), nullptr);
        EXPECT_NE(lyr::AppAt(121), nullptr);
    }
    LyrQuit();
    close(holder);
}

TEST_F(AgentInProcess, LosingTheControllersNodeIdlesEveryInstanceItSelected) {
    uint32_t out = LyrConnectTcpNode(htonl(INADDR_LOOPBACK), port_, 0, 0, 5000, nullptr);
    ASSERT_NE(out, 0u);
    // The agent sees the controller as the node its listen socket accepted;
    // the select reaches it over the connection and comes back in through it.
    ASSERT_EQ(Select(kSvr1, AGT_KIND_TIMER, out), int{kSelectReplyLen});
    ASSERT_EQ(Select(kSvr2, AGT_KIND_LOG, out), int{kSelectReplyLen});
    ASSERT_EQ(Select(kSvr2, AGT_KIND_LOG, out), int{kSelectReplyLen});  // a duplicate registration
    EXPECT_EQ(StateOf(kSvr1), uint32_t{AGT_TIMER_TEST});
    EXPECT_EQ(StateOf(kSvr2), uint32_t{AGT_LOG_TEST});

    ASSERT_EQ(LyrDisconnectTcpNode(out), 1);
    // The loss of the node reaches the instances as a message, so their states change some time
    // after the disconnect returns. Both must become idle, not just the last one selected.
    EXPECT_TRUE(WaitUntil([] { return StateOf(kSvr1) == AGT_IDLE && StateOf(kSvr2) == AGT_IDLE; }, 10000))
        << StateOf(kSvr1) << " " << StateOf(kSvr2);
}

// Sends lengths far beyond the buffers to both sides and checks that the exchange still runs, with
// the clamped length.
TEST_F(AgentInProcess, HostileMessageConfigIsClampedAndNeverOverruns) {
    ASSERT_EQ(Select(kSvr1, AGT_KIND_MSG), int{kSelectReplyLen});
    ASSERT_EQ(Select(kSvr2, AGT_KIND_MSG), int{kSelectReplyLen});

    // The receiver checks both; every length field asks for 65535 bytes.
    std::vector<uint8_t> content(kConfigPrefix + kMsgConfigLen, 0);
    uint8_t* b = content.data() + kConfigPrefix;
    // Offsets 52 and 56 turn on the length and content checks; 48, 50 and 60 are the minimum,
    // maximum and initial lengths. The start field stays 0, which makes kSvr1 a receiver only.
    PutBe32(b, 52, 1);
    PutBe32(b, 56, 1);
    PutBe16(b, 48, 0xffff);
    PutBe16(b, 50, 0xffff);
    PutBe16(b, 60, 0xffff);
    ASSERT_EQ(LyrPost(kSvr1, AGT_EV_CONFIG, content.data(), static_cast<uint16_t>(content.size()), 0, 0, 0, 2000), 0);

    // The sender: to svrInst1 in this process (no peer), two messages in one burst.
    PutBe32(b, 0, kSvr1);
    // Start is 1, bursts 1 and messages per burst 2. The method byte is still 0, so the messages
    // are posted by id, and a zero peer port means that no connection is made.
    PutBe32(b, 28, 1);
    PutBe32(b, 40, 1);
    PutBe16(b, 46, 2);
    ASSERT_EQ(LyrPost(kSvr2, AGT_EV_CONFIG, content.data(), static_cast<uint16_t>(content.size()), 0, 0, 0, 2000), 0);

    // The sender's received count grows by echoes, so 2 means that both messages have made the
    // round trip.
    ASSERT_TRUE(WaitUntil([&] { return QueryMsg(kSvr2).received == 2; }, 10000));
    MsgTestResult tx = QueryMsg(kSvr2);
    MsgTestResult rx = QueryMsg(kSvr1);
    EXPECT_EQ(tx.sentOk, 2u);
    // Minimum and maximum are both clamped to the same limit, so the length wraps to itself and
    // each of the two messages has the full size.
    EXPECT_EQ(tx.bytesSent, 2u * LYR_AGENT_MAX_DATA_LEN);
    EXPECT_EQ(rx.received, 2u);
    EXPECT_EQ(rx.bytesReceived, 2u * LYR_AGENT_MAX_DATA_LEN);
    // The counters are unsigned, so one sum covers both kinds of error on both sides.
    EXPECT_EQ(rx.lenErrors + rx.contentErrors + tx.lenErrors + tx.contentErrors, 0u);
    // The end message put the receiver back to idle.
    EXPECT_TRUE(WaitUntil([] { return StateOf(kSvr1) == AGT_IDLE; }, 5000));
}

TEST_F(AgentInProcess, ShortAndOverlongContentsAreNotRead) {
    ScreenCapture screen;
    ASSERT_EQ(Select(kSvr1, AGT_KIND_MSG), int{kSelectReplyLen});
    // A select or query shorter than its kind changes nothing and answers
    // only with the identity (select) or not at all (query).
    uint8_t reply[64];
    const uint8_t three[3] = {0, 0, 0};
    EXPECT_EQ(Call(kSvr1, AGT_EV_SELECT, three, 3, reply, sizeof(reply)), int{kSelectReplyLen});
    // The earlier state remains, because the short select ended before the state change.
    EXPECT_EQ(StateOf(kSvr1), uint32_t{AGT_MSG_TEST});
    EXPECT_EQ(Call(kSvr1, AGT_EV_QUERY, three, 3, reply, sizeof(reply)), 0);

    // An alias length of 255 refuses the configuration.
    std::vector<uint8_t> content(kConfigPrefix + kMsgConfigLen, 0xff);
    ASSERT_EQ(LyrPost(kSvr1, AGT_EV_CONFIG, content.data(), static_cast<uint16_t>(content.size()), 0, 0, 0, 2000), 0);
    EXPECT_TRUE(screen.WaitFor("message-test configuration of 68 bytes refused"));

    // Timer and log configurations below 28 bytes are refused.
    ASSERT_EQ(Select(kSvr2, AGT_KIND_TIMER), int{kSelectReplyLen});
    // One byte less than the smallest block that is accepted.
    std::vector<uint8_t> shortCfg(27, 0xff);
    ASSERT_EQ(LyrPost(kSvr2, AGT_EV_CONFIG, shortCfg.data(), 27, 0, 0, 0, 2000), 0);
    EXPECT_TRUE(screen.WaitFor("timer-test configuration of 27 bytes refused"));
    ASSERT_EQ(Select(kSvr2, AGT_KIND_LOG), int{kSelectReplyLen});
    ASSERT_EQ(LyrPost(kSvr2, AGT_EV_CONFIG, shortCfg.data(), 5, 0, 0, 0, 2000), 0);
    EXPECT_TRUE(screen.WaitFor("log-test configuration of 5 bytes refused"));
}

TEST_F(AgentInProcess, TwoBurstsOfThreeWrapTheLengthsAndEndTheTest) {
    ASSERT_EQ(Select(kSvr1, AGT_KIND_MSG), int{kSelectReplyLen});
    ASSERT_EQ(Select(kSvr2, AGT_KIND_MSG), int{kSelectReplyLen});
    MsgTestConfig c;
    c.minLen = 10;
    c.maxLen = 11;
    c.checkLen = 1;
    c.checkContent = 1;
    std::vector<uint8_t> content(kConfigPrefix + kMsgConfigLen);
    // This first configuration goes to the receiver. The sender's reuses the same lengths and
    // checks, so both sides step through the same sequence of expected lengths.
    EncodeMsgConfig(c, content.data());
    ASSERT_EQ(LyrPost(kSvr1, AGT_EV_CONFIG, content.data(), static_cast<uint16_t>(content.size()), 0, 0, 0, 2000), 0);
    c.dstId = kSvr1;
    c.start = 1;
    c.bursts = 2;
    c.perBurst = 3;
    c.interval = 10;
    // As long as the largest message, so the receiver gets a reference copy of all the bytes it
    // will compare.
    c.initLen = 11;
    c.method = 4;
    EncodeMsgConfig(c, content.data());
    ASSERT_EQ(LyrPost(kSvr2, AGT_EV_CONFIG, content.data(), static_cast<uint16_t>(content.size()), 0, 0, 0, 2000), 0);

    // The receiver becomes idle on the end message, which the sender posts after the echoes are in
    // or its wait has run out. Results read from here on are final.
    ASSERT_TRUE(WaitUntil([] { return StateOf(kSvr1) == AGT_IDLE; }, 10000));
    MsgTestResult tx = QueryMsg(kSvr2);
    MsgTestResult rx = QueryMsg(kSvr1);
    EXPECT_EQ(tx.bursts, 2u);
    EXPECT_EQ(tx.sent, 6u);
    EXPECT_EQ(tx.sentOk, 6u);
    // The length sequence carries on across bursts: 10 + 11 + 10 = 31 in the first and 11 + 10 +
    // 11 = 32 in the second.
    EXPECT_EQ(tx.bytesSent, 63u);  // 10, 11, 10, 11, 10, 11
    EXPECT_EQ(tx.received, 6u);    // every echo was in before the end
    EXPECT_EQ(rx.received, 6u);
    EXPECT_EQ(rx.bytesReceived, 63u);
    EXPECT_EQ(rx.lenErrors + rx.contentErrors + tx.lenErrors + tx.contentErrors, 0u);
}

TEST_F(AgentInProcess, LogTestAnswersWhetherTheTextsPassedTheThreshold) {
    ScreenCapture screen;
    struct Case {
        uint8_t level;
        // A text passes when its level is not above the threshold: with 5 set, level 6 is held
        // back and level 5 is logged.
        uint32_t logged;
    } cases[] = {{6, 0}, {5, 1}};  // threshold 5, to the screen, global scope
    for (const Case& k : cases) {
        // Selecting again in each round clears the log counters of the round before.
        ASSERT_EQ(Select(kSvr1, AGT_KIND_LOG), int{kSelectReplyLen});
        LogTestConfig c;
        c.output = 1;
        c.scope = 0;
        c.count = 3;
        c.threshold = 5;
        c.level = k.level;
        std::vector<uint8_t> content(kConfigPrefix + kLogConfigLen);
        EncodeLogConfig(c, content.data());
        ASSERT_EQ(LyrPost(kSvr1, AGT_EV_CONFIG, content.data(), static_cast<uint16_t>(content.size()), 0, 0, 0, 2000),
                  0);
        uint8_t kind[4];
        EncodeKind(AGT_KIND_LOG, kind);
        uint8_t reply[kLogReplyLen];
        // A query answered after the configuration means it has run; the
        // screen capture then waits for the log task to take what it queued.
        ASSERT_EQ(Call(kSvr1, AGT_EV_QUERY, kind, 4, reply, sizeof(reply)), int{kLogReplyLen});
        EXPECT_EQ(screen.Occurrences("Hello, world"), 3 * k.logged) << int(k.level);
        // Asked a second time because the first answer may have come before the log task took the
        // texts; only this one is checked for the count.
        ASSERT_EQ(Call(kSvr1, AGT_EV_QUERY, kind, 4, reply, sizeof(reply)), int{kLogReplyLen});
        EXPECT_EQ(GetBe32(reply, 0), k.logged) << int(k.level);
        EXPECT_EQ(GetBe32(reply, 4), 1u);
        // Removes this round's texts, so that the next round counts its own.
        screen.Clear();
    }
}

}  // namespace
}  // namespace lyr::agent
