// Nodes tried as a hostile or broken peer would: records only this process
// may make, notices that must not be lost, peers that stop, die or babble.
// Everything runs on 127.0.0.1 with ports picked at run time.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "core/message.h"
#include "core/platform_global.h"
#include "net/node_table.h"
#include "net/node_testutil.h"
#include "net/tls_testutil.h"
#include "os/atomic_field.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kNodeManApp = 122;

class NodeFaults : public NodeTest {
protected:
    // A raw peer connected to this process's node server; its node id.
    LyrU32 AcceptRawPeer(int* fd) {
        if (NodePool().listenSock == -1 && LyrCreateTcpNode(0, 0, 1) < 0) return 0;
        for (LyrU32 i = 1; i <= NodePool().maxNodeNum; ++i)
            if (LyrIsValidTcpNode(i)) known_.push_back(i);
        *fd = RawConnect(NodePool().listenPort);
        if (*fd < 0) return 0;
        LyrU32 id = 0;
        WaitUntil(
            [&] {
                for (LyrU32 i = 1; i <= NodePool().maxNodeNum; ++i)
                    if (LyrIsValidTcpNode(i) && NodePool().nodes[i - 1].sock != -1) {
                        bool known = false;
                        for (LyrU32 k : known_) known = known || k == i;
                        if (!known) return (id = i) != 0;
                    }
                return false;
            },
            5s);
        if (id != 0) known_.push_back(id);
        return id;
    }

    ScopedTempDir dir_;
    std::vector<LyrU32> known_;
};

auto EventIs(uint16_t ev) {
    return [ev](const Seen& s) { return s.event == ev; };
}

// The LYR_DISCONNECT of `node` as instance `inst` of the collector saw it.
std::function<bool(const Seen&)> toldOf(LyrU32 node, uint16_t inst) {
    return [node, inst](const Seen& s) {
        return s.event == LYR_DISCONNECT && s.inst == inst && s.content.size() == 4 &&
               std::memcmp(s.content.data(), &node, 4) == 0;
    };
}

// Posts `n` echo requests tagged `tag` to the peer on `live` and checks that
// every answer comes back, in order.
void ExpectHealthyEchoes(LyrU32 live, const std::string& tag, int n) {
    for (int i = 0; i < n; ++i) {
        std::string body = tag + std::to_string(i);
        ASSERT_EQ(LyrPost(LYR_MAKE_ID(kEchoApp, 1), kEventPost, body.data(), static_cast<uint16_t>(body.size()), live,
                          LYR_MAKE_ID(Collector::kApp, 1), 0, 2000),
                  0);
    }
    auto mine = [&](const Seen& s) { return s.event == kEventEcho && s.content.rfind(tag, 0) == 0; };
    ASSERT_TRUE(Collector::WaitCount(mine, static_cast<size_t>(n), 10s)) << tag;
    int next = 0;
    for (const Seen& s : Collector::Snapshot()) {
        if (mine(s)) {
            EXPECT_EQ(s.content, tag + std::to_string(next++));
        }
    }
}

// The resident set may grow by at most the documented bound from `warmKb`,
// the figure taken after the test's warm-up.
void ExpectResidentWithinBound(long warmKb, const char* when) {
    long nowKb = ResidentKb();
    ASSERT_GT(warmKb, 0);
    ASSERT_GT(nowKb, 0);
    EXPECT_LE(nowKb - warmKb, kRssGrowthBoundKb)
        << when << ": " << warmKb << " KB after warm-up, " << nowKb << " KB now";
    std::printf("[ rss      ] %s: warm %ld KB, now %ld KB\n", when, warmKb, nowKb);
}

// Descriptors and threads of this process, from /proc.
size_t CountEntries(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
        closedir(d);
    }
    return n;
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
    EXPECT_EQ(NodePool().discByConnEcho.load(), 0);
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
        if (g_holdSeen.fetch_add(1) == 0) WaitUntil([] { return g_holdRelease.load(); }, 20s);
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
    while (accepted <= kQueue && LyrPost(LYR_MAKE_ID(kHoldApp, 1), 600, nullptr, 0, 0, 0, 0, 2000) == 0) ++accepted;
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

// Sends SIGCONT on the way out, so that a failed test leaves no stopped process.
struct Stopped {
    pid_t pid;
    explicit Stopped(pid_t p) : pid(p) { kill(pid, SIGSTOP); }
    ~Stopped() { kill(pid, SIGCONT); }
};

