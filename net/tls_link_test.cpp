// Secure node links: handshakes between real certificates made by the test
// (a good pair, a stranger, an expired one, no certificate, a wrong CA), a
// plain peer, pre-shared keys, and data both ways over small socket buffers.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "net/tls_link.h"
#include "net/tls_testutil.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

// Passed to DriveHandshake for every handshake here. The refusal tests also require less time than
// this, so a bad certificate must be turned down actively and not merely run into the time-out.
constexpr auto kHandshakeLimit = 10s;

// One TestPki serves the whole suite, because building it runs the openssl tool once or twice per
// certificate. The tests only read its files, so they don't depend on each other's order.
class TlsLinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new TestPki(); }
    static void TearDownTestSuite() {
        // Deleting it also removes the temporary directory with all keys. The pointer is cleared
        // so that a repeated run of the suite starts from a new set.
        delete pki_;
        pki_ = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running. Comparing with "" instead of
    // testing for emptiness puts the tool's own output in the failure message.
    void SetUp() override { ASSERT_EQ(pki_->error(), ""); }

    static std::unique_ptr<TlsContext> Context(const TlsSettings& s) {
        TlsSetupResult r;
        std::string text;
        // ASSERT macros need a function returning void, so this helper reports a failed setup with
        // EXPECT and hands back what Create gave.
        auto c = TlsContext::Create(s, &r, &text);
        EXPECT_NE(c, nullptr) << text;
        return c;
    }

    static TestPki* pki_;
};
TestPki* TlsLinkTest::pki_ = nullptr;

// The outcome of one handshake between two sessions on a fresh pair.
struct Outcome {
    TlsStep client;
    TlsStep server;
    std::string clientText;
    std::string serverText;
    std::string clientPeer;
    std::string serverPeer;
};

// Runs both ends on the calling thread: the sockets are non-blocking and DriveHandshake steps the
// ends in turn, so neither can block the other. Each call uses a new socket pair, while the
// contexts belong to the caller and may serve several calls.
Outcome Handshake(TlsContext& clientCtx, TlsContext& serverCtx) {
    SocketPair p = MakeSocketPair();
    EXPECT_GE(p.client, 0);
    std::string text;
    auto c = TlsSession::Open(clientCtx, p.client, TlsRole::kClient, &text);
    auto s = TlsSession::Open(serverCtx, p.server, TlsRole::kServer, &text);
    EXPECT_TRUE(c && s) << text;
    HandshakeEnd a{p.client, [&] { return c->Handshake(); }};
    HandshakeEnd b{p.server, [&] { return s->Handshake(); }};
    EXPECT_TRUE(DriveHandshake(a, b, kHandshakeLimit));
    // The texts and peer names are copied into the Outcome before Close and before the sessions
    // are destroyed, so the result outlives both. The order must match the member order of
    // Outcome.
    Outcome o{a.last, b.last, c->FailureText(), s->FailureText(), c->PeerName(), s->PeerName()};
    c->Close();
    s->Close();
    ClosePair(p);
    return o;
}

TEST_F(TlsLinkTest, NodesWithCertificatesOfOneCaAuthenticateEachOther) {
    auto a = Context(pki_->Certificate("node-a"));
    auto b = Context(pki_->Certificate("node-b"));
    Outcome o = Handshake(*a, *b);
    EXPECT_EQ(o.client, TlsStep::kDone) << o.clientText;
    EXPECT_EQ(o.server, TlsStep::kDone) << o.serverText;
    // Each end reports the other's name: the client holds node-b's and the server node-a's. The
    // search is for a part of the text because only the CN, set by -subj in TestPki, matters here.
    EXPECT_NE(o.clientPeer.find("CN=node-b"), std::string::npos) << o.clientPeer;
    EXPECT_NE(o.serverPeer.find("CN=node-a"), std::string::npos) << o.serverPeer;
}

