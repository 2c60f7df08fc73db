// tls_testutil.cpp: certificates, socket pairs and handshake drivers.
#include "net/tls_testutil.h"

#include "lyr.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace lyr::test {

namespace {

// The -nodes option leaves the private key without a passphrase, so the tool never stops to ask
// for one.
constexpr const char* kNewEcKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

// Read only by `openssl ca`, which makes the expired certificate. The file names are relative and
// work because Run() changes into the directory first.
const char* kCaConfig = R"([ ca ]
default_ca = testca
[ testca ]
database = index.txt
new_certs_dir = .
certificate = ca.pem
private_key = ca.key
serial = serial
default_md = sha256
policy = anything
x509_extensions = leaf
[ anything ]
commonName = supplied
[ leaf ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth, clientAuth
)";

// The same extensions as [ leaf ] above, for certificates made with `openssl x509`. Both usages
// are listed because a node may be the client or the server of a link; keep the two lists alike.
const char* kLeafExtensions =
    "basicConstraints = CA:FALSE\n"
    "keyUsage = critical, digitalSignature\n"
    "extendedKeyUsage = serverAuth, clientAuth\n";

bool SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// Failures are kept in error_ instead of being thrown, and the first one stops all further
// commands, so the message names the command that really failed.
TestPki::TestPki() {
    char tmpl[] = "/tmp/lyr-tls-XXXXXX";
    // mkdtemp writes the chosen name into the array, which is why it can't be a string literal. On
    // failure dir_ stays empty, and the destructor then removes nothing.
    if (mkdtemp(tmpl) == nullptr) {
        error_ = "mkdtemp failed";
        return;
    }
    dir_ = tmpl;
    // Each temporary stream is closed at the end of its statement, so the files are complete
    // before the tool reads them.
    std::ofstream(Path("ca.cnf")) << kCaConfig;
    std::ofstream(Path("leaf.ext")) << kLeafExtensions;
    // `openssl ca` wants its database file to exist, even if it is empty, and a serial file with a
    // starting number.
    std::ofstream(Path("index.txt")).flush();
    std::ofstream(Path("serial")) << "1000\n";
    const std::string caExt =
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
    bool ok = Run(std::string("openssl req -x509 ") + kNewEcKey +
                  " -keyout ca.key -out ca.pem -days 30 -subj /CN=lyr-test-ca" + caExt) &&
              Run(std::string("openssl req -x509 ") + kNewEcKey +
                  " -keyout other-ca.key -out other-ca.pem -days 30 -subj /CN=lyr-other-ca" + caExt);
    for (const char* name : {"node-a", "node-b", "stranger", "expired"}) {
        if (!ok) break;
        std::string n(name);
        ok = Run(std::string("openssl req -new ") + kNewEcKey + " -keyout " + n + ".key -out " + n +
                 ".csr -subj /CN=" + n);
        if (!ok) break;
        // The -days option counts from now and can't give a period in the past. This certificate
        // therefore goes through `openssl ca`, which takes explicit start and end dates: 1 January
        // to 1 February 2020.
        if (n == "expired") {
            ok =
                Run("openssl ca -batch -notext -config ca.cnf -in expired.csr -out expired.pem"
                    " -startdate 20200101000000Z -enddate 20200201000000Z");
        } else {
            // Only the stranger is signed by the second CA. Its certificate is sound in every
            // other way, so a refusal can come only from the missing trust.
            std::string ca = n == "stranger" ? "other-ca" : "ca";
            ok = Run("openssl x509 -req -in " + n + ".csr -CA " + ca + ".pem -CAkey " + ca +
                     ".key -CAcreateserial -days 30 -sha256 -extfile leaf.ext -out " + n + ".pem");
        }
    }
}

TestPki::~TestPki() {
    if (dir_.empty()) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

bool TestPki::Run(const std::string& command) {
    // The log is opened after the cd and so lies in the directory itself. It is appended to, which
    // means the text of a failure also shows the output of the commands before it.
    std::string line = "cd '" + dir_ + "' && " + command + " >>tool.log 2>&1";
    if (std::system(line.c_str()) == 0) return true;
    std::ifstream log(Path("tool.log"));
    std::stringstream out;
    out << log.rdbuf();
    error_ = command + " failed:\n" + out.str();
    return false;
}

// Only puts paths together and does not look whether the files exist; tests use this to name
// missing ones.
TlsSettings TestPki::Certificate(const std::string& name, const std::string& ca) const {
    TlsSettings s;
    s.mode = TlsSettings::Mode::kCertificate;
    s.caFile = Path(ca);
    s.certFile = Path(name + ".pem");
    s.keyFile = Path(name + ".key");
    return s;
}

TlsSettings PreSharedKey(const std::string& identity, const std::string& key) {
    TlsSettings s;
    s.mode = TlsSettings::Mode::kPreSharedKey;
    s.pskIdentity = identity;
    // The characters become the key bytes as they are, without hex decoding.
    s.psk.assign(key.begin(), key.end());
    return s;
}

SocketPair MakeSocketPair(int bufferBytes) {
    SocketPair p;
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port was left at 0, so bind picks a free one and getsockname reads it back for the
    // connect below. Test programs running side by side thus don't compete for a fixed port.
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (l >= 0) close(l);
        return p;
    }
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, because TCP settles its window scaling during connection setup, based
    // on the receive buffer.
    if (bufferBytes > 0) {
        setsockopt(c, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
        setsockopt(c, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    }
    // Still a blocking connect. It completes through the listener's backlog before accept is
    // called, so one thread can make both ends.
    if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (c >= 0) close(c);
        close(l);
        return p;
    }
    int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
    if (s < 0) {
        close(c);
        return p;
    }
    int one = 1;
    for (int fd : {c, s}) {
        // Turns off Nagle's algorithm, so small handshake messages leave at once instead of
        // waiting for an acknowledgement.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (bufferBytes > 0) {
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        }
        SetNonBlocking(fd);
    }
    p.client = c;
    p.server = s;
    return p;
}

// Skips ends that are already -1, so a test may close one end itself and a second call does
// nothing.
void ClosePair(SocketPair& p) {
    if (p.client >= 0) close(p.client);
    if (p.server >= 0) close(p.server);
    p.client = p.server = -1;
}

bool DriveHandshake(HandshakeEnd& a, HandshakeEnd& b, std::chrono::milliseconds timeout) {
    auto inProgress = [](const HandshakeEnd& e) {
        return e.last == TlsStep::kWantRead || e.last == TlsStep::kWantWrite;
    };
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Both ends step once before any waiting: until the client has spoken, there is nothing a poll
    // could report.
    a.last = a.step();
    b.last = b.step();
    while (inProgress(a) || inProgress(b)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p[2];
        int n = 0;
        // A finished end is left out of the poll. Its socket could stay ready and turn the wait
        // into a busy loop.
        for (HandshakeEnd* e : {&a, &b}) {
            if (inProgress(*e))
                p[n++] = pollfd{e->fd, static_cast<short>(e->last == TlsStep::kWantRead ? POLLIN : POLLOUT), 0};
        }
        // The result is not needed: both unfinished ends are stepped anyway, and one with nothing
        // to do just asks again. The 50 ms cap is a fallback, and the deadline is checked on each
        // round.
        poll(p, n, static_cast<int>(std::min<long>(left.count(), 50)));
        if (inProgress(a)) a.last = a.step();
        if (inProgress(b)) b.last = b.step();
    }
    return true;
}

RawTlsClient::RawTlsClient(int fd, Kind kind) : ctx_(SSL_CTX_new(TLS_client_method())), ssl_(nullptr) {
    if (ctx_ == nullptr) return;
    if (kind == Kind::kTls12Only) SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    // The client accepts any server, so that a failed handshake comes from the server's refusal.
    // For kNoCertificate nothing more is needed, as a new context holds no certificate.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    if (ssl_ != nullptr) {
        SSL_set_fd(ssl_, fd);
        SSL_set_connect_state(ssl_);
    }
}

