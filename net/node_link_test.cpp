// The node transport's write call over a secure link: a writer that follows
// the plain SendWhatFits contract (offer again from the first byte not
// reported, after waiting for room) gets every byte through, in order, and
// never leaves bytes behind in the session when it stops.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "net/node_link.h"
#include "net/node_table.h"
#include "net/tls_testutil.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

class NodeLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SharedPki().error(), "");
        ASSERT_TRUE(ApplyLinkMode(LinkMode::kPsk));
        ASSERT_EQ(NodePool().Create(16, 16), 1);
    }
    void TearDown() override {
        NodePool().CloseRetired();
        EXPECT_EQ(LyrNodeTlsOff(), 1) << "a link was left alive";
    }
};

TEST_F(NodeLinkTest, WriterFollowingThePlainContractLeavesNothingInTheSession) {
    // Small socket buffers, so that the socket is full again and again.
    SocketPair p = MakeSocketPair(16 * 1024);
    ASSERT_GE(p.client, 0);
    std::string text;
    NodeLinkPtr client = NodeLinkOpen(p.client, TlsRole::kClient, &text);
    NodeLinkPtr server = NodeLinkOpen(p.server, TlsRole::kServer, &text);
    ASSERT_TRUE(client && server) << text;
    HandshakeEnd a{p.client, [&] { return client->session->Handshake(); }};
    HandshakeEnd b{p.server, [&] { return server->session->Handshake(); }};
    ASSERT_TRUE(DriveHandshake(a, b, 5s));
    ASSERT_EQ(a.last, TlsStep::kDone);
    uint32_t id = 0;
    TlsSession* reader = server->session.get();
    ASSERT_EQ(NodePool().Regist(0, p.client, &id, 0, 0, client.get()), 1);
    client.release();  // the record's now

    constexpr size_t kTotal = 256 * 1024;
    std::vector<uint8_t> out(kTotal);
    for (size_t i = 0; i < kTotal; ++i) out[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    std::vector<uint8_t> in;
    std::atomic<bool> readerDone{false};
    std::thread drain([&] {
        std::vector<uint8_t> buf(16 * 1024);
        int reads = 0;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (in.size() < kTotal && std::chrono::steady_clock::now() < deadline) {
            size_t got = 0;
            TlsIo io = reader->Read(buf.data(), buf.size(), &got);
            if (io == TlsIo::kOk) {
                in.insert(in.end(), buf.begin(), buf.begin() + static_cast<long>(got));
                // A slow reader: the writer meets a full socket often.
                if (++reads % 8 == 0) std::this_thread::sleep_for(1ms);
            } else if (io == TlsIo::kWantRead || io == TlsIo::kWantWrite) {
                pollfd q{p.server, POLLIN, 0};
                poll(&q, 1, 5);
            } else {
                break;
            }
        }
        readerDone = true;
    });

    // Offers of whole 64 KB runs, each from the first byte not reported.
    size_t reported = 0;
    int heldBack = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        const size_t end = std::min(kTotal, (reported / 65536 + 1) * 65536);
        IoSlice piece{out.data() + reported, end - reported};
        bool failed = false;
        const size_t before = reported;
        reported += NodeLinkSendWhatFits(id, p.client, &piece, 1, &failed);
        ASSERT_FALSE(failed);
        ASSERT_LE(reported, end);
        if (reported == end && !NodeLinkWantsWrite(id, p.client)) {
            if (end == kTotal) break;
            continue;
        }
        // Short of the offer: the session may hold bytes, and the writer
        // keeps its turn until they have gone.
        if (reported == end - 1 && before != reported) ++heldBack;
        ASSERT_NE(reported, end) << "the whole offer reported while the session still holds bytes";
        pollfd q{p.client, POLLOUT, 0};
        poll(&q, 1, 5);
    }
    EXPECT_EQ(reported, kTotal);
    EXPECT_FALSE(NodeLinkWantsWrite(id, p.client));
    EXPECT_GT(heldBack, 0) << "the socket never filled up: the case was not reached";
    drain.join();
    EXPECT_TRUE(readerDone.load());
    ASSERT_EQ(in.size(), kTotal);
    EXPECT_TRUE(in == out) << "bytes out of order or changed";

    // The link goes with the node's retired descriptor.
    ASSERT_EQ(NodePool().NodeDelete(id, NODE_DISC_APP), 1);
    NodePool().CloseRetired();
    server.reset();
    close(p.server);
}

}  // namespace
}  // namespace lyr::test