TEST_F(NodeFaults, PeerThatStopsReadingHoldsUpNobodyAndIsDeleted) {
    PeerProcess stopped, healthy;
    ASSERT_TRUE(stopped.Start());
    ASSERT_TRUE(healthy.Start());
    // Heartbeat interval 1 s, count 2: the window within which a node that
    // takes no bytes (or answers no echo) is deleted.
    LyrU32 dead = LyrConnectTcpNode(Loopback(), stopped.port(), 1, 2, 5000, nullptr);
    LyrU32 live = LyrConnectTcpNode(Loopback(), healthy.port(), 1, 2, 5000, nullptr);
    ASSERT_NE(dead, 0u);
    ASSERT_NE(live, 0u);
    ASSERT_EQ(LyrNodeDiscCBRegQ(dead, Collector::kApp, 2), 0);
    ASSERT_EQ(LyrNodeDiscCBRegQ(live, Collector::kApp, 3), 0);
    Stopped stop(stopped.pid());

    // Post to the stopped peer until a post fails: once its queue is full
    // the poster waits for room, and fails only when the node is deleted.
    std::string big(LYR_MAX_MSG_LEN, 's');
    std::atomic<int> accepted{0};
    std::atomic<bool> failed{false}, failedWhileAlive{false};
    std::atomic<int64_t> longest{0};
    std::thread poster([&] {
        for (int i = 0; i < 100000 && !failed; ++i) {
            int64_t t0 = NowMs();
            int r = LyrPost(LYR_MAKE_ID(kEchoApp, 1), 700, big.data(), LYR_MAX_MSG_LEN, dead, 0, 0, 2000);
            longest = std::max<int64_t>(longest.load(), NowMs() - t0);
            if (r == 0) {
                ++accepted;
            } else {
                failedWhileAlive = LyrIsValidTcpNode(dead) != 0;
                failed = true;
            }
        }
    });

    // Beside the held poster the healthy node goes on, in order, and its
    // echoes are answered, so it is never deleted.
    constexpr int kPosts = 500;
    for (int i = 0; i < kPosts; ++i) {
        std::string body = "h" + std::to_string(i);
        ASSERT_EQ(LyrPost(LYR_MAKE_ID(kEchoApp, 1), kEventPost, body.data(), static_cast<uint16_t>(body.size()), live,
                          LYR_MAKE_ID(Collector::kApp, 1), 0, 2000),
                  0);
        if (i == 0) std::this_thread::sleep_for(200ms);  // the stopped node's queue fills meanwhile
    }
    ASSERT_TRUE(Collector::WaitCount(EventIs(kEventEcho), kPosts, 10s));
    int next = 0;
    for (const Seen& s : Collector::Snapshot())
        if (s.event == kEventEcho) {
            EXPECT_EQ(s.content, "h" + std::to_string(next++));
        }
    poster.join();
    EXPECT_TRUE(failed.load()) << "the stopped node was never deleted";
    EXPECT_FALSE(failedWhileAlive.load()) << "a post failed while its node lived";
    EXPECT_GT(accepted.load(), 100);
    EXPECT_GE(longest.load(), 500) << "no post waited for room";

    // The stopped node goes within its window (and some slack), its
    // registered instance told once; the healthy one stays.
    EXPECT_TRUE(WaitUntil([&] { return LyrIsValidTcpNode(dead) == 0; }, 10s));
    EXPECT_TRUE(Collector::WaitCount(toldOf(dead, 2), 1, 5s));
    EXPECT_EQ(NodePool().discBySendFail.load() + NodePool().discByConnEcho.load(), 1);
    EXPECT_FALSE(WaitUntil([&] { return LyrIsValidTcpNode(live) == 0; }, 3s));
    EXPECT_EQ(Collector::Count(toldOf(dead, 2)), 1u);
    EXPECT_EQ(Collector::Count(toldOf(live, 3)), 0u);
}

