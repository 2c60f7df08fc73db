// A post to a node whose send queue is full waits for room instead of
// failing: a fast poster to a healthy peer loses nothing. (A stopped peer's
// posters: node_faults_test.cpp.)
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/message.h"
#include "net/wire_codec.h"
#include "net/node_testutil.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kStreamEvent = 700;
constexpr uint16_t kStreamLen = 64;

// Reads wire frames from `fd` for up to 60 s and hands each complete one to
// `take(head, content)`, until it returns false or the peer closes.
template <typename Take>
void ReadFrames(int fd, Take&& take) {
    std::string buf;
    char chunk[64 * 1024];
    auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
        size_t at = 0;
        while (buf.size() - at >= LYR_WIRE_HEADER_LEN) {
            CMessage head{};
            WireHeaderDecode(reinterpret_cast<const uint8_t*>(buf.data() + at), &head);
            size_t size = LYR_WIRE_HEADER_LEN + head.length + head.aliaslen;
            if (buf.size() - at < size) break;
            if (!take(head, buf.data() + at + LYR_WIRE_HEADER_LEN)) return;
            at += size;
        }
        buf.erase(0, at);
    }
}

// Reads `frames` wire frames from `fd` and checks that frame i carries the
// number i in its first four content bytes; the first mismatch, or
// `frames` when all came in order. Starts after `pause`, so that the
// sender's queue fills first.
uint32_t ReadStream(int fd, uint32_t frames, milliseconds pause) {
    std::this_thread::sleep_for(pause);
    uint32_t next = 0;
    bool ok = true;
    ReadFrames(fd, [&](const CMessage& head, const char* content) {
        uint32_t seq = 0;
        std::memcpy(&seq, content, sizeof(seq));
        ok = head.event == kStreamEvent && head.length == kStreamLen && seq == next;
        if (ok) ++next;
        return ok && next < frames;
    });
    return next;
}

// Far more than a node's queue holds, posted faster than the peer reads:
// every post is taken (none refused) and the peer gets each once, in order.
TEST_F(NodeTest, AStreamFasterThanItsPeerIsHeldBackNotRefused) {
    constexpr uint32_t kPosts = 4 * LYR_NODE_SEND_QUEUE_LEN + 50000;
    RawNodePeer raw;
    ASSERT_TRUE(raw.ok());
    std::atomic<uint32_t> received{0};
    std::thread reader([&] { received = ReadStream(raw.fd, kPosts, 300ms); });
    char content[kStreamLen] = {};
    uint32_t refused = 0;
    for (uint32_t i = 0; i < kPosts; ++i) {
        std::memcpy(content, &i, sizeof(i));
        refused += LyrPostMsg(LYR_MAKE_ID(kEchoApp, 1), kStreamEvent, content, kStreamLen, raw.id, 0, 0, 0,
                              MSGT_POST, 2000) != 0
                       ? 1
                       : 0;
    }
    reader.join();
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(received.load(), kPosts);
    EXPECT_NE(LyrIsValidTcpNode(raw.id), 0u);
}

// Several posters at once, some of their frames of the synchronous kinds
// (which a poster may write itself when the node's queue is empty), the
// others copied into the queue and sent by whichever task is the sender:
// every poster's frames arrive whole and in the order it posted them.
TEST_F(NodeTest, EveryPostersFramesArriveWholeAndInItsOrder) {
    constexpr uint32_t kPosters = 4;
    constexpr uint32_t kEach = 60000;
    RawNodePeer raw;
    ASSERT_TRUE(raw.ok());
    uint32_t next[kPosters] = {};
    uint32_t bad = 0;
    std::thread reader([&] {
        uint32_t total = 0;
        ReadFrames(raw.fd, [&](const CMessage& head, const char* content) {
            uint32_t who = 0, seq = 0;
            std::memcpy(&who, content, 4);
            std::memcpy(&seq, content + 4, 4);
            if (head.event != kStreamEvent || head.length != kStreamLen || who >= kPosters || seq != next[who]) {
                ++bad;
                return false;
            }
            ++next[who];
            return ++total < kPosters * kEach;
        });
    });
    std::atomic<uint32_t> refused{0};
    std::vector<std::thread> posters;
    for (uint32_t who = 0; who < kPosters; ++who) {
        posters.emplace_back([&, who] {
            char content[kStreamLen] = {};
            std::memcpy(content, &who, 4);
            for (uint32_t seq = 0; seq < kEach; ++seq) {
                std::memcpy(content + 4, &seq, 4);
                const uint16_t type = seq % 7 == 0 ? MSGT_INST_SEND : MSGT_POST;
                if (LyrPostMsg(LYR_MAKE_ID(kEchoApp, 1), kStreamEvent, content, kStreamLen, raw.id, 0, 0, 0, type,
                               2000) != 0)
                    refused.fetch_add(1);
            }
        });
    }
    for (std::thread& t : posters) t.join();
    reader.join();
    EXPECT_EQ(refused.load(), 0u);
    EXPECT_EQ(bad, 0u);
    for (uint32_t who = 0; who < kPosters; ++who) EXPECT_EQ(next[who], kEach) << "poster " << who;
}

}  // namespace
}  // namespace lyr::test