RawTlsClient::~RawTlsClient() {
    // Both calls accept null, which covers a constructor that stopped half way.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
}

TlsStep RawTlsClient::Step() {
    if (ssl_ == nullptr) return TlsStep::kFailed;
    int rc = SSL_do_handshake(ssl_);
    if (rc == 1) {
        // Its handshake is over; whether the server took it shows on a read.
        char c;
        size_t n;
        // In TLS 1.3 the client finishes before the server has judged its certificate, so success
        // is not yet proof of acceptance. The peek waits for the server's next word: a refusal
        // arrives as an error, while data gives kDone and stays in place to be read.
        rc = SSL_peek_ex(ssl_, &c, 1, &n);
        if (rc == 1) return TlsStep::kDone;
    }
    switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ:
        return TlsStep::kWantRead;
    case SSL_ERROR_WANT_WRITE:
        return TlsStep::kWantWrite;
    default:
        // OpenSSL's error queue belongs to the thread, and SSL_get_error looks at it. The server
        // session runs on the same thread, so leftovers here could distort its next result.
        ERR_clear_error();
        return TlsStep::kFailed;
    }
}

const char* LinkModeName(LinkMode mode) {
    switch (mode) {
    case LinkMode::kPlain:
        return "Plain";
    case LinkMode::kCertificate:
        return "Certificate";
    case LinkMode::kPsk:
        return "Psk";
    }
    return "?";
}

const TestPki& SharedPki() {
    static TestPki pki;
    // Initialised once, after `pki`, so the directory exists by then. The key file is written only
    // if the certificates were made.
    static const bool keyWritten = [] {
        if (pki.error().empty())
            std::ofstream(pki.Path("psk.hex")) << "00112233445566778899aabbccddeeff0f1e2d3c4b5a6978\n";
        return true;
    }();
    (void)keyWritten;
    return pki;
}

bool ApplyLinkMode(LinkMode mode, const std::string& name, const std::string& ca) {
    // Fetched before the mode is looked at, so the first call makes the certificates even for
    // kPlain.
    const TestPki& pki = SharedPki();
    switch (mode) {
    case LinkMode::kPlain:
        return LyrNodeTlsOff() == 1;
    case LinkMode::kCertificate:
        return pki.error().empty() && LyrNodeTlsCertSet(pki.Path(ca).c_str(), pki.Path(name + ".pem").c_str(),
                                                        pki.Path(name + ".key").c_str()) == 1;
    // Neither `name` nor `ca` matters here: both ends use the same key file and identity, which
    // must match those in PeerLinkArgs.
    case LinkMode::kPsk:
        return pki.error().empty() && LyrNodeTlsPskSet(pki.Path("psk.hex").c_str(), "lyr-test") == 1;
    }
    return false;
}

std::vector<std::string> PeerLinkArgs(LinkMode mode, const std::string& name, const std::string& ca) {
    const TestPki& pki = SharedPki();
    switch (mode) {
    case LinkMode::kPlain:
        break;
    case LinkMode::kCertificate:
        // The files follow the same order as in ApplyLinkMode: CA, certificate, key.
        return {"--tls-cert", pki.Path(ca), pki.Path(name + ".pem"), pki.Path(name + ".key")};
    case LinkMode::kPsk:
        return {"--tls-psk", pki.Path("psk.hex"), "lyr-test"};
    }
    return {};
}

}  // namespace lyr::test
