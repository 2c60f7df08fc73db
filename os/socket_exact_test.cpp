/*
 * Exercises the exact send and receive calls over connected local socket pairs, writing to fds[1]
 * and reading from fds[0]. The cases cover joined pieces, each way a receive can end short, and
 * refused sends.
 */
#include "os/socket_exact.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "testing/test_support.h"

namespace lyr {
namespace {

using lyr::test::NowMs;
using namespace std::chrono_literals;

// The destructor skips ends set to -1, so a test that closes an end itself must store -1 there.
struct StreamPair {
    int fds[2] = {-1, -1};
    StreamPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~StreamPair() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    void Write(const std::string& s) { ASSERT_TRUE(SendExact(fds[1], s.data(), static_cast<uint32_t>(s.size()))); }
};

TEST(RecvExact, PiecesAreJoinedAndWhatFollowsStaysInTheSocket) {
    StreamPair p;
    std::thread writer([&] {
        p.Write("ab");
        // The pause makes it likely that the receive gets "ab" alone and has to wait again.
        std::this_thread::sleep_for(30ms);
        p.Write("cdeXYZ");  // the reply's end and the next reader's bytes
    });
    char buf[5] = {};
    ExactRecv r = RecvExact(p.fds[0], buf, 5, 5000);
    writer.join();
    EXPECT_TRUE(r.Complete(5));
    EXPECT_GT(r.wait, 0);
    EXPECT_EQ(std::string(buf, 5), "abcde");
    char rest[8] = {};
    // MSG_DONTWAIT makes the test fail instead of hang if RecvExact took too much.
    EXPECT_EQ(recv(p.fds[0], rest, sizeof(rest), MSG_DONTWAIT), 3);
    EXPECT_EQ(std::string(rest, 3), "XYZ");
}

TEST(RecvExact, TimeOutCloseAndFailureEndItShort) {
    StreamPair p;
    p.Write("a");
    char buf[4] = {};
    int64_t t0 = NowMs();
    ExactRecv r = RecvExact(p.fds[0], buf, 4, 200);
    int64_t took = NowMs() - t0;
    EXPECT_EQ(r.got, 1u);
    EXPECT_EQ(r.wait, 0) << "the time-out passed";
    EXPECT_GE(took, 199);
    EXPECT_LT(took, 3000);

    p.Write("b");
    // The "b" already sent is still delivered before the end of the stream, hence one byte and
    // then the close.
    shutdown(p.fds[1], SHUT_WR);
    r = RecvExact(p.fds[0], buf, 4, 0);  // no limit: the close ends it
    EXPECT_EQ(r.got, 1u);
    EXPECT_GT(r.wait, 0) << "ended by the close, not by a wait";

    // Gives a descriptor number that is no longer open while the pair itself stays intact.
    int closed = dup(p.fds[0]);
    close(closed);
    r = RecvExact(closed, buf, 4, 100);
    EXPECT_EQ(r.got, 0u);
    EXPECT_LT(r.wait, 0);
    EXPECT_LT(WaitReadable(closed, 100), 0);
}

TEST(SendExact, RefusesNoSocketAndAClosedPeerWithoutASignal) {
    char b = 'x';
    EXPECT_FALSE(SendExact(-1, &b, 1));
    StreamPair p;
    EXPECT_FALSE(SendExact(p.fds[1], nullptr, 1));
    close(p.fds[0]);
    p.fds[0] = -1;
    EXPECT_FALSE(SendExact(p.fds[1], &b, 1)) << "EPIPE, and the process lives on";
}

}  // namespace
}  // namespace lyr