// Every wrong certificate is refused by the end that checks it, and the
// other end learns of it inside its own handshake: neither reports kDone.
TEST_F(TlsLinkTest, WrongCertificatesAreRefusedByBothEnds) {
    struct Case {
        const char* what;
        const char* client;
        const char* clientCa;
        const char* server;
        const char* serverCa;
        bool serverChecksIt;  // the server is the end that sees the fault
        // Looked for only in the text of the end that does the checking; the wording of the other
        // end's failure is left open.
        const char* verdict;
    };
    const Case cases[] = {
        {"client signed by another CA", "stranger", "ca.pem", "node-b", "ca.pem", true,
         "unable to get local issuer certificate"},
        {"server signed by another CA", "node-a", "ca.pem", "stranger", "ca.pem", false,
         "unable to get local issuer certificate"},
        {"client certificate expired", "expired", "ca.pem", "node-b", "ca.pem", true, "certificate has expired"},
        {"server certificate expired", "node-a", "ca.pem", "expired", "ca.pem", false, "certificate has expired"},
        // The other end sends its CA along, which the checker does not trust.
        {"client trusts the wrong CA", "node-a", "other-ca.pem", "node-b", "ca.pem", false,
         "self-signed certificate in certificate chain"},
        {"server trusts the wrong CA", "node-a", "ca.pem", "node-b", "other-ca.pem", true,
         "self-signed certificate in certificate chain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The CA belongs to the end that trusts it, not to the certificate beside it. With "client
        // trusts the wrong CA" the client shows a good node-a certificate but holds other-ca.pem,
        // so it can't accept node-b, which ca signed.
        auto client = Context(pki_->Certificate(c.client, c.clientCa));
        auto server = Context(pki_->Certificate(c.server, c.serverCa));
        auto start = std::chrono::steady_clock::now();
        Outcome o = Handshake(*client, *server);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kHandshakeLimit);
        EXPECT_EQ(o.client, TlsStep::kFailed);
        EXPECT_EQ(o.server, TlsStep::kFailed);
        const std::string& checker = c.serverChecksIt ? o.serverText : o.clientText;
        EXPECT_NE(checker.find("certificate verify failed"), std::string::npos) << checker;
        EXPECT_NE(checker.find(c.verdict), std::string::npos) << checker;
        // No name may be left behind by a failed handshake, not even at the end that was shown a
        // good certificate: in the first row the client is offered node-b's, yet its peer name
        // must be empty.
        EXPECT_EQ(o.clientPeer, "");
        EXPECT_EQ(o.serverPeer, "");
    }
}

