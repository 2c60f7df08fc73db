// Node networking between real processes and hand-written peers on
// 127.0.0.1. The test process runs the platform with the collector
// application 9; node_peer_testhost runs it with the echo application 7.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "core/message.h"
#include "core/platform_global.h"
#include "net/node_table.h"
#include "os/atomic_field.h"
#include "net/node_testutil.h"
#include "net/tls_testutil.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

// Drives node links end to end: a test opens links to a partner process or to a socket it reads
// and writes itself, then compares what reaches the collector or the wire with what was sent.
// Delivery is asynchronous, so a test first waits with a deadline on a message count, screen text
// or table state and only then checks exact values. Node ids and the pool's counters are shared
// state of the running platform, and several checks expect them to start fresh. NodeE2EModes and
// the NodeQueue test therefore pair LyrInit with LyrQuit themselves.
class NodeE2E : public NodeTest {
protected:
    ScopedTempDir dir_;

    // The predicate holds its own copy of the event number, so it stays valid after this call
    // returns.
    static auto Event(uint16_t ev) {
        return [ev](const Seen& s) { return s.event == ev; };
    }
};

// Reads a network-order field at byte offset `off`; the bytes 00 7A 00 01 give 0x007A0001. The
// copy avoids an unaligned read, since the string gives no alignment. Nothing is bounds-checked
// here: callers assert the length of the received header first.
uint32_t DecodeField32(const std::string& h, int off) {
    uint32_t v;
    std::memcpy(&v, h.data() + off, 4);
    return ntohl(v);
}
// The two-byte counterpart, with the same precondition on the length of `h`.
uint16_t DecodeField16(const std::string& h, int off) {
    uint16_t v;
    std::memcpy(&v, h.data() + off, 2);
    return ntohs(v);
}

// A header written to the loop-back pair with a destination node is
// relayed to that node: the wire header in network order without alias,
// then the content.
TEST_F(NodeE2E, LoopbackFramesAreRelayedToTheirNode) {
    RawNodePeer raw;
    ASSERT_TRUE(raw.ok());
    LyrU32 id = raw.id;
    int peer = raw.fd;

    // This header is filled in host order, unlike the one the peer reads. On a little-endian host
    // event 512 is stored as 00 02; relayed without swapping, it would decode as 2 and fail the
    // check below. Fields not written stay 0.
    uint8_t local[LYR_WIRE_HEADER_LEN] = {};
    auto put = [&](int off, const void* v, size_t n) { std::memcpy(local + off, v, n); };
    const uint32_t dstid = LYR_MAKE_ID(77, 3), srcid = LYR_MAKE_ID(Collector::kApp, 1);
    const uint16_t type = MSGT_POST, event = 512, length = 5, acklen = 0;
    put(4, &id, 4);
    put(8, &dstid, 4);
    put(12, &srcid, 4);
    put(16, &type, 2);
    put(18, &event, 2);
    put(20, &length, 2);
    put(30, &acklen, 2);
    local[38] = 9;  // an alias length, which the relay does not carry
    {
        CNodePool& pool = NodePool();
        // The lock covers both the check and the use of the socket, and the block ends before the
        // wait on the peer, so the lock is not held while the relay does its work.
        MutexLock hold(pool.notifyLock);
        ASSERT_NE(pool.localINSock, -1);
        ASSERT_TRUE(RawSendAll(pool.localINSock, std::string(reinterpret_cast<char*>(local), sizeof local) + "hello"));
    }

    std::string got = RawRecv(peer, LYR_WIRE_HEADER_LEN + 5, 5s);
    // Must stay fatal: the decodes below index up to the last header byte and would read past a
    // shorter string.
    ASSERT_EQ(got.size(), size_t{LYR_WIRE_HEADER_LEN + 5});
    EXPECT_EQ(DecodeField32(got, 0), 0u);
    EXPECT_EQ(DecodeField32(got, 4), id);
    EXPECT_EQ(DecodeField32(got, 8), dstid);
    EXPECT_EQ(DecodeField32(got, 12), srcid);
    EXPECT_EQ(DecodeField16(got, 16), type);
    EXPECT_EQ(DecodeField16(got, 18), event);
    EXPECT_EQ(DecodeField16(got, 20), length);
    EXPECT_EQ(got[38], 0) << "no alias relayed";
    EXPECT_EQ(got.substr(LYR_WIRE_HEADER_LEN), "hello");
}

