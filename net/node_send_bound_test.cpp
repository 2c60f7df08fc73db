// What waits to be sent is bounded for the whole process, counted at the
// pool blocks the records hold: many peers that never read cannot take
// more, and a healthy node beside them goes on.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/dispatch_pool.h"
#include "net/node_table.h"
#include "net/node_testutil.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

constexpr int kSlowPeers = 40;
constexpr LyrU32 kTableSize = 64;

// Reads everything the peer gets until `stop`; the byte count.
void Drain(int fd, const std::atomic<bool>& stop, std::atomic<uint64_t>* got) {
    char buf[64 * 1024];
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) return;
        *got += static_cast<uint64_t>(n);
    }
}

TEST(NodeSendBound, FortyPeersThatNeverReadStayWithinTheBoundAndAHealthyNodeGoesOn) {
    // The table keeps the size of its first LyrInit in a process.
    if (NodePool().nodes != nullptr && NodePool().maxNodeNum < kTableSize)
        GTEST_SKIP() << "needs a process of its own (ctest runs every case alone)";
    ScopedTempDir dir;
    ASSERT_EQ(LyrInit(0, 0, "", kTableSize, 1024), 1);
    const long before = ResidentKb();

    std::vector<std::unique_ptr<RawNodePeer>> slow;
    for (int i = 0; i < kSlowPeers; ++i) {
        slow.push_back(std::make_unique<RawNodePeer>());
        ASSERT_TRUE(slow.back()->ok()) << i;
    }
    // Each slow peer gets 32 KB records (64 KB blocks) from its own poster,
    // which waits once its node holds its share.
    std::atomic<bool> quitting{false};
    std::vector<std::thread> posters;
    std::string big(LYR_MAX_MSG_LEN, 'b');
    for (auto& peer : slow) {
        LyrU32 id = peer->id;
        posters.emplace_back([&, id] {
            for (int i = 0; i < 1000 && !quitting; ++i)
                if (LyrPost(LYR_MAKE_ID(kEchoApp, 1), 700, big.data(), LYR_MAX_MSG_LEN, id, 0, 0, 2000) != 0) return;
        });
    }

    RawNodePeer healthy;
    ASSERT_TRUE(healthy.ok());
    std::atomic<bool> stopReading{false};
    std::atomic<uint64_t> got{0};
    std::thread reader(Drain, healthy.fd, std::cref(stopReading), &got);
    constexpr int kHealthyPosts = 20000;
    std::string kb(1024, 'h');
    int refused = 0;
    for (int i = 0; i < kHealthyPosts; ++i)
        refused += LyrPost(LYR_MAKE_ID(kEchoApp, 1), 701, kb.data(), 1024, healthy.id, 0, 0, 2000) != 0 ? 1 : 0;
    const uint64_t want = uint64_t{kHealthyPosts} * (LYR_WIRE_HEADER_LEN + 1024);
    EXPECT_TRUE(WaitUntil([&] { return got.load() >= want; }, 30s)) << got.load() << " of " << want;
    EXPECT_EQ(refused, 0);
    EXPECT_NE(LyrIsValidTcpNode(healthy.id), 0u);

    // The slow peers hold about the bound: past it by what nodes held above
    // their share when it was reached, never by more than the bound again.
    // The resident set grew by no more than that (without the bound: forty
    // nodes' queues of 16 MB of blocks each, 640 MB).
    const uint64_t bound = LYR_NODE_SEND_TOTAL_BYTES;
    EXPECT_LE(SendHeldTotal().bytes.load(), 2 * bound);
    const long grown = ResidentKb() - before;
    EXPECT_LT(grown, static_cast<long>(2 * bound / 1024) + kRssGrowthBoundKb) << "KB";
    std::printf("held %llu KB of a bound of %llu KB, resident set grown by %ld KB\n",
                static_cast<unsigned long long>(SendHeldTotal().bytes.load() / 1024),
                static_cast<unsigned long long>(bound / 1024), grown);

    quitting = true;
    LyrQuit();  // the posters still waiting fail now
    for (std::thread& t : posters) t.join();
    stopReading = true;
    reader.join();
}

}  // namespace
}  // namespace lyr::test
