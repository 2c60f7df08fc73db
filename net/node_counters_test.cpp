// The monitoring counters of a node and of the platform, read through the
// exported snapshots while a real peer process answers.
#include <gtest/gtest.h>

#include <string>

#include "net/node_testutil.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

class NodeCountersTest : public NodeTest {
protected:
    static LyrNodeStats StatsOf(LyrU32 id) {
        LyrNodeStats all[16] = {};
        LyrU32 n = LyrNodeStatsGet(all, 16);
        for (LyrU32 i = 0; i < n; ++i)
            if (all[i].nodeId == id) return all[i];
        return LyrNodeStats{};
    }
};

TEST_F(NodeCountersTest, CountWireBytesHeartbeatsPingsAndDisconnectsOfARealPeer) {
    PeerProcess peer;
    ASSERT_TRUE(peer.Start());
    LyrU32 id = LyrConnectTcpNode(Loopback(), peer.port(), 1, 3, 5000, nullptr);
    ASSERT_NE(id, 0u);
    LyrNodeStats fresh = StatsOf(id);
    EXPECT_EQ(fresh.nodeId, id);
    EXPECT_EQ(fresh.peerIp, Loopback());
    EXPECT_EQ(fresh.lastRttUs, LYR_STATS_NO_RTT);

    // Heartbeats every second; the peer's node manager answers each.
    ASSERT_TRUE(WaitUntil([&] { return StatsOf(id).heartbeatsAnswered >= 2; }, 10s));
    LyrNodeStats hb = StatsOf(id);
    EXPECT_GE(hb.heartbeatsSent, hb.heartbeatsAnswered);
    EXPECT_EQ(LyrSetHBParam(id, 0, 3), 1);  // no more heartbeats: the counts below stay exact

    // Ten posts of 100 bytes come back as ten echoes of the same length.
    LyrNodeStats before = StatsOf(id);
    std::string body(100, 'x');
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(LyrPost(LYR_MAKE_ID(kEchoApp, 1), kEventPost, body.data(), 100, id, LYR_MAKE_ID(Collector::kApp, 1),
                          0, 2000),
                  0);
    ASSERT_TRUE(Collector::WaitCount([](const Seen& s) { return s.event == kEventEcho; }, 10, 10s));
    ASSERT_TRUE(WaitUntil([&] { return StatsOf(id).msgsIn >= before.msgsIn + 10; }, 5s));
    LyrNodeStats after = StatsOf(id);
    // Heartbeat messages either way have no content: every content byte is
    // the posts' or the echoes'.
    EXPECT_GE(after.msgsOut - before.msgsOut, 10u);
    EXPECT_EQ(after.bytesOut - before.bytesOut,
              (after.msgsOut - before.msgsOut) * uint64_t{LYR_WIRE_HEADER_LEN} + 10u * 100);
    EXPECT_EQ(after.bytesIn - before.bytesIn,
              (after.msgsIn - before.msgsIn) * uint64_t{LYR_WIRE_HEADER_LEN} + 10u * 100);

    // A ping's answer sets the round trip.
    LyrNodeConnTest(id);
    ASSERT_TRUE(WaitUntil([&] { return StatsOf(id).lastRttUs != LYR_STATS_NO_RTT; }, 5s));
    EXPECT_LT(StatsOf(id).lastRttUs, 5000000u);

    LyrPlatformStats p{};
    ASSERT_EQ(LyrPlatformStatsGet(&p), 1);
    EXPECT_EQ(p.disconnects[NODE_DISC_APP], 0u);
    EXPECT_GT(p.logRecords, 0u);
    ASSERT_EQ(LyrDisconnectTcpNode(id), 1);
    ASSERT_EQ(LyrPlatformStatsGet(&p), 1);
    EXPECT_EQ(p.disconnects[NODE_DISC_APP], 1u);
    EXPECT_EQ(StatsOf(id).nodeId, 0u) << "a deleted node is not listed";

    // A new registration of the id starts from zero.
    LyrU32 again = LyrConnectTcpNode(Loopback(), peer.port(), 0, 3, 5000, nullptr);
    ASSERT_NE(again, 0u);
    LyrNodeStats renewed = StatsOf(again);
    EXPECT_EQ(renewed.bytesOut, 0u);
    EXPECT_EQ(renewed.heartbeatsSent, 0u);
    EXPECT_EQ(renewed.lastRttUs, LYR_STATS_NO_RTT);
}

TEST_F(NodeCountersTest, AppSnapshotsListEveryApplicationAndRefuseNullBuffers) {
    EXPECT_EQ(LyrAppStatsGet(nullptr, 10), 0u);
    EXPECT_EQ(LyrNodeStatsGet(nullptr, 10), 0u);
    EXPECT_EQ(LyrPlatformStatsGet(nullptr), 0);
    LyrAppStats apps[LYR_MAX_APP_NUM] = {};
    LyrU32 n = LyrAppStatsGet(apps, LYR_MAX_APP_NUM);
    bool collector = false;
    for (LyrU32 i = 0; i < n; ++i) {
        if (i > 0) {
            EXPECT_LT(apps[i - 1].appId, apps[i].appId);
        }
        collector = collector || apps[i].appId == Collector::kApp;
    }
    EXPECT_TRUE(collector);
    EXPECT_EQ(LyrAppStatsGet(apps, 1), 1u) << "no more than asked for";
}

}  // namespace
}  // namespace lyr::test