// Posts travel to an echo instance in the partner and come back to the collector; sync sends
// return their answer in the caller's buffer. The test ends with the partner's orderly exit and
// what remains known of its node afterwards.
TEST_F(NodeE2E, PostsAndSyncSendsCrossTwoProcesses) {
    PeerProcess peer;
    ASSERT_TRUE(peer.Start());
    LyrU32 local = 0;
    // Interval 1, count 2: a partner that does not answer would be gone
    // within three seconds.
    LyrU32 id = LyrConnectTcpNode(Loopback(), peer.port(), 1, 2, 5000, &local);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(local, Loopback());
    // The partner's node manager answers every heartbeat.
    EXPECT_FALSE(WaitUntil([&] { return LyrIsValidTcpNode(id) == 0; }, 3500ms));
    // Echoes queue behind the traffic below; a slow machine must not count
    // that as silence.
    EXPECT_EQ(LyrSetHBParam(id, 0, 2), 1);

    // Two tasks post at once; each one's messages come back whole and in order.
    constexpr int kPerTask = 3000;
    std::thread tasks[2];
    for (int t = 0; t < 2; ++t) {
        tasks[t] = std::thread([t, id] {
            for (int i = 0; i < kPerTask; ++i) {
                // The task and serial number come first and the padding last, so a lost, doubled
                // or swapped message shows as a content mismatch, and a cut one does too.
                std::string body = std::to_string(t) + ":" + std::to_string(i) + std::string(40, 'p');
                // Task t posts to echo instance 1 + t and names collector instance 1 + t as the
                // sender. The echo goes back to that sender, which is how the loop below recovers
                // t from the receiving instance.
                ASSERT_EQ(LyrPost(LYR_MAKE_ID(kEchoApp, 1 + t), kEventPost, body.data(),
                                  static_cast<uint16_t>(body.size()), id, LYR_MAKE_ID(Collector::kApp, 1 + t), 0, 2000),
                          0);
            }
        });
    }
    for (auto& t : tasks) t.join();
    ASSERT_TRUE(Collector::WaitCount(Event(kEventEcho), 2 * kPerTask, 30s));
    // The serial number expected next from each task. The two streams may interleave freely: 0:0,
    // 1:0, 0:1 passes, while 0:1 ahead of 0:0 fails.
    int next[2] = {0, 0};
    for (const Seen& s : Collector::Snapshot()) {
        if (s.event != kEventEcho) continue;
        int t = s.inst - 1;
        ASSERT_TRUE(t == 0 || t == 1);
        EXPECT_EQ(s.srcnode, id);
        EXPECT_EQ(s.srcid, LYR_MAKE_ID(kEchoApp, 1 + t));
        EXPECT_EQ(s.content, std::to_string(t) + ":" + std::to_string(next[t]) + std::string(40, 'p'));
        ++next[t];
    }
    EXPECT_EQ(next[0], kPerTask);
    EXPECT_EQ(next[1], kPerTask);

    char ack[16] = {};
    uint16_t acklen = 0;
    EXPECT_EQ(LyrSend(LYR_MAKE_ID(kEchoApp, 1), kEventSync, "ping", 4, id, 0, 0, ack, sizeof(ack), &acklen, 5000), 0);
    EXPECT_EQ(std::string(ack, acklen), "ack:ping");
    // The answer "ack:longer" has 10 bytes but the buffer is offered as 4. The call must report a
    // nonzero result and still set the length to the full 10.
    EXPECT_EQ(LyrSend(LYR_MAKE_ID(kEchoApp, 2), kEventSync, "longer", 6, id, 0, 0, ack, 4, &acklen, 5000), 4);
    EXPECT_EQ(acklen, 10);

    NodeAddr addr{};
    ASSERT_EQ(LyrGetNodeAddr(id, &addr), 1);
    uint16_t peerPort = addr.peerPort;  // packed fields: copies, not references
    LyrU32 peerIp = addr.peerIp;
    EXPECT_EQ(peerPort, peer.port());
    EXPECT_EQ(peerIp, Loopback());
    EXPECT_EQ(LyrNodeIpGet(id), Loopback());
    {
        ScreenCapture screen;
        LyrNodeConnTest(id);
        EXPECT_TRUE(
            screen.WaitFor("Lyr: received ping ack message from node " + std::to_string(id) + " (127.0.0.1)\n", 5s));
    }

    // The partner quits: its post daemon closes the connection.
    EXPECT_EQ(peer.Quit(10s), 0);
    EXPECT_TRUE(WaitUntil([&] { return LyrIsValidTcpNode(id) == 0; }, 5s));
    // The two lookups differ once the node is gone: the last address stays readable under the id,
    // while the current one reads as 0.
    EXPECT_EQ(LyrNodeLastIpGet(id), Loopback());
    EXPECT_EQ(LyrNodeIpGet(id), 0u);
}

