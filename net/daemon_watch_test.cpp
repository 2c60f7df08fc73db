// The post daemon's wait follows the node table: every receiving node is
// watched, whatever its id, a descriptor number closed and given to
// another node is watched for its new owner only, and a parked node is not
// reported until it is given back.
#include "net/daemon_watch.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "net/node_table.h"

namespace lyr {
namespace {

bool Never(uint32_t) { return false; }
bool Always(uint32_t) { return true; }

// The nodes the watch reports ready, waiting at most 100 ms.
std::set<uint32_t> ReadyNodes(DaemonWatch& w) {
    std::set<uint32_t> ids;
    int n = w.Wait(100, 0);
    for (int i = 0; i < n; ++i)
        if (w.Ready(i).kind == DaemonWatch::Kind::kNode) ids.insert(w.Ready(i).node);
    return ids;
}

class DaemonWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pool.Create(kNodes, 10), 1);
        ASSERT_EQ(pool.maxNodeNum, kNodes) << "the process's table was sized elsewhere first";
        ASSERT_TRUE(watch.Open(kNodes));
    }
    void TearDown() override {
        watch.Close();
        for (uint32_t i = 0; i < pool.maxNodeNum; ++i) pool.nodes[i].sock = -1;
        for (int fd : fds) close(fd);
        pool.ReleaseRecords();
    }
    // Registers a node on one end of a new socket pair; the other end is
    // the peer's. 0 when it fails.
    uint32_t Node(int* peer) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
        fds.insert(sv[1]);
        *peer = sv[1];
        uint32_t id = 0;
        return pool.Regist(0, sv[0], &id, 0, 0) ? id : 0;
    }

    static constexpr uint32_t kNodes = 700;
    CNodePool& pool = NodePool();
    DaemonWatch watch;
    std::set<int> fds;
};

TEST_F(DaemonWatchTest, NodesPastFiveHundredAreWatchedToo) {
    int peers[kNodes] = {};
    for (uint32_t i = 0; i < 600; ++i) ASSERT_NE(Node(&peers[i]), 0u) << i;
    EXPECT_EQ(watch.Capacity(), kNodes + 2);
    watch.Sync(&Never, &Never);
    ASSERT_EQ(write(peers[599], "x", 1), 1);
    EXPECT_EQ(ReadyNodes(watch), std::set<uint32_t>{600});
    for (uint32_t i = 0; i < 600; ++i) close(pool.nodes[i].sock.exchange(-1));
}

TEST_F(DaemonWatchTest, AReusedDescriptorNumberIsWatchedForItsNewNodeOnly) {
    int peerA = -1, peerB = -1;
    uint32_t a = Node(&peerA);
    ASSERT_NE(a, 0u);
    watch.Sync(&Never, &Never);
    // A goes; its number is given to B before the watch looks again.
    const int fd = pool.nodes[a - 1].sock;
    pool.nodes[a - 1].used = 0;
    pool.nodes[a - 1].sock = -1;
    close(fd);
    uint32_t b = Node(&peerB);
    ASSERT_NE(b, 0u);
    ASSERT_EQ(pool.nodes[b - 1].sock.load(), fd) << "the system gave another number";
    watch.Sync(&Never, &Never);
    ASSERT_EQ(write(peerB, "x", 1), 1);
    EXPECT_EQ(ReadyNodes(watch), std::set<uint32_t>{b});
    // Parked while another task reads it, and given back, B is reported
    // again.
    EXPECT_TRUE(watch.Sync(&Never, &Always));
    EXPECT_TRUE(ReadyNodes(watch).empty());
    EXPECT_FALSE(watch.Sync(&Never, &Never));
    EXPECT_TRUE(watch.Unparked());
    EXPECT_EQ(ReadyNodes(watch), std::set<uint32_t>{b});
    close(pool.nodes[b - 1].sock.exchange(-1));
}

}  // namespace
}  // namespace lyr
