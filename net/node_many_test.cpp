// Thousands of nodes on one host: every node is read, so every heartbeat
// is answered and no node is lost.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "net/node_table.h"
#include "net/node_testutil.h"
#include "os/atomic_field.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

// make check runs 2,000 nodes for 6 s; LYR_MANY_NODES and
// LYR_MANY_SECONDS set a longer run (5,000 for 60 s, say).
LyrU32 EnvOr(const char* name, LyrU32 fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? static_cast<LyrU32>(std::strtoul(v, nullptr, 10)) : fallback;
}
const LyrU32 kNodes = EnvOr("LYR_MANY_NODES", 2000);
const LyrU32 kSeconds = EnvOr("LYR_MANY_SECONDS", 6);
const LyrU32 kTableSize = kNodes + 8;
// Descriptors each process needs: a socket per node and the platform's own.
const rlim_t kDescriptors = kNodes + 256;

bool RaiseDescriptorLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    if (lim.rlim_cur >= kDescriptors) return true;
    if (lim.rlim_max < kDescriptors) return false;
    lim.rlim_cur = kDescriptors;
    return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// Both ends check every node each second and delete it after three
// unanswered checks: a node the daemon does not read is gone within four
// seconds.
TEST(ManyNodes, TwoThousandHeartbeatingNodesAreAllServed) {
    if (!RaiseDescriptorLimit()) GTEST_SKIP() << "the descriptor limit cannot be raised to " << kDescriptors;
    // The table keeps the size of its first LyrInit in a process.
    if (NodePool().nodes != nullptr && NodePool().maxNodeNum < kTableSize)
        GTEST_SKIP() << "needs a process of its own (ctest runs every case alone)";
    ASSERT_EQ(LyrInit(0, 0, "", kTableSize, 1024), 1);
    PeerProcess peer;
    ASSERT_TRUE(peer.Start({"--max-nodes", std::to_string(kTableSize)}));
    for (LyrU32 i = 0; i < kNodes; ++i) {
        LyrU32 id = LyrConnectTcpNode(Loopback(), peer.port(), 1, 3, 5000, nullptr);
        ASSERT_NE(id, 0u) << "connect " << i;
    }
    // The peer answers for every node it accepted.
    std::string count;
    WaitUntil(
        [&] {
            peer.Say("nodes");
            count = peer.ReadLine(2s);
            return count == "NODES " + std::to_string(kNodes);
        },
        20s);
    ASSERT_EQ(count, "NODES " + std::to_string(kNodes));

    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    LyrU32 alive = 0;
    for (LyrU32 id = 1; id <= kTableSize; ++id) alive += LyrIsValidTcpNode(id) != 0 ? 1 : 0;
    EXPECT_EQ(alive, kNodes);
    EXPECT_EQ(NodePool().discTimes.load(std::memory_order_relaxed), 0);
    peer.Say("nodes");
    EXPECT_EQ(peer.ReadLine(5s), "NODES " + std::to_string(kNodes));
    LyrQuit();
    EXPECT_EQ(peer.Quit(20s), 0);
}

}  // namespace
}  // namespace lyr::test