// The same as NodeTest, with this process and its peers in a link mode.
class NodeE2EModes : public ::testing::TestWithParam<LinkMode> {
protected:
    // A fatal failure here skips the test body, but googletest still runs TearDown, so the link
    // mode is undone in that case too.
    void SetUp() override {
        ASSERT_TRUE(ApplyLinkMode(GetParam()));
        ASSERT_EQ(LyrInit(0, 0, "", 16, 1024), 1);
        ASSERT_TRUE(Collector::Start());
    }
    // The platform stops before TLS is switched off. Switching off must return 1 in plain mode as
    // well, and it keeps one parameter's link mode from leaking into the next test.
    void TearDown() override {
        LyrQuit();
        EXPECT_EQ(LyrNodeTlsOff(), 1);
    }
};

// Both links use heartbeat interval 0, so no echo check can delete the killed peer. Its deletion
// has to come from a failed receive or send on the socket.
TEST_P(NodeE2EModes, PeerKilledWhileMessagesFlowIsDeletedOnceAndOthersGoOn) {
    PeerProcess doomed, other;
    ASSERT_TRUE(doomed.Start(PeerLinkArgs(GetParam())));
    ASSERT_TRUE(other.Start(PeerLinkArgs(GetParam())));
    LyrU32 lost = LyrConnectTcpNode(Loopback(), doomed.port(), 0, 3, 5000, nullptr);
    LyrU32 kept = LyrConnectTcpNode(Loopback(), other.port(), 0, 3, 5000, nullptr);
    ASSERT_NE(lost, 0u);
    ASSERT_NE(kept, 0u);
    EXPECT_EQ(LyrNodeDiscCBRegQ(lost, Collector::kApp, 1), 0);
    EXPECT_EQ(LyrNodeDiscCBRegQ(lost, Collector::kApp, 2), 0);
    // Instance 3 is registered on the surviving node as a control: it must not hear of a
    // disconnect.
    EXPECT_EQ(LyrNodeDiscCBReg(kept, Collector::kApp, 3), 0);

    auto fromLost = [&](const Seen& s) { return s.event == kEventEcho && s.srcnode == lost; };
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        std::string body(64, 'f');
        // At most 1000 echoes outstanding, so that the collector's mailbox
        // always has room for the disconnect notifications.
        for (size_t posted = 1; !stop.load(); ++posted) {
            // A post fails once the node is gone, which ends the flood even before `stop` is set.
            if (LyrPost(LYR_MAKE_ID(kEchoApp, 3), kEventPost, body.data(), 64, lost, LYR_MAKE_ID(Collector::kApp, 4), 0,
                        2000) != 0)
                break;
            // Up to 1000 posts this passes at once; at posted = 1300 it waits until 300 echoes
            // have been counted. After the kill no more echoes come, so `stop` is part of the
            // condition and spares the join the full ten seconds.
            if (posted % 100 == 0)
                WaitUntil([&] { return stop.load() || Collector::Count(fromLost) + 1000 >= posted; }, 10s);
        }
    });
    // Echoes must already be arriving before the kill, so that the peer dies with traffic in both
    // directions.
    ASSERT_TRUE(Collector::WaitCount(fromLost, 200, 20s));
    doomed.Kill();
    EXPECT_TRUE(WaitUntil([&] { return LyrIsValidTcpNode(lost) == 0; }, 10s));
    // Builds a predicate for the disconnect notice of the lost node at one collector instance. The
    // content is the node id as four bytes in host order. With any other size `node` stays 0,
    // which cannot match because `lost` was asserted to be nonzero.
    auto told = [&](uint16_t inst) {
        return [inst, lost](const Seen& s) {
            LyrU32 node = 0;
            if (s.content.size() == 4) std::memcpy(&node, s.content.data(), 4);
            return s.event == LYR_DISCONNECT && s.inst == inst && node == lost;
        };
    };
    EXPECT_TRUE(Collector::WaitCount(told(1), 1, 5s));
    EXPECT_TRUE(Collector::WaitCount(told(2), 1, 5s));
    stop = true;
    flood.join();

    // The other node still carries messages both ways.
    std::string hello = "still here";
    ASSERT_EQ(LyrPost(LYR_MAKE_ID(kEchoApp, 1), kEventPost, hello.data(), static_cast<uint16_t>(hello.size()), kept,
                      LYR_MAKE_ID(Collector::kApp, 3), 0, 2000),
              0);
    ASSERT_TRUE(Collector::WaitCount([&](const Seen& s) { return s.srcnode == kept && s.content == hello; }, 1, 10s));
    EXPECT_EQ(LyrIsValidTcpNode(kept), 1u);

    // Counted again after the round trip over the other node, which leaves time for a second
    // notice to turn up. Waiting for one notice alone would not detect a duplicate.
    EXPECT_EQ(Collector::Count(told(1)), 1u);
    EXPECT_EQ(Collector::Count(told(2)), 1u);
    EXPECT_EQ(Collector::Count([](const Seen& s) { return s.event == LYR_DISCONNECT && s.inst == 3; }), 0u);
    CNodePool& pool = NodePool();
    // The counters follow the notifications.
    EXPECT_TRUE(WaitUntil([&] { return pool.discTimes.load() == 1; }, 5s));
    // The flood writes while the reader waits on the same socket, so either side may notice the
    // death first. Which counter moves is open; only the sum is fixed.
    EXPECT_EQ(pool.discByRecvFail.load() + pool.discBySendFail.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Links, NodeE2EModes,
                         ::testing::Values(LinkMode::kPlain, LinkMode::kCertificate, LinkMode::kPsk),
                         [](const auto& info) { return LinkModeName(info.param); });

