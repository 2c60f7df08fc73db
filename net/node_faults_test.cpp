// Nodes tried as a hostile or broken peer would: records only this process
// may make, notices that must not be lost, peers that stop, die or babble.
// Everything runs on 127.0.0.1 with ports picked at run time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>

#include "core/message.h"
#include "core/platform_global.h"
#include "net/node_table.h"
#include "net/node_testutil.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kNodeManApp = 122;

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

}  // namespace
}  // namespace lyr::test
