// The handshake gate: its places and deadlines with made-up times, and a
// flood of half-open handshakes on 127.0.0.1 against an accept loop that
// uses it as the node server will.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "net/tls_handshake_gate.h"
#include "net/tls_link.h"
#include "net/tls_testutil.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;
using Admission = HandshakeGate::Admission;

TEST(HandshakeGate, AdmitsUpToItsPlacesAndFreesThemByLeaveOrDeadline) {
    HandshakeGate g(3, 100);
    EXPECT_EQ(g.MsToNextDeadline(0), -1);
    EXPECT_EQ(g.Enter(10, 0), Admission::kAdmitted);
    EXPECT_EQ(g.Enter(11, 10), Admission::kAdmitted);
    EXPECT_EQ(g.Enter(12, 20), Admission::kAdmitted);
    EXPECT_EQ(g.Enter(11, 30), Admission::kKnown);
    EXPECT_EQ(g.Enter(13, 30), Admission::kFull);
    EXPECT_EQ(g.InProgress(), 3u);
    EXPECT_EQ(g.MsToNextDeadline(50), 50);

    int out[8];
    EXPECT_EQ(g.TakeExpired(99, out, 8), 0u);  // deadlines are exact: 100 is not 99
    EXPECT_EQ(g.TakeExpired(100, out, 8), 1u);
    EXPECT_EQ(out[0], 10);
    EXPECT_EQ(g.Enter(13, 100), Admission::kAdmitted);
    EXPECT_TRUE(g.Leave(11));
    EXPECT_FALSE(g.Leave(11));
    EXPECT_FALSE(g.Leave(10));               // expired already
    EXPECT_EQ(g.MsToNextDeadline(100), 20);  // 12's, at 120
    EXPECT_EQ(g.MsToNextDeadline(500), 0);

    // Everything over its time, in pieces of at most `cap`.
    std::vector<int> all;
    size_t n;
    while ((n = g.TakeExpired(1000, out, 1)) > 0) all.push_back(out[0]);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<int>{12, 13}));
    EXPECT_EQ(g.InProgress(), 0u);
    EXPECT_EQ(g.Admitted(), 4u);
    EXPECT_EQ(g.Refused(), 1u);
    EXPECT_EQ(g.Expired(), 3u);
}

TEST(HandshakeGate, ZeroPlacesMeansOne) {
    HandshakeGate g(0, 5);
    EXPECT_EQ(g.Capacity(), 1u);
    EXPECT_EQ(g.Enter(1, 0), Admission::kAdmitted);
    EXPECT_EQ(g.Enter(2, 0), Admission::kFull);
}

uint64_t NowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// An accept loop as the node server's: every accepted socket is admitted to
// the gate (or closed at once), gets a server session, and is stepped until
// it is done (counted, then closed: here nothing becomes a node), fails or
// passes its deadline. Runs in its own thread until stopped.
class GatedServer {
public:
    GatedServer(TlsContext& ctx, uint32_t places, uint32_t deadlineMs) : ctx_(ctx), gate_(places, deadlineMs) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_, 64) == 0 &&
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port_ = ntohs(a.sin_port);
        }
        thread_ = std::thread([this] { Loop(); });
    }
    ~GatedServer() {
        stop_.store(true);
        thread_.join();
        for (auto& [fd, h] : open_) close(fd);
        close(listen_);
    }
    uint16_t port() const { return port_; }
    uint32_t maxInProgress() const { return maxInProgress_.load(); }
    uint32_t done() const { return done_.load(); }
    uint64_t refused() const { return refused_.load(); }
    uint64_t expired() const { return expired_.load(); }

private:
    struct Pending {
        std::unique_ptr<TlsSession> session;
        TlsStep last;
    };

    void Loop() {
        while (!stop_.load()) {
            std::vector<pollfd> p{{listen_, POLLIN, 0}};
            for (auto& [fd, h] : open_) {
                p.push_back({fd, static_cast<short>(h.last == TlsStep::kWantWrite ? POLLOUT : POLLIN), 0});
            }
            int64_t wait = gate_.MsToNextDeadline(NowMs());
            poll(p.data(), p.size(), static_cast<int>(wait < 0 || wait > 20 ? 20 : wait));
            uint64_t now = NowMs();
            int expired[16];
            size_t n;
            while ((n = gate_.TakeExpired(now, expired, 16)) > 0) {
                for (size_t i = 0; i < n; ++i) Drop(expired[i]);
            }
            for (size_t i = 1; i < p.size(); ++i) {
                auto it = open_.find(p[i].fd);
                if (it == open_.end() || p[i].revents == 0) continue;
                it->second.last = it->second.session->Handshake();
                if (it->second.last == TlsStep::kDone) done_.fetch_add(1);
                if (it->second.last == TlsStep::kDone || it->second.last == TlsStep::kFailed) {
                    gate_.Leave(p[i].fd);
                    Drop(p[i].fd);
                }
            }
            if (p[0].revents != 0) AcceptAll(now);
            maxInProgress_.store(std::max<uint32_t>(maxInProgress_.load(), static_cast<uint32_t>(open_.size())));
            refused_.store(gate_.Refused());
            expired_.store(gate_.Expired());
        }
    }

    void AcceptAll(uint64_t now) {
        for (;;) {
            int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            if (gate_.Enter(fd, now) != Admission::kAdmitted) {
                close(fd);
                continue;
            }
            std::string text;
            auto s = TlsSession::Open(ctx_, fd, TlsRole::kServer, &text);
            if (s == nullptr) {
                gate_.Leave(fd);
                close(fd);
                continue;
            }
            TlsStep first = s->Handshake();
            open_[fd] = Pending{std::move(s), first};
        }
    }

    void Drop(int fd) {
        auto it = open_.find(fd);
        if (it == open_.end()) return;
        it->second.session->Close();
        open_.erase(it);
        close(fd);
    }

    TlsContext& ctx_;
    HandshakeGate gate_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::map<int, Pending> open_;  // the loop thread's only
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> maxInProgress_{0};
    std::atomic<uint32_t> done_{0};
    std::atomic<uint64_t> refused_{0};
    std::atomic<uint64_t> expired_{0};
    std::thread thread_;
};

int ConnectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits for the server to close each of `fds` (end of stream or reset;
// what it sent before, a TLS alert, is read and dropped): the milliseconds
// from each one's connect to its close, -1 for those still open at `limit`.
std::vector<int64_t> MsUntilClosed(const std::vector<int>& fds,
                                   const std::vector<std::chrono::steady_clock::time_point>& since,
                                   std::chrono::milliseconds limit) {
    std::vector<int64_t> ms(fds.size(), -1);
    auto deadline = std::chrono::steady_clock::now() + limit;
    size_t open = fds.size();
    char buf[512];
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> p;
        std::vector<size_t> which;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (ms[i] >= 0) continue;
            p.push_back({fds[i], POLLIN, 0});
            which.push_back(i);
        }
        if (poll(p.data(), p.size(), 50) <= 0) continue;
        auto now = std::chrono::steady_clock::now();
        for (size_t k = 0; k < p.size(); ++k) {
            if (p[k].revents == 0) continue;
            ssize_t n = recv(p[k].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0 || (n < 0 && errno == EAGAIN)) continue;
            size_t i = which[k];
            ms[i] = std::chrono::duration_cast<std::chrono::milliseconds>(now - since[i]).count();
            --open;
        }
    }
    return ms;
}

// Twelve peers connect and never speak TLS: four hold the gate's places and
// are closed at their deadline (not before), the other eight are closed at
// once; afterwards a real node gets through.
TEST(HandshakeGate, HalfOpenFloodHoldsAtMostItsPlacesEachUntilItsDeadline) {
    TestPki pki;
    ASSERT_EQ(pki.error(), "");
    TlsSetupResult r;
    std::string text;
    auto serverCtx = TlsContext::Create(pki.Certificate("node-b"), &r, &text);
    auto clientCtx = TlsContext::Create(pki.Certificate("node-a"), &r, &text);
    ASSERT_TRUE(serverCtx && clientCtx) << text;
    constexpr uint32_t kPlaces = 4;
    // Long enough for the real node's handshake at the end on a loaded
    // two-processor machine under the sanitizers.
    constexpr uint32_t kDeadlineMs = 3000;
    GatedServer server(*serverCtx, kPlaces, kDeadlineMs);
    ASSERT_NE(server.port(), 0);

    std::vector<int> peers;
    std::vector<std::chrono::steady_clock::time_point> connected;
    for (int i = 0; i < 12; ++i) {
        int fd = ConnectTo(server.port());
        ASSERT_GE(fd, 0);
        peers.push_back(fd);
        connected.push_back(std::chrono::steady_clock::now());
    }
    // The first four were admitted and are closed at their deadline, which
    // runs from the server's accept: that may be stamped a millisecond or so
    // before the client's connect returns, hence the small allowance. The
    // others found the gate full and were closed at once.
    std::vector<int64_t> ms = MsUntilClosed(peers, connected, 20s);
    for (size_t i = 0; i < peers.size(); ++i) {
        SCOPED_TRACE("peer " + std::to_string(i));
        ASSERT_GE(ms[i], 0) << "never closed";
        if (i < kPlaces) {
            EXPECT_GE(ms[i], kDeadlineMs - 10);
            EXPECT_LE(ms[i], kDeadlineMs + 5000);
        } else {
            EXPECT_LT(ms[i], kDeadlineMs);
        }
        close(peers[i]);
    }
    EXPECT_LE(server.maxInProgress(), kPlaces);
    EXPECT_EQ(server.refused(), 12u - kPlaces);
    EXPECT_EQ(server.expired(), kPlaces);

    // The places are free again: a real node completes its handshake.
    int fd = ConnectTo(server.port());
    ASSERT_GE(fd, 0);
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    auto c = TlsSession::Open(*clientCtx, fd, TlsRole::kClient, &text);
    ASSERT_NE(c, nullptr);
    TlsStep st = c->Handshake();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((st == TlsStep::kWantRead || st == TlsStep::kWantWrite) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, static_cast<short>(st == TlsStep::kWantRead ? POLLIN : POLLOUT), 0};
        poll(&p, 1, 100);
        st = c->Handshake();
    }
    EXPECT_EQ(st, TlsStep::kDone) << c->FailureText();
    deadline = std::chrono::steady_clock::now() + 10s;
    while (server.done() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server.done(), 1u) << "expired " << server.expired() << " refused " << server.refused();
    c->Close();
    close(fd);
}

}  // namespace
}  // namespace lyr::test