// With interval 2 and count 3, echoes are due at checks 2, 4 and 6, and the deletion at check 8,
// where a fourth echo would fall. Nothing is ever written back on the raw socket, so the silence
// is complete.
TEST_F(NodeE2E, SilentPartnerIsEchoedThenDeletedByTheHeartbeatCheck) {
    uint16_t port = 0;
    int lfd = RawListen(&port);
    ASSERT_GE(lfd, 0);
    // Taken before the connect, so the measured times include it and cannot come out shorter than
    // the time since registration.
    auto t0 = Clock::now();
    LyrU32 id = LyrConnectTcpNode(Loopback(), port, 2, 3, 2000, nullptr);
    ASSERT_NE(id, 0u);
    // Accepting after the connect has returned works on one thread, because the kernel completes
    // the connection from the listen backlog.
    int peer = RawAccept(lfd, 2s);
    ASSERT_GE(peer, 0);
    auto since = [&] { return std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count(); };
    // Checks run on whole ticks of the node manager: the k-th check after
    // registration comes at least k - 1 seconds later.
    for (int k = 1; k <= 3; ++k) {
        std::string h = RawRecv(peer, LYR_WIRE_HEADER_LEN, 10s);
        ASSERT_EQ(h.size(), size_t{LYR_WIRE_HEADER_LEN}) << "echo " << k;
        long at = since();
        // Check 2k comes at least 2k - 1 seconds after registration: 1, 3 and 5 seconds for the
        // three echoes, less 100 ms of tolerance. The upper limit leaves four seconds for a slow
        // machine.
        EXPECT_GE(at, (2 * k - 1) * 1000 - 100) << "echo " << k;
        EXPECT_LE(at, 2 * k * 1000 + 4000) << "echo " << k;
        // 0x7A is 122, the node manager's application. The echo carries the same id as source and
        // destination, since it runs from one node manager to the other.
        EXPECT_EQ(DecodeField32(h, 8), 0x007A0001u);
        EXPECT_EQ(DecodeField32(h, 12), 0x007A0001u);
        EXPECT_EQ(DecodeField16(h, 16), MSGT_POST);
        EXPECT_EQ(DecodeField16(h, 18), LYR_NETBRAECHO);
        EXPECT_EQ(DecodeField16(h, 20), 0);
        EXPECT_EQ(DecodeField32(h, 0), 0u) << "the platform sends as node 0";
    }
    EXPECT_TRUE(RawSeesClose(peer, 10s));
    long deleted = since();
    // Check 8 comes at least seven seconds after registration. An earlier close would mean that an
    // echo had not been given its full interval.
    EXPECT_GE(deleted, 7000 - 100);
    EXPECT_LE(deleted, 14000);
    // The socket is shut down before the record is freed.
    EXPECT_TRUE(WaitUntil([&] { return LyrIsValidTcpNode(id) == 0; }, 2s));
    EXPECT_EQ(NodePool().discByConnEcho.load(), 1);
    close(peer);
    close(lfd);
}

