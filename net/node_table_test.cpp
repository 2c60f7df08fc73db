/*
 * Checks the node table's rules: sizing, id hand-out, deletion, generations, deferred socket
 * closing, registrations and heartbeat settings. Each fixture test sizes its own pool with Create
 * before it registers nodes, and TearDown releases the records. Sockets are -1 or invented numbers
 * except in the shutdown test, which opens a real pair. The last test works on the process-wide
 * pool instead, because SvrFdSet takes no pool and fills its set from that one.
 */
#include "net/node_table.h"

#include "net/net_internal.h"
#include "os/poll_set.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lyr {
namespace {

// A table of its own per test, released at the end.
class NodeTableTest : public ::testing::Test {
protected:
    void TearDown() override { pool.ReleaseRecords(); }

    // Returns the new id, or 0 when Regist refuses; ids start at 1, so 0 cannot be mistaken for a
    // node. The default socket of -1 leaves a later NodeDelete no descriptor to retire.
    uint32_t Reg(uint32_t ip = 0x0100007f, int sock = -1) {
        uint32_t id = 0;
        return pool.Regist(ip, sock, &id, 10, 3) ? id : 0;
    }

    CNodePool pool;
};

TEST_F(NodeTableTest, CreateRefusesOutOfRangeSizesAndKeepsTheFirstSizes) {
    struct {
        uint32_t count, queue;
        int result;
    } cases[] = {{0, 10, 0}, {10241, 10, 0}, {10, 0, 0}, {10, 10241, 0}, {10240, 10240, 1}};
    for (const auto& c : cases) {
        // A fresh pool per case, since the first successful Create fixes the sizes and would hide
        // the result of later ones.
        CNodePool p;
        EXPECT_EQ(p.Create(c.count, c.queue), c.result) << c.count << "/" << c.queue;
        p.ReleaseRecords();
    }
    ASSERT_EQ(pool.Create(10, 10), 1);
    EXPECT_EQ(pool.Create(20, 20), 1);
    EXPECT_EQ(pool.maxNodeNum, 10u);
}

TEST_F(NodeTableTest, IdsAreHandedOutRoundRobinAfterTheLastOne) {
    ASSERT_EQ(pool.Create(3, 10), 1);
    EXPECT_EQ(Reg(), 1u);
    EXPECT_EQ(Reg(), 2u);
    EXPECT_EQ(Reg(), 3u);
    EXPECT_EQ(Reg(), 0u) << "a full table refuses";
    // The last id handed out was 3, so the search wraps round, finds 1 still in use and stops at
    // the freed 2.
    EXPECT_EQ(pool.NodeDelete(2, NODE_DISC_APP), 1);
    EXPECT_EQ(Reg(), 2u);

    CNodePool four;
    ASSERT_EQ(four.Create(4, 10), 1);
    uint32_t id = 0;
    for (uint32_t want : {1u, 2u, 3u}) {
        ASSERT_EQ(four.Regist(0, -1, &id, 0, 0), 1);
        EXPECT_EQ(id, want);
    }
    // Id 1 is free again, but the last one handed out was 3: the next registration takes 4, and
    // only the one after wraps round to 1.
    four.NodeDelete(1, NODE_DISC_APP);
    four.Regist(0, -1, &id, 0, 0);
    EXPECT_EQ(id, 4u) << "a freed id waits until the others were tried";
    four.Regist(0, -1, &id, 0, 0);
    EXPECT_EQ(id, 1u);
    four.ReleaseRecords();
}

TEST_F(NodeTableTest, DeletionCountsByReasonAndKeepsTheLastPeerAddress) {
    ASSERT_EQ(pool.Create(8, 10), 1);
    // 0x104 has the low byte 4, so it counts together with plain 4 and brings discByApp to 2. The
    // four counters checked by reason add up to 5 of the 6 deletions.
    for (uint32_t reason : {1u, 2u, 3u, 4u, 7u, 0x104u}) {
        uint32_t id = Reg(0x0a0b0c0d);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(pool.NodeDelete(id, reason), 1);
        EXPECT_EQ(pool.NodeDelete(id, reason), 0) << "a deleted node is not deleted again";
        EXPECT_EQ(pool.LastIp(id), 0x0a0b0c0du);
        EXPECT_EQ(pool.GetNode(id), nullptr);
    }
    EXPECT_EQ(pool.discTimes, 6);
    EXPECT_EQ(pool.discByConnEcho, 1);
    EXPECT_EQ(pool.discBySendFail, 1);
    EXPECT_EQ(pool.discByRecvFail, 1);
    EXPECT_EQ(pool.discByApp, 2) << "only the low 8 bits of the reason count";
    // With 8 records, ids 0 and 9 lie just outside the valid range; a refused deletion must leave
    // the total at 6.
    EXPECT_EQ(pool.NodeDelete(0, 1), 0);
    EXPECT_EQ(pool.NodeDelete(9, 1), 0);
    EXPECT_EQ(pool.discTimes, 6);
}

TEST_F(NodeTableTest, WorkForAnEarlierPeerOfTheSameIdFindsNoNode) {
    // A single record forces the second registration to reuse the id, so only the generation tells
    // the two peers apart.
    ASSERT_EQ(pool.Create(1, 10), 1);
    uint32_t id = Reg(0x01010101, 100);
    int sock = -1;
    uint32_t oldStamp = 0;
    ASSERT_EQ(pool.GetSock(id, &sock, &oldStamp), 1);
    EXPECT_EQ(sock, 100);
    // Descriptor 100 is invented; left in the record, NodeDelete would shut down and retire
    // whatever the process has open under that number.
    pool.nodes[0].sock = -1;  // no real descriptor to retire
    ASSERT_EQ(pool.NodeDelete(id, NODE_DISC_RECVFAIL), 1);
    ASSERT_EQ(Reg(0x02020202, 101), id);
    uint32_t newStamp = 0;
    ASSERT_EQ(pool.GetSock(id, &sock, &newStamp), 1);
    EXPECT_NE(newStamp, oldStamp);

    EXPECT_EQ(pool.PinSendSock(id, oldStamp), -1) << "queued for the old peer: dropped";
    EXPECT_EQ(pool.NodeDelete(id, NODE_DISC_RECVFAIL, oldStamp), 0) << "the new peer stays";
    EXPECT_NE(pool.GetNode(id), nullptr);
    EXPECT_EQ(pool.PinSendSock(id, newStamp), 101);
    pool.UnpinSendSock();
    pool.nodes[0].sock = -1;
}

TEST_F(NodeTableTest, TwoTasksDeletingOneNodeDeleteItOnce) {
    ASSERT_EQ(pool.Create(4, 10), 1);
    for (int round = 0; round < 200; ++round) {
        uint32_t id = Reg();
        ASSERT_NE(id, 0u);
        std::atomic<int> deleted{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> tasks;
        for (int t = 0; t < 3; ++t)
            tasks.emplace_back([&] {
                // Each task spins until all three exist, so that their deletions overlap as
                // closely as possible. NodeDelete returns 1 or 0, which makes the sum the number
                // of tasks that succeeded.
                while (!go.load()) {
                }
                deleted += pool.NodeDelete(id, NODE_DISC_SENDFAIL);
            });
        go = true;
        for (auto& t : tasks) t.join();
        ASSERT_EQ(deleted.load(), 1);
    }
    EXPECT_EQ(pool.discTimes, 200);
}

// A deleted node's socket is shut down at once (its reader sees the end of
// the stream) but stays open until the post daemon closes it, and not while
// the dispatch task writes to it.
TEST_F(NodeTableTest, DeletedSocketIsShutDownAndClosedOnlyByTheCloser) {
    ASSERT_EQ(pool.Create(2, 10), 1);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    uint32_t id = Reg(0, sv[0]);
    uint32_t generation = 0;
    int sock = -1;
    pool.GetSock(id, &sock, &generation);
    // The pin has to be taken before the deletion, because afterwards PinSendSock finds no node
    // and returns -1.
    ASSERT_EQ(pool.PinSendSock(id, generation), sv[0]);

    ASSERT_EQ(pool.NodeDelete(id, NODE_DISC_APP), 1);
    char c;
    EXPECT_EQ(read(sv[1], &c, 1), 0) << "the peer sees the shutdown";
    pool.CloseRetired();
    // F_GETFD only asks whether the number is open and changes nothing. The first CloseRetired
    // must leave the pinned descriptor on the list for the second one, after the unpin, to close.
    EXPECT_NE(fcntl(sv[0], F_GETFD), -1) << "pinned by the sender: still open";
    pool.UnpinSendSock();
    pool.CloseRetired();
    EXPECT_EQ(fcntl(sv[0], F_GETFD), -1) << "closed once nobody uses it";
    close(sv[1]);
}

TEST_F(NodeTableTest, DisconnectRegistrationsFollowTheirCodes) {
    ASSERT_EQ(pool.Create(4, 10), 1);
    uint32_t id = Reg();
    EXPECT_EQ(pool.DiscRegister(id, 9, 1, true), 0);
    EXPECT_EQ(pool.DiscRegister(id, 9, 1, true), 1) << "already registered";
    EXPECT_EQ(pool.DiscRegister(id, 9, 2, true), 0);
    EXPECT_EQ(pool.DiscRegister(id, 9, 3, true), 0);
    // Without append the new entry replaces the earlier ones: the three of app 9 go, and app 10
    // stands alone in slot 0.
    EXPECT_EQ(pool.DiscRegister(id, 10, 1, false), 0);
    EXPECT_EQ(pool.nodes[id - 1].discCBNum, 1) << "Reg leaves exactly one registration";
    EXPECT_EQ(pool.nodes[id - 1].discApp[0], 10);

    uint32_t full = Reg();
    for (uint16_t i = 1; i <= 31; ++i) ASSERT_EQ(pool.DiscRegister(full, 5, i, true), 0) << i;
    EXPECT_EQ(pool.DiscRegister(full, 5, 32, true), 1) << "31 at most";

    struct {
        uint32_t node;
        uint16_t app;
        int code;
    } invalid[] = {{0, 1, 8}, {5, 1, 8}, {id, 0, 8}, {id, 513, 8}, {3, 1, 7}};
    for (const auto& c : invalid)
        EXPECT_EQ(pool.DiscRegister(c.node, c.app, 1, false), c.code) << c.node << "/" << c.app;
    EXPECT_EQ(pool.DiscRegister(id, 512, 1, true), 0);

    ASSERT_EQ(pool.NodeDelete(id, NODE_DISC_APP), 1);
    // Ids 1 and 2 were handed out last, so the loop gets 3 and 4 before it comes round to the
    // deleted 1.
    uint32_t again = 0;
    while (again != id) ASSERT_TRUE(pool.Regist(0, -1, &again, 0, 0) || again == id);
    EXPECT_EQ(pool.nodes[id - 1].discCBNum, 0) << "registrations belong to the deleted node";
}

TEST_F(NodeTableTest, HeartbeatSettingsAndChecksNeedAnExistingNode) {
    ASSERT_EQ(pool.Create(2, 10), 1);
    EXPECT_EQ(pool.SetHBParam(1, 2, 3), 0);
    EXPECT_EQ(pool.IsCheckEnable(1), 0u);
    uint32_t id = Reg();
    // Non-zero values left from a running check, so that the zeros below can only come from
    // SetHBParam restarting the count.
    pool.nodes[id - 1].hbTick = 5;
    pool.nodes[id - 1].hbMiss = 2;
    EXPECT_EQ(pool.SetHBParam(id, 2, 4), 1);
    EXPECT_EQ(pool.nodes[id - 1].hbTick, 0);
    EXPECT_EQ(pool.nodes[id - 1].hbMiss, 0);
    EXPECT_EQ(pool.nodes[id - 1].discHBs, 4);
    EXPECT_EQ(pool.IsCheckEnable(id), 1u);
    pool.DisableCheck(id);
    EXPECT_EQ(pool.IsCheckEnable(id), 0u);
    pool.EnableCheck(id);
    EXPECT_EQ(pool.IsCheckEnable(id), 1u);
}

// The post daemon waits on 512 sockets at most: the listen socket, the
// loop-back receiver and the nodes in id order; the rest waits.
TEST(PostDaemonSocketSet, HoldsAtMost512SocketsInIdOrder) {
    CNodePool& pool = NodePool();
    // The pool is shared by the whole process and keeps its first size, so this must be the first
    // Create on it; a later one would still return 1, which is why maxNodeNum is checked too.
    ASSERT_EQ(pool.Create(600, 10), 1);
    ASSERT_EQ(pool.maxNodeNum, 600u) << "the process's table was sized elsewhere first";
    // Node id i + 1 gets the invented descriptor 1000 + i. The two fixed sockets leave 510 of the
    // 512 places, so nodes 1 to 510 fill indexes 2 to 511 and one node is left over.
    for (int i = 0; i < 511; ++i) {
        uint32_t id = 0;
        ASSERT_EQ(pool.Regist(0, 1000 + i, &id, 0, 0), 1);
    }
    pool.listenSock = 5;
    pool.localOutSock = 6;
    static PollSet set;
    SvrFdSet(&set);
    ASSERT_EQ(set.Size(), 512u);
    EXPECT_EQ(set.Fd(0), 5);
    EXPECT_EQ(set.Fd(1), 6);
    EXPECT_EQ(set.Fd(2), 1000);
    EXPECT_EQ(set.Node(2), 1u);
    EXPECT_EQ(set.Node(511), 510u) << "node 511, the highest id, is not listened to";
    // Without node 1, nodes 2 to 511 fill the same 510 places, so index 511 moves from node 510 to
    // node 511. The call with null must leave that set as it is.
    pool.nodes[0].recvEnable = 0;
    ::SvrFdSet(reinterpret_cast<LyrSockSet*>(&set));  // the exported form
    ::SvrFdSet(nullptr);
    EXPECT_EQ(set.Node(511), 511u) << "a node that does not receive leaves room";
    // The invented numbers are taken out of the shared pool before its release, so that nothing
    // later treats them as open sockets.
    for (uint32_t i = 0; i < pool.maxNodeNum; ++i) pool.nodes[i].sock = -1;
    pool.listenSock = -1;
    pool.localOutSock = -1;
    pool.ReleaseRecords();
}

}  // namespace
}  // namespace lyr