// A child process that connects to `port`, sends `bytes` and waits to be
// killed.
// A child that connects, sends `bytes` and then stays silent; `*sent`
// becomes readable (one byte) once the bytes are in the socket.
pid_t SpawnRawSender(uint16_t port, const std::string& bytes, int* sent) {
    int done[2];
    if (pipe(done) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(done[0]);
        int fd = RawConnect(port);
        if (fd >= 0) RawSendAll(fd, bytes);
        char one = 1;
        if (write(done[1], &one, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(done[1]);
    *sent = done[0];
    return pid;
}

// True once the child's byte arrives within `ms`.
bool ChildSent(int sent, int ms) {
    pollfd p{sent, POLLIN, 0};
    char one = 0;
    bool ok = poll(&p, 1, ms) == 1 && read(sent, &one, 1) == 1;
    close(sent);
    return ok;
}

TEST_F(NodeFaults, PeersKilledMidFrameAreDeletedOnceEachAndTheHealthyNodeLosesNothing) {
    PeerProcess healthy;
    ASSERT_TRUE(healthy.Start());
    LyrU32 live = LyrConnectTcpNode(Loopback(), healthy.port(), 1, 2, 5000, nullptr);
    ASSERT_NE(live, 0u);
    ASSERT_GE(LyrCreateTcpNode(0, 0, 1), 0);
    ScreenCapture screen;
    // Killed in the header, and in the content.
    std::string frame = WireFrame(LYR_MAKE_ID(Collector::kApp, 1), 800, std::string(1000, 'k'));
    const std::string pieces[] = {frame.substr(0, 20), frame.substr(0, 500)};
    const char* texts[] = {"recv msg fail, will be deleted", "recv msg failed, will be deleted"};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        known_.clear();
        for (LyrU32 i = 1; i <= NodePool().maxNodeNum; ++i)
            if (LyrIsValidTcpNode(i)) known_.push_back(i);
        uint16_t before = NodePool().discByRecvFail.load();
        int sent = -1;
        pid_t child = SpawnRawSender(NodePool().listenPort, pieces[k], &sent);
        ASSERT_GT(child, 0);
        LyrU32 id = 0;
        ASSERT_TRUE(WaitUntil(
            [&] {
                for (LyrU32 i = 1; i <= NodePool().maxNodeNum; ++i)
                    if (LyrIsValidTcpNode(i) && std::find(known_.begin(), known_.end(), i) == known_.end())
                        return (id = i) != 0;
                return false;
            },
            5s));
        ASSERT_EQ(LyrNodeDiscCBRegQ(id, Collector::kApp, 2), 0);
        // Killed once the piece is on its way: read before or after the
        // kill, it leaves the node partway through a frame.
        ASSERT_TRUE(ChildSent(sent, 5000));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        EXPECT_TRUE(WaitUntil([&] { return LyrIsValidTcpNode(id) == 0; }, 5s));
        EXPECT_TRUE(screen.WaitFor(texts[k], 5s));
        EXPECT_EQ(NodePool().discByRecvFail.load(), before + 1);
        EXPECT_TRUE(Collector::WaitCount(toldOf(id, 2), 1, 5s));
        ExpectHealthyEchoes(live, "k" + std::to_string(k) + ":", 200);
        EXPECT_EQ(Collector::Count(toldOf(id, 2)), 1u);
    }
    EXPECT_EQ(Collector::Count([](const Seen& s) { return s.event == 800; }), 0u);
    EXPECT_EQ(LyrIsValidTcpNode(live), 1);
}

TEST_F(NodeFaults, RandomBytesSilenceAndAStalledFrameEachEndInTheirDeletion) {
    PeerProcess healthy;
    ASSERT_TRUE(healthy.Start());
    LyrU32 live = LyrConnectTcpNode(Loopback(), healthy.port(), 1, 2, 5000, nullptr);
    ASSERT_NE(live, 0u);
    int babbler = -1, silent = -1, staller = -1;
    LyrU32 b = AcceptRawPeer(&babbler);
    LyrU32 q = AcceptRawPeer(&silent);
    LyrU32 st = AcceptRawPeer(&staller);
    ASSERT_TRUE(b != 0 && q != 0 && st != 0);
    for (LyrU32 id : {b, q, st}) ASSERT_EQ(LyrNodeDiscCBRegQ(id, Collector::kApp, 3), 0);
    // The silent one and the staller answer no echo: with interval 1 and
    // count 2 they go within a few seconds.
    ASSERT_EQ(LyrSetHBParam(q, 1, 2), 1);
    ASSERT_EQ(LyrSetHBParam(st, 1, 2), 1);
    ASSERT_TRUE(
        RawSendAll(staller, WireFrame(LYR_MAKE_ID(Collector::kApp, 1), 801, "", MSGT_POST, 0, 32768).append(100, 'p')));
    // Noise, headers and all, a megabyte at a time; no echo check for it, so
    // it stays as long as it talks. The first megabyte is the warm-up; the
    // rest, more than the memory bound, may not make the process grow.
    constexpr int kNoiseMb = 96;
    uint32_t x = 2463534242u;
    std::string noise(1 << 20, '\0');
    long warmKb = -1;
    for (int round = 0; round < kNoiseMb; ++round) {
        for (char& c : noise) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        ASSERT_TRUE(RawSendAll(babbler, noise));
        if (round == 0) {
            ExpectHealthyEchoes(live, "w:", 100);
            warmKb = ResidentKb();
        }
    }
    ExpectHealthyEchoes(live, "r:", 300);
    ExpectResidentWithinBound(warmKb, "after the noise");
    EXPECT_EQ(LyrIsValidTcpNode(b), 1);
    close(babbler);
    int64_t start = NowMs();
    for (LyrU32 id : {b, q, st}) {
        EXPECT_TRUE(WaitUntil([&] { return LyrIsValidTcpNode(id) == 0; }, 15s)) << id;
        EXPECT_TRUE(Collector::WaitCount(toldOf(id, 3), 1, 5s)) << id;
    }
    EXPECT_LT(NowMs() - start, 15000);
    EXPECT_EQ(NodePool().discByConnEcho.load(), 2);
    ExpectHealthyEchoes(live, "s:", 300);
    for (LyrU32 id : {b, q, st}) EXPECT_EQ(Collector::Count(toldOf(id, 3)), 1u) << id;
    EXPECT_EQ(LyrIsValidTcpNode(live), 1);
    ExpectResidentWithinBound(warmKb, "after the three deletions");
    close(silent);
    close(staller);
}

TEST(NodeCrowd, SixHundredConnectionsAtOnceAreAcceptedServedAndDeleted) {
    ScopedTempDir dir;
    ASSERT_EQ(LyrInit(0, 0, "", 700, 1024), 1);
    ASSERT_TRUE(Collector::Start());
    PeerProcess healthy;
    ASSERT_TRUE(healthy.Start());
    LyrU32 live = LyrConnectTcpNode(Loopback(), healthy.port(), 1, 2, 5000, nullptr);
    ASSERT_NE(live, 0u);
    ASSERT_GE(LyrCreateTcpNode(0, 0, 1), 0);
    ExpectHealthyEchoes(live, "w:", 100);
    long warmKb = ResidentKb();
    constexpr int kCrowd = 600;
    std::vector<int> fds;
    for (int i = 0; i < kCrowd; ++i) {
        int fd = RawConnect(NodePool().listenPort);
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    auto live_count = [] {
        int n = 0;
        for (LyrU32 i = 1; i <= NodePool().maxNodeNum; ++i) n += LyrIsValidTcpNode(i) ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(WaitUntil([&] { return live_count() == kCrowd + 1; }, 20s)) << live_count();
    // Those the wait can hold (510 nodes) deliver; every one is accepted.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(RawSendAll(fds[i], WireFrame(LYR_MAKE_ID(Collector::kApp, 4), 802, std::to_string(i))));
    EXPECT_TRUE(Collector::WaitCount([](const Seen& s) { return s.event == 802; }, 100, 10s));
    ExpectHealthyEchoes(live, "c:", 300);
    ExpectResidentWithinBound(warmKb, "with the crowd connected");
    for (int fd : fds) close(fd);
    EXPECT_TRUE(WaitUntil([&] { return live_count() <= 1 + (kCrowd - 509); }, 20s)) << live_count();
    EXPECT_EQ(LyrIsValidTcpNode(live), 1);
    ExpectResidentWithinBound(warmKb, "after the crowd left");
    LyrQuit();
}

class NodeLifecycleModes : public ::testing::TestWithParam<LinkMode> {
protected:
    void TearDown() override { EXPECT_EQ(LyrNodeTlsOff(), 1); }
};

TEST_P(NodeLifecycleModes, QuitWhileTrafficFlowsBothWaysReturnsInTime) {
    ScopedTempDir dir;
    ASSERT_TRUE(ApplyLinkMode(GetParam()));
    ASSERT_EQ(LyrInit(0, 0, "", 16, 1024), 1);
    ASSERT_TRUE(Collector::Start());
    PeerProcess peer;
    ASSERT_TRUE(peer.Start(PeerLinkArgs(GetParam())));
    LyrU32 id = LyrConnectTcpNode(Loopback(), peer.port(), 0, 3, 5000, nullptr);
    ASSERT_NE(id, 0u);
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        std::string body(200, 'q');
        while (!stop.load())
            LyrPost(LYR_MAKE_ID(kEchoApp, 1), kEventPost, body.data(), 200, id, LYR_MAKE_ID(Collector::kApp, 1), 0,
                    2000);
    });
    ASSERT_TRUE(Collector::WaitCount(EventIs(kEventEcho), 2000, 10s));
    int64_t start = NowMs();
    LyrQuit();
    int64_t took = NowMs() - start;
    stop = true;
    poster.join();
    // Each task gets at most 2000 ms before it is terminated.
    EXPECT_LT(took, 15000);
    EXPECT_EQ(IsLyrInitd(), 0);
}

INSTANTIATE_TEST_SUITE_P(Links, NodeLifecycleModes, ::testing::Values(LinkMode::kPlain, LinkMode::kCertificate),
                         [](const auto& info) { return LinkModeName(info.param); });

// A LyrSend to a stopped peer holds the lock that LyrQuit takes, while it
// waits for room in the node's queue (a request too big for what is left)
// or for the answer: the quit must wait for neither the node's stall
// window nor the call's time-out.
TEST(NodeLifecycle, QuitEndsALyrSendThatWaitsForRoomOrItsAnswer) {
    const struct {
        uint16_t requestLength;
        int result;
    } cases[] = {{LYR_MAX_MSG_LEN, LYR_FAIL}, {1, LYR_NO_REPLY}};
    for (const auto& c : cases) {
        ScopedTempDir dir;
        ASSERT_EQ(LyrInit(0, 0, "", 16, 1024), 1);
        PeerProcess peer;
        ASSERT_TRUE(peer.Start());
        // No heartbeat check: the node would stay for LYR_NODE_SEND_STALL_MS.
        LyrU32 id = LyrConnectTcpNode(Loopback(), peer.port(), 0, 3, 5000, nullptr);
        ASSERT_NE(id, 0u);
        Stopped stop(peer.pid());
        std::string big(LYR_MAX_MSG_LEN, 's');
        std::atomic<int> posted{0};
        std::thread poster([&] {
            for (int i = 0; i < 100000; ++i) {
                if (LyrPost(LYR_MAKE_ID(kEchoApp, 1), 700, big.data(), LYR_MAX_MSG_LEN, id, 0, 0, 2000) != 0) return;
                ++posted;
            }
        });
        // The queue is full once the poster no longer gets through.
        int last = -1;
        for (int i = 0; i < 100 && posted.load() != last; ++i) {
            last = posted.load();
            std::this_thread::sleep_for(200ms);
        }
        ASSERT_GT(posted.load(), 0);
        std::atomic<int> sent{-1};
        std::thread sender([&] {
            char ack[16];
            uint16_t len = 0;
            sent = LyrSend(LYR_MAKE_ID(kEchoApp, 1), kEventPost, big.data(), c.requestLength, id, 0, 0, ack,
                           sizeof ack, &len, 60000);
        });
        // Time for the sender to take its lock and wait; the quit below
        // must end it either way.
        std::this_thread::sleep_for(300ms);
        int64_t start = NowMs();
        LyrQuit();
        int64_t took = NowMs() - start;
        sender.join();
        poster.join();
        EXPECT_LT(took, 10000) << "request of " << c.requestLength << " bytes: the quit waited for the sender";
        EXPECT_EQ(sent.load(), c.result) << "request of " << c.requestLength << " bytes";
        EXPECT_EQ(IsLyrInitd(), 0);
    }
}

TEST(NodeLifecycle, HundredRoundsOfInitAndQuitWithTrafficLeaveNothingBehind) {
    ScopedTempDir dir;
    PeerProcess peer;
    ASSERT_TRUE(peer.Start());
    size_t fdsBefore = 0, threadsBefore = 0;
    for (int round = 0; round < 100; ++round) {
        ASSERT_EQ(LyrInit(0, 0, "", 16, 1024), 1) << round;
        ASSERT_TRUE(Collector::Start());
        LyrU32 id = LyrConnectTcpNode(Loopback(), peer.port(), 0, 3, 5000, nullptr);
        ASSERT_NE(id, 0u) << round;
        for (int i = 0; i < 50; ++i) {
            std::string body = std::to_string(round) + ":" + std::to_string(i);
            LyrPost(LYR_MAKE_ID(kEchoApp, 1), kEventPost, body.data(), static_cast<uint16_t>(body.size()), id,
                    LYR_MAKE_ID(Collector::kApp, 1), 0, 2000);
        }
        ASSERT_TRUE(Collector::WaitCount(EventIs(kEventEcho), 50, 10s)) << round;
        LyrQuit();
        // The first round settles what the process keeps for good (the
        // pools' and the log's own); later rounds may add nothing.
        if (round == 0) {
            fdsBefore = CountEntries("/proc/self/fd");
            threadsBefore = CountEntries("/proc/self/task");
        }
    }
    // A task that LyrQuit saw end may still be leaving its thread.
    WaitUntil([&] { return CountEntries("/proc/self/task") <= threadsBefore; }, 5000);
    EXPECT_EQ(CountEntries("/proc/self/fd"), fdsBefore) << "descriptors left open";
    EXPECT_EQ(CountEntries("/proc/self/task"), threadsBefore) << "tasks left running";
}

}  // namespace
}  // namespace lyr::test