// Here the process is the server and the peer is a bare socket, so the test decides where the
// stream is cut. Framing must follow from the announced lengths alone, not from how the bytes
// arrive.
TEST_F(NodeE2E, HandWrittenStreamIsFramedWhateverItsCuts) {
    ScreenCapture screen;
    int lfd = LyrCreateTcpNode(0, 0, 1);
    ASSERT_GE(lfd, 0);
    EXPECT_EQ(LyrCreateTcpNode(0, 0, 1), -1) << "one node server per process";
    CNodePool& pool = NodePool();
    int fd = RawConnect(pool.listenPort);
    ASSERT_GE(fd, 0);
    LyrU32 id = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            // An accepted node gets its id inside the platform, so the test has to look for it.
            // This is the only connection, hence the first valid id is the right one. Ids start at
            // 1, so the assignment also serves as the true result.
            for (LyrU32 i = 1; i <= pool.maxNodeNum; ++i)
                if (LyrIsValidTcpNode(i)) return (id = i) != 0;
            return false;
        },
        5s));
    EXPECT_EQ(pool.nodes[id - 1].discTime, 10);
    EXPECT_EQ(pool.nodes[id - 1].discHBs, 3);
    EXPECT_TRUE(screen.WaitFor("accepted on port " + std::to_string(pool.listenPort), 5s));

    // Header in three pieces, content in two, each piece its own segment.
    std::string first = WireFrame(LYR_MAKE_ID(Collector::kApp, 1), 400, "0123456789", MSGT_POST, 0x1234);
    // The header has 39 bytes and the content 10, so the pieces are 10, 15 and 14 bytes, then 5
    // and 5.
    size_t cuts[] = {0, 10, 25, 39, 44, first.size()};
    for (int i = 0; i + 1 < 6; ++i) {
        ASSERT_TRUE(RawSendAll(fd, first.substr(cuts[i], cuts[i + 1] - cuts[i])));
        // Gives the reader time to take each piece by itself; without the pause TCP could deliver
        // several pieces in one read.
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(Collector::WaitCount(Event(400), 1, 5s));

    // The largest content, an oversize header whose body looks like
    // headers, messages for missing applications, then a good one.
    std::string junk;
    while (junk.size() < LYR_MAX_MSG_LEN + 1 + 2) junk += WireFrame(LYR_MAKE_ID(Collector::kApp, 3), 403, "");
    // Cut to exactly what the bad header announces: 32769 bytes of content and 2 of alias, 32771
    // in all. The next frame must start right behind it. A receiver that resumed too early would
    // find the headers inside and deliver event 403.
    junk.resize(LYR_MAX_MSG_LEN + 1 + 2);
    std::string bad = WireFrame(LYR_MAKE_ID(Collector::kApp, 3), 402, "", MSGT_POST, 0, LYR_MAX_MSG_LEN + 1, "zz");
    // Only the header is kept; the junk takes the place of its alias and content.
    bad.resize(LYR_WIRE_HEADER_LEN);
    std::string stream = WireFrame(LYR_MAKE_ID(Collector::kApp, 2), 401, std::string(LYR_MAX_MSG_LEN, 'x')) + bad +
                         junk + WireFrame(LYR_MAKE_ID(600, 1), 405, "") + WireFrame(LYR_MAKE_ID(77, 1), 405, "") +
                         WireFrame(LYR_MAKE_ID(Collector::kApp, 4), 404, "ok");
    // Sent as one block, so frame borders fall anywhere within the reader's buffers.
    ASSERT_TRUE(RawSendAll(fd, stream));
    ASSERT_TRUE(Collector::WaitCount(Event(404), 1, 10s));

    auto seen = Collector::Snapshot();
    ASSERT_EQ(seen.size(), 3u) << "nothing of the skipped body was delivered";
    EXPECT_EQ(seen[0].content, "0123456789");
    EXPECT_EQ(seen[0].srcnode, id);
    EXPECT_EQ(seen[0].srcid, 0x1234u);
    EXPECT_EQ(seen[1].event, 401);
    EXPECT_EQ(seen[1].content.size(), size_t{LYR_MAX_MSG_LEN});
    EXPECT_EQ(seen[2].content, "ok");
    // Counts 400, 401, the two messages for missing applications and 404. The oversize message is
    // not counted, although its header was read.
    EXPECT_EQ(pool.nodes[id - 1].msgRecv.load(), 5u);
    EXPECT_TRUE(screen.WaitFor("encountered length error, message from node" + std::to_string(id) +
                                   " (127.0.0.1), length=32769, alias length=2.",
                               5s));
    EXPECT_TRUE(screen.WaitFor("recv msg to unexist app600", 5s));
    EXPECT_TRUE(screen.WaitFor("recv msg to unexist app77", 5s));

    LyrNodeShow();
    EXPECT_TRUE(screen.WaitFor("Total node num listed is 1\n", 5s));
    EXPECT_NE(screen.Text().find("node=" + std::to_string(id) + ",sock="), std::string::npos);
    EXPECT_NE(screen.Text().find("\tmsgSend=0,msgRecv=5,discCBNum=0,discTime=10,discHBs=3\n"), std::string::npos);

    // The peer goes away in the middle of a content.
    ASSERT_TRUE(RawSendAll(fd, WireFrame(LYR_MAKE_ID(Collector::kApp, 1), 406, "abcdef").substr(0, 42)));
    // The part sent is the whole header and 3 of the 6 content bytes. The pause lets the reader
    // get into the content before the close.
    std::this_thread::sleep_for(20ms);
    close(fd);
    EXPECT_TRUE(WaitUntil([&] { return LyrIsValidTcpNode(id) == 0; }, 5s));
    // This wording belongs to a failure within the content; a link lost within the header is
    // reported with a different text.
    EXPECT_TRUE(screen.WaitFor("recv msg failed, will be deleted", 5s));
    EXPECT_TRUE(screen.WaitFor("[lyr]: node(" + std::to_string(id) + ") discon.reason is 3.\n", 5s));
    EXPECT_EQ(pool.discByRecvFail.load(), 1);
    // A message whose content never completed must not reach the application.
    EXPECT_EQ(Collector::Count(Event(406)), 0u);
}

