// Nodes tried as a hostile or broken peer would: records only this process
// may make, notices that must not be lost, peers that stop, die or babble.
// Everything runs on 127.0.0.1 with ports picked at run time.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "core/message.h"
#include "core/platform_global.h"
#include "net/node_table.h"
#include "net/node_testutil.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kNodeManApp = 122;
constexpr uint16_t kEchoApp = 7;
constexpr uint16_t kEventPost = 300;
constexpr uint16_t kEventEcho = 301;

class NodeFaults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(LyrInit(0, 0, "", 16, 1024), 1);
        ASSERT_TRUE(Collector::Start());
    }
    void TearDown() override { LyrQuit(); }

    // A raw peer connected to this process's node server; its node id.
    LyrU32 AcceptRawPeer(int* fd) {
        if (NodePool().listenSock == -1 && LyrCreateTcpNode(0, 0, 1) < 0) return 0;
        *fd = RawConnect(NodePool().listenPort);
        if (*fd < 0) return 0;
        LyrU32 id = 0;
        WaitUntil([&] {
            for (LyrU32 i = 1; i <= NodePool().maxNodeNum; ++i)
                if (LyrIsValidTcpNode(i) && NodePool().nodes[i - 1].sock != -1) {
                    bool known = false;
                    for (LyrU32 k : known_) known = known || k == i;
                    if (!known) return (id = i) != 0;
                }
            return false;
        }, 5s);
        if (id != 0) known_.push_back(id);
        return id;
    }

    ScopedTempDir dir_;
    std::vector<LyrU32> known_;
};

auto EventIs(uint16_t ev) {
    return [ev](const Seen& s) { return s.event == ev; };
}

TEST_F(NodeFaults, TimerRecordsFromANodeAreDroppedAndRunNoHeartbeatCheck) {
    ScreenCapture screen;
    int fd = -1;
    LyrU32 id = AcceptRawPeer(&fd);
    ASSERT_NE(id, 0u);
    // Forty fake expiries of the node manager's tick would run the check
    // forty times: enough to delete a partner that never answers (10 x 4).
    std::string stream;
    for (int i = 0; i < 60; ++i) stream += WireFrame(LYR_MAKE_ID(kNodeManApp, 1), 1, "", MSGT_TIMER);
    stream += WireFrame(LYR_MAKE_ID(Collector::kApp, 1), 7, "", MSGT_TIMER);
    stream += WireFrame(LYR_MAKE_ID(Collector::kApp, 1), 500, "marker");
    ASSERT_TRUE(RawSendAll(fd, stream));
    ASSERT_TRUE(Collector::WaitCount(EventIs(500), 1, 5s));
    const std::string text = "Lyr: timer message from node " + std::to_string(id) + " to app";
    EXPECT_TRUE(screen.WaitFor(text + "9 dropped.\n", 5s));
    EXPECT_EQ(screen.Occurrences(text + "122 dropped.\n"), 60u);
    EXPECT_EQ(Collector::Count([](const Seen& s) { return s.type == MSGT_TIMER; }), 0u);
    EXPECT_EQ(LyrIsValidTcpNode(id), 1) << "the fake ticks deleted the node";
    EXPECT_EQ(NodePool().discByConnEcho, 0);
    close(fd);
}

// Application 11: instance 1 holds its task on the first message until
// released, so that its mailbox fills behind it; every event is counted.
std::atomic<bool> g_holdRelease{false};
std::atomic<int> g_holdDisconnects{0};
std::atomic<int> g_holdSeen{0};

class HoldingInstance : public CInstance {
public:
    void InstanceEntry(CMessage* const msg) override {
        if (g_holdSeen.fetch_add(1) == 0)
            WaitUntil([] { return g_holdRelease.load(); }, 20s);
        if (msg->event == LYR_DISCONNECT) g_holdDisconnects.fetch_add(1);
    }
};

TEST_F(NodeFaults, DisconnectNoticeReachesAnInstanceWhoseMailboxIsFull) {
    static CAppTemplate<HoldingInstance, 1, 0> holder;
    g_holdRelease = false;
    g_holdDisconnects = 0;
    g_holdSeen = 0;
    constexpr uint16_t kHoldApp = 11;
    constexpr uint16_t kQueue = 4;
    ASSERT_EQ(holder.CreateApp("Holder", kHoldApp, 100, kQueue, 204800), 0);
    int fd = -1;
    LyrU32 id = AcceptRawPeer(&fd);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(LyrNodeDiscCBRegQ(id, kHoldApp, 1), 0);
    // The first post holds the task; the next ones fill the mailbox to its
    // limit, where the dropping post fails.
    ASSERT_EQ(LyrPost(LYR_MAKE_ID(kHoldApp, 1), 600, nullptr, 0, 0, 0, 0, 2000), 0);
    ASSERT_TRUE(WaitUntil([] { return g_holdSeen.load() == 1; }, 5s));
    int accepted = 0;
    while (accepted <= kQueue && LyrPost(LYR_MAKE_ID(kHoldApp, 1), 600, nullptr, 0, 0, 0, 0, 2000) == 0)
        ++accepted;
    ASSERT_EQ(accepted, kQueue) << "mailbox full";
    close(fd);
    ASSERT_TRUE(WaitUntil([&] { return LyrIsValidTcpNode(id) == 0; }, 5s));
    g_holdRelease = true;
    EXPECT_TRUE(WaitUntil([] { return g_holdDisconnects.load() == 1; }, 5s));
    // Everything queued has been handled once the next post comes back.
    LyrPost(LYR_MAKE_ID(kHoldApp, 1), 601, nullptr, 0, 0, 0, 0, 2000);
    int before = g_holdSeen.load();
    EXPECT_TRUE(WaitUntil([&] { return g_holdSeen.load() >= before; }, 5s));
    LyrTaskDelay(50);
    EXPECT_EQ(g_holdDisconnects.load(), 1) << "told exactly once";
}


