#include "os/poll_set.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace lyr {
namespace {

struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair() {
        for (int f : fd)
            if (f != -1) close(f);
    }
    void Put() { ASSERT_EQ(write(fd[1], "x", 1), 1); }
    void Drain() {
        char c;
        ASSERT_EQ(read(fd[0], &c, 1), 1);
    }
};

int64_t ThreadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Data already there, coming while the set still looks without sleeping,
// and coming after it went to sleep: each wait reports exactly the socket
// that got it, with the numbers it was added with.
TEST(PollSetTest, SpinningWaitReportsOnlyTheReadySocket) {
    struct Case {
        const char* name;
        int delayMs;  // -1: written before the wait
        uint32_t spinUs;
    } cases[] = {{"before", -1, 1000}, {"while looking", 5, 1000000}, {"after looking", 50, 1000}};
    Pair quiet, busy;
    PollSet set;
    for (const Case& c : cases) {
        set.Clear();
        ASSERT_TRUE(set.Add(quiet.fd[0], 4, 40));
        ASSERT_TRUE(set.Add(busy.fd[0], 5, 50));
        // A quick wait first, so that the one under test looks before it sleeps.
        busy.Put();
        ASSERT_EQ(set.Wait(c.spinUs), 1) << c.name;
        busy.Drain();

        std::thread writer;
        if (c.delayMs < 0) {
            busy.Put();
        } else {
            writer = std::thread([&busy, &c] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
                busy.Put();
            });
        }
        int rc = set.Wait(c.spinUs);
        if (writer.joinable()) writer.join();
        EXPECT_EQ(rc, 1) << c.name;
        EXPECT_FALSE(set.Ready(0)) << c.name;
        EXPECT_TRUE(set.Ready(1)) << c.name;
        EXPECT_EQ(set.Node(1), 5u);
        EXPECT_EQ(set.Generation(1), 50u);
        busy.Drain();
    }
}

// A set whose previous wait was longer than its window (here: the first
// wait, and the one after it) sleeps at once and burns no processor time.
TEST(PollSetTest, WaitAfterALongOneSleepsAtOnce) {
    Pair p;
    PollSet set;
    ASSERT_TRUE(set.Add(p.fd[0], 1, 1));
    for (int round = 0; round < 2; ++round) {
        int64_t cpu = ThreadCpuMs();
        auto start = std::chrono::steady_clock::now();
        std::thread writer([&p] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            p.Put();
        });
        int rc = set.Wait(100000);  // a 100 ms window, shorter than the wait
        auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        writer.join();
        EXPECT_EQ(rc, 1);
        EXPECT_GE(tookMs, 150);
        EXPECT_LT(ThreadCpuMs() - cpu, 30) << "round " << round << " spun instead of sleeping";
        p.Drain();
    }
}

}  // namespace
}  // namespace lyr