// The test plays the partner by hand on a raw socket, so it controls when a reply is sent, how
// long it is, and whether any call is waiting for it.
TEST_F(NodeE2E, CallRepliesAlwaysSetTheLengthAndOnlyAnswerAWaitingSend) {
    RawNodePeer raw;
    ASSERT_TRUE(raw.ok());
    LyrU32 id = raw.id;
    int peer = raw.fd;

    // Answers one sync send. It must run on a second thread, because the caller blocks in LyrSend
    // until the reply arrives. A fatal check inside only leaves this lambda; the send then runs
    // into its time-out and fails as well.
    auto answer = [&](const std::string& reply) {
        std::string h = RawRecv(peer, LYR_WIRE_HEADER_LEN, 5s);
        ASSERT_EQ(h.size(), size_t{LYR_WIRE_HEADER_LEN});
        EXPECT_EQ(DecodeField16(h, 16), MSGT_CALL_SEND);
        EXPECT_EQ(DecodeField16(h, 18), kEventSync);
        EXPECT_EQ(RawRecv(peer, DecodeField16(h, 20), 5s), "q");
        // The source id of the request, at offset 12, becomes the destination of the reply.
        ASSERT_TRUE(RawSendAll(peer, WireFrame(DecodeField32(h, 12), SYNC_REPLY_EVENT, reply, MSGT_CALL_REPLY)));
    };
    for (const std::string& reply : {std::string("first reply"), std::string()}) {
        SCOPED_TRACE(reply);
        std::thread side([&] { answer(reply); });
        char ack[32] = {};
        // Starts at a value no reply here can have, so a call that left the length untouched for
        // the empty reply would be noticed.
        uint16_t acklen = 0xffff;
        EXPECT_EQ(LyrSend(LYR_MAKE_ID(kEchoApp, 1), kEventSync, "q", 1, id, 0, 0, ack, sizeof(ack), &acklen, 5000), 0);
        side.join();
        EXPECT_EQ(acklen, reply.size()) << "an empty reply leaves no earlier length behind";
        EXPECT_EQ(std::string(ack, acklen), reply);
    }

    {
        ScreenCapture screen;
        LyrSendTrcOn();
        LyrRcvTrcOn();
        ASSERT_EQ(LyrPost(LYR_MAKE_ID(kEchoApp, 1), 420, "t", 1, id, 0, 0, 2000), 0);
        // Read only to take the frame off the socket; otherwise the later read of two headers
        // would start with this one.
        std::string h = RawRecv(peer, LYR_WIRE_HEADER_LEN + 1, 5s);
        ASSERT_TRUE(RawSendAll(peer, WireFrame(LYR_MAKE_ID(Collector::kApp, 1), 421, "")));
        std::string n = std::to_string(id);
        EXPECT_TRUE(screen.WaitFor("Lyr : Start Send a massage to node " + n + "\r\n", 5s));
        EXPECT_TRUE(screen.WaitFor("Lyr : End Send a massage to node " + n + "\r\n", 5s));
        EXPECT_TRUE(screen.WaitFor("\nLyr: message send to node " + n + "\n", 5s));
        EXPECT_TRUE(screen.WaitFor("\nLyr: message received from node " + n + "\n", 5s));
        LyrSendTrcOff();
        LyrRcvTrcOff();
    }

    // An ordinary message with the quit event is sent like any other and
    // does not stop the traffic behind it.
    ASSERT_EQ(LyrPost(LYR_MAKE_ID(kEchoApp, 1), LYR_QUIT, nullptr, 0, id, 0, 0, 2000), 0);
    ASSERT_EQ(LyrPost(LYR_MAKE_ID(kEchoApp, 1), 422, nullptr, 0, id, 0, 0, 2000), 0);
    // Both messages have no content, so two bare headers are the whole of the traffic.
    std::string two = RawRecv(peer, 2 * LYR_WIRE_HEADER_LEN, 5s);
    ASSERT_EQ(two.size(), size_t{2 * LYR_WIRE_HEADER_LEN});
    EXPECT_EQ(DecodeField16(two, 18), LYR_QUIT);
    EXPECT_EQ(DecodeField16(two.substr(LYR_WIRE_HEADER_LEN), 18), 422);

    // A reply nobody waits for does not answer the next send.
    ASSERT_TRUE(RawSendAll(peer, WireFrame(0, SYNC_REPLY_EVENT, "stray", MSGT_CALL_REPLY)));
    // The four are the two replies, message 421 and the stray. Waiting for the count makes sure
    // the stray has been handled before the next send starts; otherwise the test could pass or
    // fail by timing.
    ASSERT_TRUE(WaitUntil([&] { return NodePool().nodes[id - 1].msgRecv.load() == 4u; }, 5s));
    char ack[32];
    uint16_t acklen = 0;
    // The peer stays silent, so the call has to run out its 300 ms. Had the stray been kept, it
    // would return 0 with that text.
    EXPECT_EQ(LyrSend(LYR_MAKE_ID(kEchoApp, 1), kEventSync, "q", 1, id, 0, 0, ack, sizeof(ack), &acklen, 300), 3);
    // The unclaimed reply is not handed to the application as an ordinary message either.
    EXPECT_EQ(Collector::Count([](const Seen& s) { return s.type == MSGT_CALL_REPLY; }), 0u);
}

