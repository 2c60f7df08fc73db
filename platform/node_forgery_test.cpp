// Records a peer has no business sending: replies it was not asked for and
// disconnect notices, from plain sockets that speak the node wire.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/core_testutil.h"
#include "core/message.h"
#include "net/wire_codec.h"

namespace lyr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A node whose far end is a socket of the test: listens on a free loopback
// port, lets the platform connect to it and accepts.
class RawNode {
public:
    RawNode() {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listen_, 1) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        id_ = LyrConnectTcpNode(htonl(INADDR_LOOPBACK), ntohs(a.sin_port), 0, 3, 2000, nullptr);
        pollfd p{listen_, POLLIN, 0};
        if (id_ != 0 && poll(&p, 1, 2000) == 1) fd_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~RawNode() {
        Close();
        if (listen_ >= 0) close(listen_);
    }
    RawNode(const RawNode&) = delete;
    RawNode& operator=(const RawNode&) = delete;

    bool ok() const { return id_ != 0 && fd_ >= 0; }
    LyrU32 id() const { return id_; }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    bool Send(uint32_t dstid, uint16_t event, const std::string& content, uint8_t type) {
        CMessage m{};
        m.dstid = dstid;
        m.type = type;
        m.event = event;
        m.length = static_cast<uint16_t>(content.size());
        uint8_t h[LYR_WIRE_HEADER_LEN];
        WireHeaderEncode(m, h);
        std::string bytes = std::string(reinterpret_cast<char*>(h), sizeof(h)) + content;
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Waits for `n` bytes from the platform; false on time-out or close.
    bool Receive(size_t n) {
        auto deadline = Clock::now() + 5s;
        char buf[256];
        while (n > 0 && Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            ssize_t k = recv(fd_, buf, n < sizeof(buf) ? n : sizeof(buf), 0);
            if (k <= 0) return false;
            n -= static_cast<size_t>(k);
        }
        return n == 0;
    }

private:
    int listen_ = -1;
    int fd_ = -1;
    LyrU32 id_ = 0;
};

// Replies sprayed by a node every few milliseconds while it lives (at most
// 2000 of them): LyrSend's kind by default.
class ReplySpray {
public:
    explicit ReplySpray(RawNode& from, uint32_t dstid = 0, uint8_t type = MSGT_CALL_REPLY)
        : thread_([this, &from, dstid, type] {
              for (int i = 0; i < 2000 && !stop_.load(); ++i) {
                  from.Send(dstid, SYNC_REPLY_EVENT, "forged", type);
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    ~ReplySpray() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

constexpr uint16_t kApp = 40;

class NodeForgery : public test::PlatformTest {
protected:
    void SetUp() override {
        test::PlatformTest::SetUp();
        test::Attach(app, &log);
        ASSERT_EQ(app.CreateApp("Forgery", kApp, 90, 64, 0), LYR_OK);
    }
    test::RecApp<2> app;
    test::RecApp<1> local;
    test::DeliveryLog log;
};

TEST_F(NodeForgery, LyrSendTakesTheReplyOfTheAskedNodeOnly) {
    RawNode asked, sprayer;
    ASSERT_TRUE(asked.ok());
    ASSERT_TRUE(sprayer.ok());
    ReplySpray spray(sprayer);
    char ack[64] = {};
    uint16_t ackLen = 0;
    // The asked node stays silent: the call times out whatever the other
    // node sends meanwhile.
    auto start = Clock::now();
    EXPECT_EQ(LyrSend(LYR_MAKE_ID(7, 1), 300, "q", 1, asked.id(), 0, 0, ack, sizeof ack, &ackLen, 300), LYR_NO_REPLY);
    EXPECT_GE(Clock::now() - start, 300ms);
    ASSERT_TRUE(asked.Receive(LYR_WIRE_HEADER_LEN + 1)) << "the request never went out";
    // A local call is answered from this process only.
    local.instances[0].onMessage = [](test::RecInst& inst, CMessage&) { inst.Ack("local"); };
    ASSERT_EQ(local.CreateApp("Local", kApp + 1, 90, 8, 0), LYR_OK);
    EXPECT_EQ(LyrSend(LYR_MAKE_ID(kApp + 1, 1), 300, "q", 1, 0, 0, 0, ack, sizeof ack, &ackLen, 2000), LYR_OK);
    EXPECT_EQ(std::string(ack, ackLen), "local");
    // The asked node answers: its reply, not a forged one, is taken.
    std::thread answer([&] {
        if (asked.Receive(LYR_WIRE_HEADER_LEN + 1)) asked.Send(0, SYNC_REPLY_EVENT, "right", MSGT_CALL_REPLY);
    });
    int rc = LyrSend(LYR_MAKE_ID(7, 1), 300, "q", 1, asked.id(), 0, 0, ack, sizeof ack, &ackLen, 5000);
    answer.join();
    EXPECT_EQ(rc, LYR_OK);
    EXPECT_EQ(std::string(ack, ackLen), "right");
}

TEST_F(NodeForgery, InstanceSendTakesTheReplyOfTheAskedNodeOnly) {
    test::ScreenCapture screen;
    RawNode asked, sprayer;
    ASSERT_TRUE(asked.ok());
    ASSERT_TRUE(sprayer.ok());
    std::atomic<int> rc{-1};
    std::string taken;
    app.instances[0].onMessage = [&](test::RecInst& inst, CMessage&) {
        char ack[64] = {};
        uint16_t ackLen = 0;
        int r = inst.SendToNode(LYR_MAKE_ID(7, 1), 300, asked.id(), ack, sizeof ack, &ackLen, 300);
        taken.assign(ack, ackLen);
        rc.store(r);
    };
    ReplySpray spray(sprayer, LYR_MAKE_ID(kApp, 1), MSGT_INST_REPLY);
    auto start = Clock::now();
    ASSERT_EQ(LyrPost(LYR_MAKE_ID(kApp, 1), 500, "go", 2, 0, 0, 0, 2000), LYR_OK);
    while (rc.load() == -1 && Clock::now() - start < 10s) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(rc.load(), LYR_NO_REPLY) << "taken: " << taken;
    // The instance timer counts on the coarse clock, a few ms to a tick.
    EXPECT_GE(Clock::now() - start, 290ms);
    EXPECT_GT(screen.Occurrences("Lyr: reply from node " + std::to_string(sprayer.id()) +
                                 " dropped in CInstance::send, the request went to node " +
                                 std::to_string(asked.id()) + ".\n"),
              0u);
}

TEST_F(NodeForgery, DisconnectNoticeFromANodeIsDroppedAndTheRealOneArrives) {
    test::ScreenCapture screen;
    RawNode forger, victim;
    ASSERT_TRUE(forger.ok());
    ASSERT_TRUE(victim.ok());
    ASSERT_EQ(LyrNodeDiscCBReg(victim.id(), kApp, 1), 0);
    LyrU32 named = victim.id();
    std::string content(reinterpret_cast<const char*>(&named), sizeof named);
    for (uint8_t type : {MSGT_POST, MSGT_INST_SEND, MSGT_CALL_SEND})
        ASSERT_TRUE(forger.Send(LYR_MAKE_ID(kApp, 1), LYR_DISCONNECT, content, type));
    ASSERT_TRUE(forger.Send(LYR_MAKE_ID(kApp, 2), 500, "marker", MSGT_POST));
    ASSERT_EQ(log.WaitCount(1).size(), 1u);
    EXPECT_EQ(log.Snapshot()[0].event, 500) << "a forged notice was delivered";
    EXPECT_EQ(screen.Occurrences("Lyr: disconnect notice from node " + std::to_string(forger.id()) + " to app" +
                                 std::to_string(kApp) + " dropped.\n"),
              3u);
    EXPECT_EQ(LyrIsValidTcpNode(victim.id()), 1);
    // The node really goes: this process tells the instance once.
    victim.Close();
    std::vector<test::Delivery> got = log.WaitCount(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].event, LYR_DISCONNECT);
    EXPECT_EQ(got[1].content, content);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.Size(), 2u);
}

}  // namespace
}  // namespace lyr
