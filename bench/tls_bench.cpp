// One-way TLS 1.3 throughput over 127.0.0.1, 64-byte frames: net/'s
// TlsSession (the writer hands 64 frames per call to WriteWhatFits, the
// reader takes 64 KB per Read) against raw OpenSSL given the same batching
// (64 frames copied into one buffer per SSL_write on a blocking socket, 64
// KB SSL_reads). Both use one certificate pair made at start with the
// openssl tool and the same cipher suite (TLS 1.3's default). The baseline
// for the node-over-TLS row: what TLS itself costs on this machine.
//
// BM_Tls_NodeOneWay is the platform's own path over the same TLS: this
// process in certificate mode connects a node to its own node server and
// posts 64-byte messages (one wire frame of 103 bytes each) to an
// application of its own through it, 64 posts per iteration, and waits at
// the end until every message has reached the application. The dispatch
// task batches what is queued into one vectored write; the post daemon
// reads 64 KB at a time. The raw row with Arg(103) carries frames of that
// size, so the two rows move the same bytes per item. BM_Tls_NodeOneWay/0
// is the same path over a plain node link.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lyr.h"
#include "net/tls_link.h"

namespace {

constexpr size_t kFrame = 64;
constexpr int kBatch = 64;

std::string g_dir;

bool MakeCertificates() {
    char tmpl[] = "/tmp/lyr-tls-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    g_dir = tmpl;
    std::string k = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string cmd = "cd " + g_dir + " && openssl req -x509" + k +
                      " -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca"
                      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >log 2>&1";
    for (const char* n : {"a", "b"}) {
        cmd += std::string(" && openssl req -new") + k + " -keyout " + n + ".key -out " + n + ".csr -subj /CN=" + n +
               " >>log 2>&1 && openssl x509 -req -in " + n + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2" +
               " -out " + n + ".pem >>log 2>&1";
    }
    return std::system(cmd.c_str()) == 0;
}

lyr::TlsSettings Settings(const char* name) {
    lyr::TlsSettings s;
    s.caFile = g_dir + "/ca.pem";
    s.certFile = g_dir + "/" + name + ".pem";
    s.keyFile = g_dir + "/" + name + ".key";
    return s;
}

// A connected TCP pair on 127.0.0.1, TCP_NODELAY, blocking.
bool Pair(int* c, int* s) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return false;
    *c = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(*c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    *s = accept(l, nullptr, nullptr);
    close(l);
    int one = 1;
    setsockopt(*c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(*s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return *s >= 0;
}

void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void Wait(int fd, short events) {
    pollfd p{fd, events, 0};
    poll(&p, 1, 100);
}

std::vector<uint8_t> Frames(size_t frame = kFrame) {
    std::vector<uint8_t> f(frame * kBatch);
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i);
    return f;
}

void BM_Tls_RawOpenSslBatched(benchmark::State& state) {
    const size_t frame = static_cast<size_t>(state.range(0));
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
    for (SSL_CTX* x : {cctx, sctx}) {
        SSL_CTX_set_min_proto_version(x, TLS1_3_VERSION);
        SSL_CTX_load_verify_locations(x, (g_dir + "/ca.pem").c_str(), nullptr);
        SSL_CTX_set_verify(x, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    SSL_CTX_use_certificate_file(cctx, (g_dir + "/a.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(cctx, (g_dir + "/a.key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_certificate_file(sctx, (g_dir + "/b.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(sctx, (g_dir + "/b.key").c_str(), SSL_FILETYPE_PEM);
    int c, s;
    if (!Pair(&c, &s)) {
        state.SkipWithError("no socket pair");
        return;
    }
    SSL* cs = SSL_new(cctx);
    SSL* ss = SSL_new(sctx);
    SSL_set_fd(cs, c);
    SSL_set_fd(ss, s);
    std::thread accepter([&] { SSL_accept(ss); });
    int ok = SSL_connect(cs);
    accepter.join();
    if (ok != 1) {
        state.SkipWithError("handshake failed");
        return;
    }
    std::atomic<uint64_t> target{UINT64_MAX};
    std::atomic<uint64_t> received{0};
    std::thread reader([&] {
        std::vector<uint8_t> buf(64 * 1024);
        uint64_t have = 0;
        while (have < target.load(std::memory_order_relaxed)) {
            int n = SSL_read(ss, buf.data(), static_cast<int>(buf.size()));
            if (n <= 0) break;
            have += static_cast<uint64_t>(n);
            received.store(have, std::memory_order_relaxed);
        }
    });
    std::vector<uint8_t> frames = Frames(frame);
    std::vector<uint8_t> batch(frames.size());
    uint64_t sent = 0;
    for (auto _ : state) {
        std::memcpy(batch.data(), frames.data(), batch.size());  // as writev gathers
        if (SSL_write(cs, batch.data(), static_cast<int>(batch.size())) <= 0) {
            state.SkipWithError("SSL_write failed");
            break;
        }
        sent += batch.size();
    }
    target.store(sent);
    while (received.load() < sent) std::this_thread::yield();
    SSL_shutdown(cs);
    shutdown(c, SHUT_RDWR);
    reader.join();
    state.SetItemsProcessed(static_cast<int64_t>(sent / frame));
    state.SetBytesProcessed(static_cast<int64_t>(sent));
    SSL_free(cs);
    SSL_free(ss);
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
    close(c);
    close(s);
}

void BM_Tls_LyrSession(benchmark::State& state) {
    lyr::TlsSetupResult r;
    std::string text;
    auto ca = lyr::TlsContext::Create(Settings("a"), &r, &text);
    auto cb = lyr::TlsContext::Create(Settings("b"), &r, &text);
    int c, s;
    if (!ca || !cb || !Pair(&c, &s)) {
        state.SkipWithError("no context or socket pair");
        return;
    }
    NonBlocking(c);
    NonBlocking(s);
    auto cs = lyr::TlsSession::Open(*ca, c, lyr::TlsRole::kClient, &text);
    auto ss = lyr::TlsSession::Open(*cb, s, lyr::TlsRole::kServer, &text);
    std::thread accepter([&] {
        for (lyr::TlsStep st = ss->Handshake(); st == lyr::TlsStep::kWantRead || st == lyr::TlsStep::kWantWrite;
             st = ss->Handshake())
            Wait(s, st == lyr::TlsStep::kWantRead ? POLLIN : POLLOUT);
    });
    lyr::TlsStep st = cs->Handshake();
    for (; st == lyr::TlsStep::kWantRead || st == lyr::TlsStep::kWantWrite; st = cs->Handshake())
        Wait(c, st == lyr::TlsStep::kWantRead ? POLLIN : POLLOUT);
    accepter.join();
    if (st != lyr::TlsStep::kDone) {
        state.SkipWithError("handshake failed");
        return;
    }
    std::atomic<uint64_t> target{UINT64_MAX};
    std::atomic<uint64_t> received{0};
    std::thread reader([&] {
        std::vector<uint8_t> buf(64 * 1024);
        uint64_t have = 0;
        while (have < target.load(std::memory_order_relaxed)) {
            size_t got = 0;
            lyr::TlsIo io = ss->Read(buf.data(), buf.size(), &got);
            if (io == lyr::TlsIo::kOk) {
                have += got;
                received.store(have, std::memory_order_relaxed);
            } else if (io == lyr::TlsIo::kWantRead || io == lyr::TlsIo::kWantWrite) {
                Wait(s, io == lyr::TlsIo::kWantRead ? POLLIN : POLLOUT);
            } else {
                break;
            }
        }
    });
    std::vector<uint8_t> frames = Frames();
    uint64_t sent = 0;
    for (auto _ : state) {
        lyr::IoSlice pieces[kBatch];
        for (int i = 0; i < kBatch; ++i) pieces[i] = {frames.data() + i * kFrame, kFrame};
        size_t left = frames.size();
        lyr::IoSlice* at = pieces;
        int count = kBatch;
        while (left > 0) {
            bool failed = false;
            size_t took = cs->WriteWhatFits(at, count, &failed);
            if (failed) {
                state.SkipWithError("write failed");
                break;
            }
            left -= took;
            while (count > 0 && at->len == 0) {
                ++at;
                --count;
            }
            if (left > 0) Wait(c, POLLOUT);
        }
        sent += frames.size();
    }
    while (cs->WantsWrite()) {
        if (cs->Flush() == lyr::TlsIo::kWantWrite) Wait(c, POLLOUT);
    }
    target.store(sent);
    while (received.load() < sent) std::this_thread::yield();
    cs->Close();
    shutdown(c, SHUT_RDWR);
    reader.join();
    state.SetItemsProcessed(static_cast<int64_t>(sent / kFrame));
    state.SetBytesProcessed(static_cast<int64_t>(sent));
    ss->Close();
    close(c);
    close(s);
}

constexpr uint16_t kSinkApp = 9;
constexpr uint16_t kEvData = 500;
std::atomic<uint64_t> g_arrived{0};

class SinkInstance : public CInstance {
public:
    void InstanceEntry(CMessage* const msg) override {
        if (msg->event == kEvData) g_arrived.fetch_add(1, std::memory_order_relaxed);
    }
};

// The platform, in certificate mode or plain, with a node to itself: its
// id, or 0. A change of mode restarts the platform.
LyrU32 SelfNode(bool secure) {
    static CAppTemplate<SinkInstance, 1, 0> sink;
    static LyrU32 node = 0;
    static int mode = -1;
    if (mode == (secure ? 1 : 0)) return node;
    if (IsLyrInitd()) LyrQuit();
    mode = secure ? 1 : 0;
    node = 0;
    std::string ca = g_dir + "/ca.pem", cert = g_dir + "/a.pem", key = g_dir + "/a.key";
    if (!(secure ? LyrNodeTlsCertSet(ca.c_str(), cert.c_str(), key.c_str()) : LyrNodeTlsOff()) ||
        !LyrInit(0, 0, "", 16, 10240))
        return 0;
    // Back-pressure rather than drops when the sink falls behind.
    LyrNodeLosslessSet(0, 1);
    if (sink.CreateApp("BenchSink", kSinkApp, 80, 60000, 204800) != 0) return 0;
    const int lfd = LyrCreateTcpNode(0, 0, 1);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (lfd < 0 || getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    node = LyrConnectTcpNode(htonl(INADDR_LOOPBACK), ntohs(a.sin_port), 0, 0, 5000, nullptr);
    return node;
}

// Arg 1: over TLS; 0: the plain node link, for what TLS adds to the node path.
void BM_Tls_NodeOneWay(benchmark::State& state) {
    const LyrU32 node = SelfNode(state.range(0) != 0);
    if (node == 0) {
        state.SkipWithError("no node to this process");
        return;
    }
    char body[kFrame];
    std::memset(body, 'n', sizeof body);
    const uint64_t start = g_arrived.load();
    uint64_t posted = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            if (LyrPost(LYR_MAKE_ID(kSinkApp, 1), kEvData, body, kFrame, node, LYR_MAKE_ID(kSinkApp, 1), 0, 2000) !=
                0) {
                state.SkipWithError("post failed");
                return;
            }
        }
        posted += kBatch;
    }
    while (g_arrived.load() - start < posted) std::this_thread::yield();
    state.SetItemsProcessed(static_cast<int64_t>(posted));
    state.SetBytesProcessed(static_cast<int64_t>(posted * (39 + kFrame)));
}

BENCHMARK(BM_Tls_RawOpenSslBatched)->Arg(64)->Arg(39 + kFrame)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Tls_LyrSession)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Tls_NodeOneWay)->Arg(1)->Arg(0)->UseRealTime()->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (!MakeCertificates()) {
        fprintf(stderr, "tls_bench: openssl could not make the certificates in %s\n", g_dir.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (IsLyrInitd()) LyrQuit();
    std::system(("rm -rf " + g_dir).c_str());
    return 0;
}