TEST_F(NodeE2E, FailedConnectsLeaveNoNodeAndBadIdsAreRefused) {
    uint16_t port = 0;
    int lfd = RawListen(&port);
    close(lfd);  // nobody listens there any more
    ScreenCapture screen;
    EXPECT_EQ(LyrConnectTcpNode(Loopback(), port, 0, 3, 2000, nullptr), 0u);
    EXPECT_TRUE(screen.WaitFor("Lyr: LyrConnectTcpNode() Socket Error", 5s));
    for (LyrU32 i = 1; i <= NodePool().maxNodeNum; ++i) EXPECT_EQ(LyrIsValidTcpNode(i), 0u);

    // The counter is compared with its value just before the post, so earlier failures do not
    // matter.
    uint32_t failedBefore = PlatformGlobal().dwGloFailPostNode.load();
    EXPECT_EQ(LyrPost(LYR_MAKE_ID(kEchoApp, 1), kEventPost, "x", 1, 3, 0, 0, 2000), 1) << "no node 3";
    EXPECT_EQ(PlatformGlobal().dwGloFailPostNode.load(), failedBefore + 1);
    EXPECT_EQ(LyrDisconnectTcpNode(0), 0);
    // 17 lies one past the end of a table of 16 nodes, as 0 lies just before its first id.
    EXPECT_EQ(LyrDisconnectTcpNode(17), 0);
    EXPECT_EQ(LyrEnableBroadcastAck(), 0);
    EXPECT_EQ(LyrIsNodeCheckEnable(0), 0u);
    EXPECT_TRUE(screen.WaitFor("Lyr: Node ID 0 invalid.\n", 5s));
    // Registering for a node that does not exist returns an error and still sends the disconnect
    // notice at once, so an instance that registers too late is told all the same.
    EXPECT_EQ(LyrNodeDiscCBReg(3, Collector::kApp, 2), 7);
    EXPECT_TRUE(Collector::WaitCount([](const Seen& s) { return s.event == LYR_DISCONNECT && s.inst == 2; }, 1, 5s));
    // Distinct values in each field show whether a failed lookup wrote to the caller's structure;
    // it must leave them as they were.
    NodeAddr untouched{1, 2, 3, 4};
    EXPECT_EQ(LyrGetNodeAddr(3, &untouched), 0);
    LyrU32 localIp = untouched.localIp;
    EXPECT_EQ(localIp, 1u);
    EXPECT_EQ(LyrGetNodeAddr(3, nullptr), 0);
}

// Runs the same server session twice in one process. The second succeeds only if quitting released
// the listening socket, the node sockets and the node table.
TEST_F(NodeE2E, QuitClosesEveryNodeAndARestartBeginsWithAnEmptyTable) {
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // The first round uses the platform that is already running; the second has to start it
        // again after the quit.
        if (run == 1) {
            ASSERT_EQ(LyrInit(0, 0, "", 16, 1024), 1);
            ASSERT_TRUE(Collector::Start());
        }
        ASSERT_GE(LyrCreateTcpNode(0, 0, 1), 0) << "the server socket went with the last run";
        CNodePool& pool = NodePool();
        int fd = RawConnect(pool.listenPort);
        ASSERT_GE(fd, 0);
        LyrU32 id = 0;
        ASSERT_TRUE(WaitUntil(
            [&] {
                for (LyrU32 i = 1; i <= pool.maxNodeNum; ++i)
                    if (LyrIsValidTcpNode(i)) return (id = i) != 0;
                return false;
            },
            5s));
        ASSERT_TRUE(RawSendAll(fd, WireFrame(LYR_MAKE_ID(Collector::kApp, 1), 400, "x")));
        ASSERT_TRUE(Collector::WaitCount(Event(400), 1, 5s));
        LyrQuit();
        // Seen from the peer's end: the platform must close its side although the peer never hung
        // up.
        EXPECT_TRUE(RawSeesClose(fd, 5s)) << "quit closes the node sockets";
        close(fd);
    }
    ASSERT_EQ(LyrInit(0, 0, "", 16, 1024), 1);  // for TearDown
    for (LyrU32 i = 1; i <= NodePool().maxNodeNum; ++i) EXPECT_EQ(LyrIsValidTcpNode(i), 0u) << i;
}

