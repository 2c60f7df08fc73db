/*
 * Tests the C socket calls over real loopback TCP connections. Plain tests use the system's send,
 * while the SockSendHook tests route SockSend through ScriptedSend, which reads its errors and
 * chunk limit from globals that the test body sets before sending. Reported texts are captured and
 * compared, so silence is checked as well as the wording.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "lyr.h"
#include "os/os_internal.h"
#include "testing/test_support.h"

namespace {

using lyr::test::NowMs;

// A connected TCP pair on 127.0.0.1.
struct TcpPair {
    int a = -1;
    int b = -1;
    TcpPair() {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        // The address was bound with port 0, which lets the system choose a free port; connect
        // needs the real number, so it is read back here.
        EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        a = socket(AF_INET, SOCK_STREAM, 0);
        // The listen queue completes the connection, so one thread can connect first and accept
        // afterwards.
        EXPECT_EQ(connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        b = accept(listener, nullptr, nullptr);
        close(listener);
    }
    ~TcpPair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

// Stops once `want` bytes are in, or at a close or error. The result can be longer than `want`,
// since each recv takes whatever fits the buffer.
std::string ReadAll(int fd, size_t want) {
    std::string got;
    char buf[65536];
    while (got.size() < want) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// The first term alone would repeat every 256 bytes. The second breaks that: byte 0 is 0 but byte
// 256 is 1, so a lost or repeated block shows up in a comparison.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 251);
    return s;
}

// The injected send: follows a script of errors, then sends at most
// `g_maxChunk` bytes per call.
std::vector<int> g_script;
// Counts the calls and doubles as the index of the next script entry.
std::atomic<size_t> g_calls{0};
size_t g_maxChunk = SIZE_MAX;
// An entry of 0, or a call past the end of the script, does a real send. A short chunk limit
// forces SockSend to go round its loop again.
ssize_t ScriptedSend(int sock, const void* buf, size_t len, int flags) {
    size_t call = g_calls++;
    if (call < g_script.size() && g_script[call] != 0) {
        errno = g_script[call];
        return -1;
    }
    return send(sock, buf, len < g_maxChunk ? len : g_maxChunk, flags);
}

// The script, counter and chunk limit are globals, so they are reset before each test. TearDown
// puts the system's send back, or later tests would run on a stale script.
class SockSendHook : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls = 0;
        g_maxChunk = SIZE_MAX;
        g_script.clear();
        lyr::SetSendFunctionForTest(ScriptedSend);
    }
    void TearDown() override { lyr::SetSendFunctionForTest(nullptr); }
    lyr::test::LogScreenCapture screen_;
};

TEST(Sock, SendHandsOverEveryByteOfALargeBufferInOrder) {
    ASSERT_EQ(SockInit(), 1);
    ASSERT_EQ(SockInit(), 1);
    TcpPair pair;
    // Eight MiB is more than socket buffers normally hold, so the send can block until someone
    // reads. That is why the reader has its own thread.
    std::string data = Pattern(8 << 20);
    std::string got;
    std::thread reader([&] { got = ReadAll(pair.b, data.size()); });
    EXPECT_EQ(SockSend(pair.a, data.data(), static_cast<LyrU32>(data.size())), 1);
    reader.join();
    EXPECT_TRUE(got == data);
    EXPECT_EQ(SockCleanup(), 1);
}

TEST(Sock, RecvReturnsWhatArrivedAndFailsWithTheTextOnceThePeerCloses) {
    lyr::test::LogScreenCapture screen;
    TcpPair pair;
    ASSERT_EQ(send(pair.a, "hello", 5, 0), 5);
    char buf[64];
    LyrU32 n = 0;
    // Three of the five bytes are taken; "lo" stays queued and satisfies the next call, which also
    // shows that a null count pointer is accepted.
    EXPECT_EQ(SockRecv(pair.b, buf, 3, &n), 1);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(SockRecv(pair.b, buf, sizeof buf, nullptr), 1);
    EXPECT_EQ(SockRecv(pair.b, buf, 0, &n), 1);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(screen.Text(), "");
    ASSERT_EQ(SockClose(pair.a), 1);
    // Keeps the destructor from closing the same number a second time.
    pair.a = -1;
    EXPECT_EQ(SockRecv(pair.b, buf, sizeof buf, &n), 0);
    // An orderly close is no system error, so the text carries errno 0.
    EXPECT_EQ(screen.Text(), "Lyr: sock receive error, errno 0\n");
}

TEST(Sock, NoSocketAndNullBufferAreRefusedSilently) {
    lyr::test::LogScreenCapture screen;
    TcpPair pair;
    char buf[8] = {};
    // The value 99 is a marker: it must survive, which proves that refused receives do not write
    // the count.
    LyrU32 n = 99;
    struct Case {
        const char* what;
        int rc;
        // The calls run while the table is being filled, so the loop below compares results
        // already obtained.
        int want;
    } cases[] = {
        {"send on -1", SockSend(-1, buf, 8), 0},
        {"send null buffer", SockSend(pair.a, nullptr, 8), 0},
        {"recv on -1", SockRecv(-1, buf, 8, &n), 0},
        {"recv null buffer", SockRecv(pair.b, nullptr, 8, &n), 0},
        {"close -1", SockClose(-1), 0},
        {"send 0 bytes", SockSend(pair.a, buf, 0), 1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rc, c.want) << c.what;
    EXPECT_EQ(n, 99u);
    EXPECT_EQ(screen.Text(), "");
    int fd = dup(pair.a);
    EXPECT_EQ(SockClose(fd), 1);
    // Closing it again fails with EBADF, and SockClose excuses no error but EINTR.
    EXPECT_EQ(SockClose(fd), 0) << "a closed descriptor";
}

TEST(Sock, SendToAResetPeerFailsWithTheTextAndNoSignal) {
    lyr::test::LogScreenCapture screen;
    TcpPair pair;
    // Lingering with a time of zero makes close reset the connection instead of ending it in
    // order.
    linger hard{1, 0};
    setsockopt(pair.b, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(pair.b);
    pair.b = -1;
    std::string data = Pattern(1 << 20);
    int rc = 1;
    // A send may still succeed before the reset has been noticed, so it is repeated up to 20 times
    // until one fails.
    for (int i = 0; i < 20 && rc == 1; ++i) rc = SockSend(pair.a, data.data(), static_cast<LyrU32>(data.size()));
    EXPECT_EQ(rc, 0);
    std::string text = screen.Text();
    EXPECT_TRUE(text == "Lyr: SockSend error : " + std::to_string(ECONNRESET) + "\n" ||
                text == "Lyr: SockSend error : " + std::to_string(EPIPE) + "\n")
        << text;
}

TEST_F(SockSendHook, NoBufsOnceIsRetriedAfterAPauseAndEveryByteArrivesOnce) {
    TcpPair pair;
    g_script = {ENOBUFS};
    std::string data = Pattern(100000);
    int64_t start = NowMs();
    EXPECT_EQ(SockSend(pair.a, data.data(), static_cast<LyrU32>(data.size())), 1);
    int64_t took = NowMs() - start;
    // One ENOBUFS costs one pause of 50 ms.
    EXPECT_GE(took, 50);
    EXPECT_LT(took, 3000);
    shutdown(pair.a, SHUT_WR);
    // Asking for one byte more than was sent makes ReadAll go on to the end of the stream, so a
    // byte sent twice would show. The shutdown before it is needed, or the read would block.
    EXPECT_TRUE(ReadAll(pair.b, data.size() + 1) == data);
    EXPECT_EQ(screen_.Text(), "");
}

TEST_F(SockSendHook, ThreeNoBufsOnOneRemainderGiveUpWithTheText) {
    TcpPair pair;
    // The first call sends "0123". The next three all fail on "456789", and the third reaches the
    // limit, so the final 0 is never used.
    g_script = {0, ENOBUFS, ENOBUFS, ENOBUFS, 0};
    g_maxChunk = 4;
    int64_t start = NowMs();
    EXPECT_EQ(SockSend(pair.a, "0123456789", 10), 0);
    EXPECT_GE(NowMs() - start, 100) << "two pauses between three attempts";
    EXPECT_EQ(g_calls.load(), 4u) << "one good send, then three attempts";
    shutdown(pair.a, SHUT_WR);
    EXPECT_EQ(ReadAll(pair.b, 11), "0123");
    EXPECT_EQ(screen_.Text(), "Lyr: SockSend error : " + std::to_string(ENOBUFS) + "\n");
}

TEST_F(SockSendHook, AttemptsAreCountedPerRemainderAndInterruptsRetryAtOnce) {
    TcpPair pair;
    // Two ENOBUFS on each of three remainders, and interrupts in between:
    // every remainder stays within its three attempts.
    g_script = {ENOBUFS, ENOBUFS, 0, EINTR, ENOBUFS, ENOBUFS, 0, EINTR, EINTR, ENOBUFS, ENOBUFS, 0};
    // Ten bytes in chunks of four go out as 4, 4 and 2, which makes the three remainders. Six
    // ENOBUFS in total still pass because the count restarts after each good send.
    g_maxChunk = 4;
    EXPECT_EQ(SockSend(pair.a, "0123456789", 10), 1);
    shutdown(pair.a, SHUT_WR);
    EXPECT_EQ(ReadAll(pair.b, 11), "0123456789");
    EXPECT_EQ(screen_.Text(), "");
}

TEST_F(SockSendHook, OtherErrorsFailAtOnce) {
    TcpPair pair;
    g_script = {ECONNRESET};
    int64_t start = NowMs();
    EXPECT_EQ(SockSend(pair.a, "x", 1), 0);
    EXPECT_LT(NowMs() - start, 1000);
    // A single call shows that ECONNRESET is not retried; just EINTR and ENOBUFS are.
    EXPECT_EQ(g_calls.load(), 1u);
    EXPECT_EQ(screen_.Text(), "Lyr: SockSend error : " + std::to_string(ECONNRESET) + "\n");
}

}  // namespace