// Sends SIGCONT on the way out, so that a failed test leaves no stopped process.
struct Stopped {
    pid_t pid;
    explicit Stopped(pid_t p) : pid(p) { kill(pid, SIGSTOP); }
    ~Stopped() { kill(pid, SIGCONT); }
};

TEST_F(NodeFaults, PeerThatStopsReadingHoldsUpNobodyAndIsDeleted) {
    PeerProcess stopped, healthy;
    ASSERT_TRUE(stopped.Start());
    ASSERT_TRUE(healthy.Start());
    // Heartbeat interval 1 s, count 2: the window within which a node that
    // takes no bytes (or answers no echo) is deleted.
    LyrU32 dead = LyrConnectTcpNode(Loopback(), stopped.port(), 1, 2, 5000, nullptr);
    LyrU32 live = LyrConnectTcpNode(Loopback(), healthy.port(), 1, 2, 5000, nullptr);
    ASSERT_NE(dead, 0u);
    ASSERT_NE(live, 0u);
    ASSERT_EQ(LyrNodeDiscCBRegQ(dead, Collector::kApp, 2), 0);
    ASSERT_EQ(LyrNodeDiscCBRegQ(live, Collector::kApp, 3), 0);
    Stopped stop(stopped.pid());

    // Post to the stopped peer until its own queue is full: no post waits
    // for its socket, and the posts that no longer fit fail.
    std::string big(LYR_MAX_MSG_LEN, 's');
    int64_t slowest = 0;
    int accepted = 0, refused = 0;
    for (int i = 0; i < 2000 && refused < 5; ++i) {
        int64_t t0 = NowMs();
        int r = LyrPost(LYR_MAKE_ID(kEchoApp, 1), 700, big.data(), LYR_MAX_MSG_LEN, dead, 0, 0, 2000);
        slowest = std::max(slowest, NowMs() - t0);
        (r == 0 ? accepted : refused) += 1;
    }
    EXPECT_GT(accepted, 100);
    EXPECT_EQ(refused, 5) << "the stopped node's queue never filled";
    EXPECT_LT(slowest, 1000) << "a post waited for the stopped node's socket";

    // Beside it the healthy node goes on, in order, and its echoes are
    // answered, so it is never deleted.
    constexpr int kPosts = 500;
    for (int i = 0; i < kPosts; ++i) {
        std::string body = "h" + std::to_string(i);
        ASSERT_EQ(LyrPost(LYR_MAKE_ID(kEchoApp, 1), kEventPost, body.data(), static_cast<uint16_t>(body.size()),
                          live, LYR_MAKE_ID(Collector::kApp, 1), 0, 2000),
                  0);
    }
    ASSERT_TRUE(Collector::WaitCount(EventIs(kEventEcho), kPosts, 10s));
    int next = 0;
    for (const Seen& s : Collector::Snapshot())
        if (s.event == kEventEcho) {
            EXPECT_EQ(s.content, "h" + std::to_string(next++));
        }

    // The stopped node goes within its window (and some slack), its
    // registered instance told once; the healthy one stays.
    EXPECT_TRUE(WaitUntil([&] { return LyrIsValidTcpNode(dead) == 0; }, 10s));
    auto toldOf = [](LyrU32 node, uint16_t inst) {
        return [node, inst](const Seen& s) {
            return s.event == LYR_DISCONNECT && s.inst == inst && s.content.size() == 4 &&
                   std::memcmp(s.content.data(), &node, 4) == 0;
        };
    };
    EXPECT_TRUE(Collector::WaitCount(toldOf(dead, 2), 1, 5s));
    EXPECT_EQ(NodePool().discBySendFail + NodePool().discByConnEcho, 1);
    EXPECT_FALSE(WaitUntil([&] { return LyrIsValidTcpNode(live) == 0; }, 3s));
    EXPECT_EQ(Collector::Count(toldOf(dead, 2)), 1u);
    EXPECT_EQ(Collector::Count(toldOf(live, 3)), 0u);
}

}  // namespace
}  // namespace lyr::test