// Records queued for a node that is deleted, and whose id goes to a new
// peer, are dropped: the new peer never gets the old peer's messages.
TEST(NodeQueue, RecordsForADeletedNodeNeverReachTheNextPeerOfItsId) {
    ScopedTempDir dir;
    // A table of two nodes forces the reuse: A holds id 1, B gets id 2, and after B is deleted 2
    // is the only id C can get.
    ASSERT_EQ(LyrInit(0, 0, "", 2, 1024), 1);
    uint16_t portA = 0, portB = 0, portC = 0;
    int la = RawListen(&portA), lb = RawListen(&portB), lc = RawListen(&portC);
    LyrU32 a = LyrConnectTcpNode(Loopback(), portA, 0, 3, 2000, nullptr);
    int pa = RawAccept(la, 2s);
    ASSERT_NE(a, 0u);
    ASSERT_GE(pa, 0);

    // A never reads: what its socket cannot take waits in its own queue
    // (fewer records than fill it, so that no post waits for room).
    constexpr int kStuck = 200;
    // 200 records of 39 + 32768 bytes come to 6,561,400 bytes. Should the queue ever be made
    // smaller than that, the build stops here instead of the test stalling in a post.
    static_assert(kStuck * (LYR_WIRE_HEADER_LEN + LYR_MAX_MSG_LEN) < LYR_NODE_SEND_QUEUE_BYTES);
    std::string big(LYR_MAX_MSG_LEN, 'a');
    int accepted = 0;
    while (accepted < kStuck && LyrPost(LYR_MAKE_ID(kEchoApp, 1), 430, big.data(), LYR_MAX_MSG_LEN, a, 0, 0, 2000) == 0)
        ++accepted;
    ASSERT_GT(accepted, 100);

    LyrU32 b = LyrConnectTcpNode(Loopback(), portB, 0, 3, 2000, nullptr);
    int pb = RawAccept(lb, 2s);
    ASSERT_EQ(b, 2u);
    // Baseline for the final sum: B's three records must each be found either at B or in this
    // counter.
    uint32_t failedBefore = PlatformGlobal().dwGloFailDispNode.load();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(LyrPost(LYR_MAKE_ID(kEchoApp, 1), 431, "old peer", 8, b, 0, 0, 2000), 0);
    ASSERT_EQ(LyrDisconnectTcpNode(b), 1);
    LyrU32 c = LyrConnectTcpNode(Loopback(), portC, 0, 3, 2000, nullptr);
    int pc = RawAccept(lc, 2s);
    ASSERT_EQ(c, b) << "the freed id is the only one left";

    // Let A drain; then the records for B come up, and a marker for C.
    size_t want = static_cast<size_t>(accepted) * (LYR_WIRE_HEADER_LEN + LYR_MAX_MSG_LEN);
    // Reading all of A's frames proves that its backlog was only delayed, neither lost nor cut.
    EXPECT_EQ(RawRecv(pa, want, 30s).size(), want);
    ASSERT_EQ(LyrPost(LYR_MAKE_ID(kEchoApp, 1), 432, nullptr, 0, c, 0, 0, 2000), 0);
    std::string h = RawRecv(pc, LYR_WIRE_HEADER_LEN, 5s);
    ASSERT_EQ(h.size(), size_t{LYR_WIRE_HEADER_LEN});
    EXPECT_EQ(DecodeField16(h, 18), 432) << "the first frame C gets is its own";
    // A stuck node holds up no other: each of B's records either reached B
    // before the disconnect or failed as a record of a node no longer there.
    const size_t atB = RawRecv(pb, 3 * (LYR_WIRE_HEADER_LEN + 8), 2s).size() / (LYR_WIRE_HEADER_LEN + 8);
    // The division counts whole frames of 47 bytes, so a partial one does not count as delivered.
    // If one record reached B before the disconnect, the counter must have grown by 2; if none
    // did, by 3.
    EXPECT_EQ(PlatformGlobal().dwGloFailDispNode.load() - failedBefore + atB, 3u);
    for (int fd : {pa, pb, pc, la, lb, lc}) close(fd);
    LyrQuit();
}

}  // namespace
}  // namespace lyr::test