// Peers that are not secure nodes at all: no certificate, an older TLS, the
// plain node protocol, and a connection closed at once.
TEST_F(TlsLinkTest, ServerRefusesPeersThatAreNotSecureNodes) {
    auto server = Context(pki_->Certificate("node-b"));
    struct Case {
        const char* what;
        // A factory, because the descriptor does not exist yet when the table is built. It gets
        // the client descriptor of the row's pair, does any work needed up front and returns the
        // step function for the driver.
        std::function<std::function<TlsStep()>(int fd)> peer;
        const char* serverText;
    };
    // Apart from one byte the frame is zero, also where a TLS record carries its version, which is
    // why the server is expected to complain about the version number.
    uint8_t plainFrame[39 + 4] = {};
    plainFrame[25] = 0x04;  // a plain header announcing 4 content bytes
    // Owns the raw clients, since the step functions keep only a plain pointer to them. They must
    // live until DriveHandshake has returned.
    std::vector<std::unique_ptr<RawTlsClient>> raws;
    const Case cases[] = {
        {"no certificate",
         [&](int fd) {
             raws.push_back(std::make_unique<RawTlsClient>(fd, RawTlsClient::Kind::kNoCertificate));
             // This pointer stays valid even if the vector grows, because only the unique_ptr
             // moves and not the client it owns.
             RawTlsClient* r = raws.back().get();
             return std::function<TlsStep()>([r] { return r->Step(); });
         },
         "peer did not return a certificate"},
        {"TLS 1.2 at most",
         [&](int fd) {
             raws.push_back(std::make_unique<RawTlsClient>(fd, RawTlsClient::Kind::kTls12Only));
             RawTlsClient* r = raws.back().get();
             return std::function<TlsStep()>([r] { return r->Step(); });
         },
         "unsupported protocol"},
        {"plain node protocol",
         [&](int fd) {
             // The whole frame is sent before the server takes its first step. The returned step
             // reports kFailed at once, so the driver counts this end as finished and goes on with
             // the server alone.
             EXPECT_EQ(send(fd, plainFrame, sizeof plainFrame, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof plainFrame));
             return std::function<TlsStep()>([] { return TlsStep::kFailed; });
         },
         "wrong version number"},
        {"closed at once",
         [&](int fd) {
             // Shuts only the sending direction: the server reads an end of stream, while the
             // descriptor stays open for ClosePair to close.
             shutdown(fd, SHUT_WR);
             return std::function<TlsStep()>([] { return TlsStep::kFailed; });
         },
         "handshake: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SocketPair p = MakeSocketPair();
        ASSERT_GE(p.client, 0);
        std::string text;
        auto s = TlsSession::Open(*server, p.server, TlsRole::kServer, &text);
        ASSERT_NE(s, nullptr) << text;
        // The factory runs here, while this end is being built, so the plain frame or the shutdown
        // comes before any handshake step of the server.
        HandshakeEnd a{p.client, c.peer(p.client)};
        HandshakeEnd b{p.server, [&] { return s->Handshake(); }};
        EXPECT_TRUE(DriveHandshake(a, b, kHandshakeLimit));
        EXPECT_EQ(b.last, TlsStep::kFailed);
        EXPECT_NE(a.last, TlsStep::kDone);
        // The closed-at-once row asks only for the "handshake: " prefix, which ties the failure to
        // its stage without fixing the rest of the wording.
        EXPECT_NE(s->FailureText().find(c.serverText), std::string::npos) << s->FailureText();
        uint8_t buf[16];
        size_t got;
        // After a refused handshake a read must fail outright. A kWantRead here would leave a
        // caller waiting on a link that can't come up.
        EXPECT_EQ(s->Read(buf, sizeof buf, &got), TlsIo::kFailed);
        s->Close();
        // The raw clients go first, while their descriptor is still open. SSL_set_fd does not make
        // OpenSSL the owner of the descriptor, so closing it is left to ClosePair.
        raws.clear();
        ClosePair(p);
    }
}

TEST_F(TlsLinkTest, ClientRefusesAPlainServer) {
    auto client = Context(pki_->Certificate("node-a"));
    SocketPair p = MakeSocketPair();
    ASSERT_GE(p.client, 0);
    std::string text;
    auto c = TlsSession::Open(*client, p.client, TlsRole::kClient, &text);
    ASSERT_NE(c, nullptr);
    uint8_t plainFrame[39] = {};
    HandshakeEnd a{p.client, [&] { return c->Handshake(); }};
    // The driver steps the client first, so its opening message is out before this end answers
    // with 39 zero bytes. Returning kFailed means the answer is sent just once; the client then
    // wakes on POLLIN and has to refuse it.
    HandshakeEnd b{p.server, [&] {
                       send(p.server, plainFrame, sizeof plainFrame, MSG_NOSIGNAL);
                       return TlsStep::kFailed;
                   }};
    EXPECT_TRUE(DriveHandshake(a, b, kHandshakeLimit));
    EXPECT_EQ(a.last, TlsStep::kFailed);
    EXPECT_NE(c->FailureText().find("wrong version number"), std::string::npos) << c->FailureText();
    ClosePair(p);
}

TEST_F(TlsLinkTest, PreSharedKeyAuthenticatesOnlyTheSameKeyAndIdentity) {
    // PreSharedKey takes these 32 characters as 32 raw bytes and does not decode them as hex. The
    // wrong key in the table has the same length and differs only in its last character, so its
    // length can't be what gets it refused.
    const std::string key = "0123456789abcdef0123456789abcdef";
    auto server = Context(PreSharedKey("cluster-1", key));
    struct Case {
        const char* what;
        TlsSettings client;
        bool accepted;
    };
    const Case cases[] = {
        {"same key and identity", PreSharedKey("cluster-1", key), true},
        {"wrong key", PreSharedKey("cluster-1", "0123456789abcdef0123456789abcdeX"), false},
        {"wrong identity", PreSharedKey("cluster-2", key), false},
        {"a certificate instead", pki_->Certificate("node-a"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = Context(c.client);
        Outcome o = Handshake(*client, *server);
        if (c.accepted) {
            EXPECT_EQ(o.client, TlsStep::kDone) << o.clientText;
            EXPECT_EQ(o.server, TlsStep::kDone) << o.serverText;
            // Without a certificate there is no subject to report, so the server names its peer by
            // the identity the client gave.
            EXPECT_EQ(o.serverPeer, "cluster-1");
        } else {
            EXPECT_EQ(o.client, TlsStep::kFailed);
            EXPECT_EQ(o.server, TlsStep::kFailed);
            // Only the presence of a reason is checked, since the three refused clients fail in
            // different ways.
            EXPECT_NE(o.serverText, "");
        }
    }
}

TEST_F(TlsLinkTest, SettingsThatCannotWorkAreRefusedWithTheirReason) {
    // Both files exist and are sound by themselves; only the pair is wrong. That makes the
    // expected result kKey and not kCertificate.
    TlsSettings mismatched = pki_->Certificate("node-a");
    mismatched.keyFile = pki_->Path("node-b.key");
    TlsSettings noCa = pki_->Certificate("node-a", "missing.pem");
    TlsSettings noCert = pki_->Certificate("node-a");
    noCert.certFile = pki_->Path("missing.pem");
    TlsSettings empty;
    struct Case {
        const char* what;
        TlsSettings settings;
        TlsSetupResult result;
    };
    // Apart from the empty settings, each row has a single fault, so the result shows which check
    // caught it. The row without an identity, for instance, brings a 16-character key, while the
    // short-key row has a proper identity.
    const Case cases[] = {
        {"nothing given", empty, TlsSetupResult::kBadSettings},
        {"key too short", PreSharedKey("cluster-1", "short"), TlsSetupResult::kBadSettings},
        {"no identity", PreSharedKey("", "0123456789abcdef"), TlsSetupResult::kBadSettings},
        {"CA file missing", noCa, TlsSetupResult::kCaFile},
        {"certificate missing", noCert, TlsSetupResult::kCertificate},
        {"key of another certificate", mismatched, TlsSetupResult::kKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Left without a value on purpose of the check below: Create has to set the result on each
        // of these refusals.
        TlsSetupResult r;
        std::string text;
        EXPECT_EQ(TlsContext::Create(c.settings, &r, &text), nullptr);
        EXPECT_EQ(r, c.result);
        EXPECT_NE(text, "");
    }
}

// Writes `total` bytes of a counting pattern through `s` in frame-sized
// pieces, as many per call as the writer's queue would hand over, waiting
// for writability whenever the session holds what the socket did not take.
void WritePattern(TlsSession& s, int fd, size_t total, size_t* firstTake, std::atomic<bool>* failed) {
    std::vector<uint8_t> data(total);
    // ReadPattern computes the same formula, so the two must change together. With i * 7 alone the
    // bytes would repeat every 256; the i / 251 term shifts them. Byte 0 is 0, while byte 256 is
    // 1792 + 1 = 1793, stored as 1, so a lost block of 256 bytes is noticed.
    for (size_t i = 0; i < total; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    size_t sent = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((sent < total || s.WantsWrite()) && std::chrono::steady_clock::now() < deadline) {
        IoSlice pieces[64];
        int n = 0;
        for (size_t at = sent; n < 64 && at < total; ++n) {
            // Sizes start at 39, the length of a bare header, and vary with n: 39, 136, 233 and so
            // on. At n = 15 it is 1494, and at n = 16 the remainder wraps to 52, giving 91. The
            // last piece is cut to what is left of the data.
            size_t len = std::min<size_t>(39 + (n * 97) % 1500, total - at);
            pieces[n] = {data.data() + at, len};
            at += len;
        }
        bool broke = false;
        // With n == 0 all data has been taken and only held bytes remain, so the session is just
        // flushed. The comma expression sets `broke` on a failed flush and still yields 0 bytes
        // taken.
        size_t took =
            n > 0 ? s.WriteWhatFits(pieces, n, &broke) : (s.Flush() == TlsIo::kFailed ? (broke = true, 0) : 0);
        if (broke) {
            failed->store(true);
            return;
        }
        // Written again as long as nothing was taken, so in the end it holds the size of the first
        // call that made progress.
        if (sent == 0 && firstTake != nullptr) *firstTake = took;
        sent += took;
        if (s.WantsWrite()) {
            pollfd p{fd, POLLOUT, 0};
            // The wait is short so that the deadline is looked at again even if the socket never
            // becomes writable.
            poll(&p, 1, 100);
        }
    }
    // Leaving the loop through the deadline counts as a failure too; otherwise a stalled link
    // would end without a trace here.
    if (sent < total || s.WantsWrite()) failed->store(true);
}

// Reads until `total` bytes have come, checking the pattern.
void ReadPattern(TlsSession& s, int fd, size_t total, size_t* received, std::atomic<bool>* wrong) {
    std::vector<uint8_t> buf(64 * 1024);
    size_t have = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (have < total && std::chrono::steady_clock::now() < deadline) {
        size_t got = 0;
        TlsIo r = s.Read(buf.data(), buf.size(), &got);
        if (r == TlsIo::kOk) {
            for (size_t i = 0; i < got; ++i, ++have) {
                // The expected value comes from the position in the whole stream, not in this
                // buffer, so a missing, repeated or swapped stretch shows up wherever the reads
                // happen to split.
                if (buf[i] != static_cast<uint8_t>(have * 7 + have / 251)) {
                    wrong->store(true);
                    *received = have;
                    return;
                }
            }
            // Reads again without polling. The session can already hold decrypted bytes that the
            // socket no longer shows as readable, so waiting is right only after it has asked for
            // it.
            continue;
        }
        // A closed or failed session ends the loop without setting `wrong`; the caller notices
        // because `received` stays below the total.
        if (r != TlsIo::kWantRead && r != TlsIo::kWantWrite) break;
        pollfd p{fd, static_cast<short>(r == TlsIo::kWantRead ? POLLIN : POLLOUT), 0};
        poll(&p, 1, 100);
    }
    *received = have;
}

// Both directions at once, each session read by one thread and written by
// another, over socket buffers far smaller than what is written: every byte
// arrives once and in order, and a clean close reaches the other end.
TEST_F(TlsLinkTest, DataFlowsBothWaysThroughSmallSocketBuffers) {
    auto a = Context(pki_->Certificate("node-a"));
    auto b = Context(pki_->Certificate("node-b"));
    SocketPair p = MakeSocketPair(16 * 1024);
    ASSERT_GE(p.client, 0);
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    // The kernel may grant another size than the 16 KiB asked for (Linux doubles it), so the bound
    // on the first write uses the value read back.
    getsockopt(p.client, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
    std::string text;
    auto c = TlsSession::Open(*a, p.client, TlsRole::kClient, &text);
    auto s = TlsSession::Open(*b, p.server, TlsRole::kServer, &text);
    ASSERT_TRUE(c && s) << text;
    HandshakeEnd ea{p.client, [&] { return c->Handshake(); }};
    HandshakeEnd eb{p.server, [&] { return s->Handshake(); }};
    ASSERT_TRUE(DriveHandshake(ea, eb, kHandshakeLimit));
    ASSERT_EQ(ea.last, TlsStep::kDone) << c->FailureText();
    ASSERT_EQ(eb.last, TlsStep::kDone) << s->FailureText();

    const size_t total = 4 * 1024 * 1024;
    size_t firstTake = 0, toServer = 0, toClient = 0;
    std::atomic<bool> writeFailed{false}, wrong{false};
    // Each session gets one writer and one reader: c is written by w1 and read by r2, s is written
    // by w2 and read by r1. The handshake was finished on this thread before any of them starts.
    std::thread w1([&] { WritePattern(*c, p.client, total, &firstTake, &writeFailed); });
    std::thread w2([&] { WritePattern(*s, p.server, total, nullptr, &writeFailed); });
    std::thread r1([&] { ReadPattern(*s, p.server, total, &toServer, &wrong); });
    std::thread r2([&] { ReadPattern(*c, p.client, total, &toClient, &wrong); });
    // The counters are plain variables, each written by one thread. They may be read only after
    // these joins.
    w1.join();
    w2.join();
    r1.join();
    r2.join();
    EXPECT_FALSE(writeFailed.load()) << c->FailureText() << s->FailureText();
    EXPECT_FALSE(wrong.load());
    EXPECT_EQ(toServer, total);
    EXPECT_EQ(toClient, total);
    // The first call took what fits, not everything.
    EXPECT_GT(firstTake, 0u);
    // A call can take no more than the session's own stage holds plus what the socket accepts at
    // that moment.
    EXPECT_LE(firstTake, TlsSession::kStageBytes + static_cast<size_t>(sndbuf));
    EXPECT_LT(firstTake, total);

    c->Close();
    uint8_t buf[16];
    size_t got = 0;
    TlsIo r = TlsIo::kWantRead;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The close notice may need a moment to arrive, so kWantRead is retried. Any other result ends
    // the loop, and only kClosed passes: a cut connection must not look like a clean close.
    while (r == TlsIo::kWantRead && std::chrono::steady_clock::now() < deadline) {
        pollfd pf{p.server, POLLIN, 0};
        poll(&pf, 1, 100);
        r = s->Read(buf, sizeof buf, &got);
    }
    EXPECT_EQ(r, TlsIo::kClosed);
    // A closed session refuses everything and can be closed again.
    bool broke = false;
    IoSlice one{buf, 1};
    // Taking 0 bytes alone would also fit a full socket; it is `broke` that tells the caller to
    // give up.
    EXPECT_EQ(c->WriteWhatFits(&one, 1, &broke), 0u);
    EXPECT_TRUE(broke);
    EXPECT_EQ(c->Read(buf, sizeof buf, &got), TlsIo::kFailed);
    c->Close();
    s->Close();
    ClosePair(p);
}

// A peer that goes away in the middle of the stream is a failed write with
// a text, not a signal (the test process does not ignore SIGPIPE).
TEST_F(TlsLinkTest, PeerGoneIsAFailedWrite) {
    auto a = Context(pki_->Certificate("node-a"));
    auto b = Context(pki_->Certificate("node-b"));
    SocketPair p = MakeSocketPair();
    ASSERT_GE(p.client, 0);
    std::string text;
    auto c = TlsSession::Open(*a, p.client, TlsRole::kClient, &text);
    auto s = TlsSession::Open(*b, p.server, TlsRole::kServer, &text);
    HandshakeEnd ea{p.client, [&] { return c->Handshake(); }};
    HandshakeEnd eb{p.server, [&] { return s->Handshake(); }};
    ASSERT_TRUE(DriveHandshake(ea, eb, kHandshakeLimit));
    ASSERT_EQ(ea.last, TlsStep::kDone);
    // The session goes before the descriptor it works on. Setting p.server to -1 then keeps
    // ClosePair from closing a number that may by now belong to something else.
    s.reset();
    close(p.server);
    p.server = -1;
    std::vector<uint8_t> data(64 * 1024, 1);
    bool broke = false;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The first write may well succeed, since the local kernel accepts data before it learns that
    // the peer is gone. Writing is repeated until the error comes back.
    while (!broke && std::chrono::steady_clock::now() < deadline) {
        IoSlice piece{data.data(), data.size()};
        c->WriteWhatFits(&piece, 1, &broke);
        if (!broke) {
            pollfd pf{p.client, POLLOUT, 0};
            poll(&pf, 1, 100);
        }
    }
    EXPECT_TRUE(broke);
    EXPECT_NE(c->FailureText().find("write: "), std::string::npos) << c->FailureText();
    ClosePair(p);
}

}  // namespace
}  // namespace lyr::test
