// node_testutil.h: real peers for the node tests. Everything runs on
// 127.0.0.1 with ports picked at run time; every wait has a deadline. The
// temporary directory, screen capture and WaitUntil come from
// testing/test_support.h.
#ifndef LYR_NET_NODE_TESTUTIL_H
#define LYR_NET_NODE_TESTUTIL_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lyr.h"
#include "net/node_peer_protocol.h"
#include "testing/child_process.h"
#include "testing/test_support.h"

namespace lyr::test {

using Clock = std::chrono::steady_clock;

// The host program node_peer_testhost, started with its standard input and
// output on pipes.
class PeerProcess {
public:
    // Starts it (or the test host `host`) and reads its "PORT <n>" line;
    // false on failure.
    bool Start(const std::vector<std::string>& args = {}, const std::string& host = "node_peer_testhost");
    // The next line of its output without the line feed; empty on time-out.
    std::string ReadLine(milliseconds timeout) { return child_.ReadLine(timeout); }
    uint16_t port() const { return port_; }
    pid_t pid() const { return child_.pid(); }
    void Kill() { child_.Kill(); }
    // Writes `line` and a line feed to its standard input.
    bool Say(const std::string& line);
    // Asks it to quit and waits for its exit code (-1 on time-out, 128 +
    // signal when a signal ended it).
    int Quit(milliseconds timeout);

private:
    ChildProcess child_;
    uint16_t port_ = 0;
};

// A message as a collector instance saw it.
struct Seen {
    uint16_t inst;
    uint16_t type;
    uint16_t event;
    uint32_t srcnode;
    uint32_t srcid;
    std::string content;
};

// Application 9 of the test process: its four instances record every
// message they get.
class Collector {
public:
    static constexpr uint16_t kApp = 9;
    // Starts the application with an empty record.
    static bool Start();
    static std::vector<Seen> Snapshot();
    static size_t Count(const std::function<bool(const Seen&)>& pred);
    static bool WaitCount(const std::function<bool(const Seen&)>& pred, size_t n, milliseconds timeout);
    static void Record(const Seen& s);

private:
    static std::mutex mu_;
    static std::condition_variable cv_;
    static std::vector<Seen> seen_;
};

// A test with the platform up (16 nodes) and the Collector taking the
// peers' answers; the platform quits after each test.
class NodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(LyrInit(0, 0, "", 16, 1024), 1);
        ASSERT_TRUE(Collector::Start());
    }
    void TearDown() override { LyrQuit(); }
};

// Plain sockets for a peer that speaks the wire by hand.
int RawListen(uint16_t* outPort);
int RawAccept(int listenFd, milliseconds timeout);
int RawConnect(uint16_t port);
bool RawSendAll(int fd, const std::string& bytes);

// A node whose far end is a plain socket the test speaks for: listens on a
// free port, connects a node to it (no heartbeat, `timeout` for the connect
// and the accept) and accepts. ok() when every step worked; both sockets
// close with it.
struct RawNodePeer {
    explicit RawNodePeer(milliseconds timeout = std::chrono::seconds(2));
    ~RawNodePeer();
    RawNodePeer(const RawNodePeer&) = delete;
    RawNodePeer& operator=(const RawNodePeer&) = delete;
    bool ok() const { return id != 0 && fd >= 0; }

    int listenFd = -1;
    int fd = -1;
    LyrU32 id = 0;
};

// Exactly `n` bytes, or what arrived before the end of the stream or the
// deadline.
std::string RawRecv(int fd, size_t n, milliseconds timeout);
// True when the peer closed the stream (read returns 0) before the deadline.
bool RawSeesClose(int fd, milliseconds timeout);

// The wire bytes of one frame.
std::string WireFrame(uint32_t dstid, uint16_t event, const std::string& content, uint16_t type = MSGT_POST,
                      uint32_t srcid = 0, int announcedLength = -1, const std::string& alias = "");

uint32_t Loopback();

// The resident set of this process (VmRSS of /proc/self/status) in KB; -1
// when it cannot be read.
long ResidentKb();

// What a fault test lets the resident set grow between its warm-up and its
// end. Sanitizer allocators keep freed memory (ASan's quarantine alone holds
// up to 256 MB), so sanitized builds get room for that.
#ifdef LYR_SANITIZED_BUILD
constexpr long kRssGrowthBoundKb = 320 * 1024;
#else
constexpr long kRssGrowthBoundKb = 64 * 1024;
#endif

}  // namespace lyr::test

#endif  // LYR_NET_NODE_TESTUTIL_H
