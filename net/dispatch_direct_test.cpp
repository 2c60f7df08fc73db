// A synchronous exchange's records written by their posters: they keep
// their place among the queued records of the same node, and a frame the
// socket takes only partly is finished or ends the node, never cut.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/message.h"
#include "net/wire_codec.h"
#include "core/platform_global.h"
#include "net/node_table.h"
#include "net/node_testutil.h"
#include "os/atomic_field.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

class DirectSend : public NodeTest {};

// The peer handles its records in arrival order and answers a send only
// after echoing the posts before it, over the same connection. So when a
// send returns, every echo of a post made before it has been received here:
// a request that overtook a queued post, or an answer that overtook a
// queued echo, shows as a count short of that. While a send waits, its task
// reads the node's socket too (the daemon the rest of the time), so the
// echoes stream through two readers: each arrives once and in order. A
// lossless node is read by the daemon alone.
class DirectSendReaders : public DirectSend, public ::testing::WithParamInterface<bool> {};

TEST_P(DirectSendReaders, SendsAndTheirAnswersStayBehindEarlierPostsOfTheirNode) {
    PeerProcess peer;
    ASSERT_TRUE(peer.Start());
    LyrU32 id = LyrConnectTcpNode(Loopback(), peer.port(), 0, 3, 5000, nullptr);
    ASSERT_NE(id, 0u);
    if (GetParam()) {
        ASSERT_EQ(LyrNodeLosslessSet(id, 1), 1);
    }
    const uint32_t recvBefore = NodePool().nodes[id - 1].msgRecv.load();
    constexpr int kRounds = 300, kPostsPerRound = 4, kSidePosts = 3000;
    // Posts of a second task meanwhile contend for the connection.
    std::thread side([id] {
        for (int i = 0; i < kSidePosts; ++i) {
            std::string body = "s" + std::to_string(i);
            ASSERT_EQ(LyrPost(LYR_MAKE_ID(kEchoApp, 2), kEventPost, body.data(), static_cast<uint16_t>(body.size()), id,
                              LYR_MAKE_ID(Collector::kApp, 2), 0, 2000),
                      0);
        }
    });
    int posted = 0;
    for (int r = 0; r < kRounds; ++r) {
        for (int k = 0; k < kPostsPerRound; ++k, ++posted) {
            std::string body = "m" + std::to_string(posted);
            ASSERT_EQ(LyrPost(LYR_MAKE_ID(kEchoApp, 1), kEventPost, body.data(), static_cast<uint16_t>(body.size()), id,
                              LYR_MAKE_ID(Collector::kApp, 1), 0, 2000),
                      0);
        }
        char ack[32] = {};
        uint16_t acklen = 0;
        std::string q = "q" + std::to_string(r);
        ASSERT_EQ(LyrSend(LYR_MAKE_ID(kEchoApp, 1), kEventSync, q.data(), static_cast<uint16_t>(q.size()), id, 0, 0,
                          ack, sizeof(ack), &acklen, 5000),
                  0);
        ASSERT_EQ(std::string(ack, acklen), "ack:" + q);
        // Echoes of this task's posts and the answers so far (the second
        // task's echoes and heartbeats only add to it).
        uint32_t got = NodePool().nodes[id - 1].msgRecv.load() - recvBefore;
        ASSERT_GE(got, static_cast<uint32_t>(posted + r + 1)) << "round " << r;
    }
    side.join();
    auto fromInst = [](uint16_t inst) {
        return [inst](const Seen& s) { return s.event == kEventEcho && s.inst == inst; };
    };
    ASSERT_TRUE(Collector::WaitCount(fromInst(1), static_cast<size_t>(posted), 20s));
    ASSERT_TRUE(Collector::WaitCount(fromInst(2), kSidePosts, 20s));
    int next[3] = {0, 0, 0};
    for (const Seen& s : Collector::Snapshot()) {
        if (s.event != kEventEcho) continue;
        ASSERT_TRUE(s.inst == 1 || s.inst == 2);
        EXPECT_EQ(s.content, (s.inst == 1 ? "m" : "s") + std::to_string(next[s.inst]));
        ++next[s.inst];
    }
    EXPECT_EQ(next[1], posted);
    EXPECT_EQ(next[2], kSidePosts);
    EXPECT_EQ(peer.Quit(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(Lossless, DirectSendReaders, ::testing::Bool());

// The daemon takes the node back once a send that read it is done, also
// when the send's end falls between the daemon's choice of sockets and its
// wait: an echo that follows each answer arrives without another send.
TEST_F(DirectSend, TheDaemonReadsTheNodeAgainAfterEverySend) {
    PeerProcess peer;
    ASSERT_TRUE(peer.Start());
    LyrU32 id = LyrConnectTcpNode(Loopback(), peer.port(), 0, 3, 5000, nullptr);
    ASSERT_NE(id, 0u);
    auto echoes = [](const Seen& s) { return s.event == kEventEcho; };
    for (int r = 0; r < 500; ++r) {
        char ack[32] = {};
        uint16_t acklen = 0;
        ASSERT_EQ(LyrSend(LYR_MAKE_ID(kEchoApp, 1), kEventSync, "q", 1, id, 0, 0, ack, sizeof(ack), &acklen, 5000), 0);
        ASSERT_EQ(LyrPost(LYR_MAKE_ID(kEchoApp, 1), kEventPost, "e", 1, id, LYR_MAKE_ID(Collector::kApp, 1), 0, 2000),
                  0);
        ASSERT_TRUE(Collector::WaitCount(echoes, static_cast<size_t>(r + 1), 5s)) << "round " << r;
    }
    EXPECT_EQ(peer.Quit(10s), 0);
}

// A peer that reads nothing: the sends fill its socket until one is taken
// only partly. Its poster finishes it within the node's stall limit or
// deletes the node; the stream never goes on in mid-frame.
TEST_F(DirectSend, APartlyTakenSendEndsTheNodeWhenItsPeerStalls) {
    RawNodePeer raw(5s);
    ASSERT_TRUE(raw.ok());
    LyrU32 id = raw.id;
    int fd = raw.fd;
    // Heartbeats every second, deleted after one without answer: the stall
    // limit of the node's socket is one second.
    ASSERT_EQ(LyrSetHBParam(id, 1, 1), 1);
    std::string big(LYR_MAX_MSG_LEN, 'b');
    char ack[8];
    uint16_t acklen = 0;
    auto start = Clock::now();
    // Each send waits 1 ms for an answer that never comes; the bytes stay
    // in the sockets until they are full.
    while (LyrIsValidTcpNode(id) != 0 && Clock::now() - start < 30s)
        LyrSend(LYR_MAKE_ID(kEchoApp, 1), kEventSync, big.data(), static_cast<uint16_t>(big.size()), id, 0, 0, ack,
                sizeof(ack), &acklen, 1);
    EXPECT_EQ(LyrIsValidTcpNode(id), 0u) << "the stalled node is deleted";
    // What reached the peer is whole frames (sends and heartbeats) followed
    // by at most the beginning of one that the close cut off.
    std::string got;
    for (;;) {
        std::string part = RawRecv(fd, 1 << 16, 500ms);
        if (part.empty()) break;
        got += part;
    }
    int sends = 0;
    size_t at = 0;
    while (at + LYR_WIRE_HEADER_LEN <= got.size()) {
        CMessage h{};
        WireHeaderDecode(reinterpret_cast<const uint8_t*>(got.data() + at), &h);
        size_t end = at + LYR_WIRE_HEADER_LEN + h.length + h.aliaslen;
        if (end > got.size()) break;
        if (h.event == kEventSync) {
            ASSERT_EQ(h.length, big.size()) << "frame at " << at;
            ASSERT_EQ(got.compare(at + LYR_WIRE_HEADER_LEN, big.size(), big), 0) << "frame at " << at;
            ++sends;
        }
        at = end;
    }
    EXPECT_GT(sends, 0);
}

}  // namespace
}  // namespace lyr::test
