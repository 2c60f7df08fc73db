// tls_testutil.h: certificates, socket pairs and handshake drivers for the
// secure link tests (tests only).
#ifndef LYR_NET_TLS_TESTUTIL_H
#define LYR_NET_TLS_TESTUTIL_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "net/tls_link.h"

namespace lyr::test {

// A CA, a second CA and certificates made with the openssl tool in a fresh
// directory, removed by the destructor. Files (PEM): ca.pem, other-ca.pem,
// node-a.{pem,key}, node-b.{pem,key} (signed by ca), stranger.{pem,key}
// (signed by other-ca) and expired.{pem,key} (signed by ca, valid in
// January 2020 only).
class TestPki {
public:
    TestPki();
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    // Empty when everything was made; else what failed, with the tool's output.
    const std::string& error() const { return error_; }
    std::string Path(const std::string& file) const { return dir_ + "/" + file; }
    // Certificate settings for `name` (node-a, stranger, ...) trusting `ca`.
    TlsSettings Certificate(const std::string& name, const std::string& ca = "ca.pem") const;

private:
    bool Run(const std::string& command);
    std::string dir_;
    std::string error_;
};

TlsSettings PreSharedKey(const std::string& identity, const std::string& key);

// Two connected, non-blocking TCP sockets over 127.0.0.1 (-1 both when that
// failed). `bufferBytes` > 0 sets both ends' send and receive buffers.
struct SocketPair {
    int client = -1;
    int server = -1;
};
SocketPair MakeSocketPair(int bufferBytes = 0);
void ClosePair(SocketPair& p);

// One end of a handshake as the driver sees it.
struct HandshakeEnd {
    int fd;
    std::function<TlsStep()> step;
    TlsStep last = TlsStep::kWantRead;
};
// Steps both ends, waiting on their sockets for what each asked, until
// neither is in progress or `timeout` passes. False on time-out.
bool DriveHandshake(HandshakeEnd& a, HandshakeEnd& b, std::chrono::milliseconds timeout);

// A raw OpenSSL client that a secure node must refuse: it may offer no
// certificate at all, or speak at most TLS 1.2; it does not check the server.
class RawTlsClient {
public:
    enum class Kind { kNoCertificate, kTls12Only };
    RawTlsClient(int fd, Kind kind);
    ~RawTlsClient();
    TlsStep Step();

private:
    struct ssl_ctx_st* ctx_;
    struct ssl_st* ssl_;
};

// The modes the node tests run their links in.
enum class LinkMode { kPlain, kCertificate, kPsk };
const char* LinkModeName(LinkMode mode);

// One set of certificates (and a PSK file, psk.hex, identity "lyr-test")
// for the whole test program, made on first use.
const TestPki& SharedPki();
// Makes `mode` this process's mode with the certificate of `name` (before
// LyrInit): true when it took.
bool ApplyLinkMode(LinkMode mode, const std::string& name = "node-a", const std::string& ca = "ca.pem");
// The arguments that put node_peer_testhost in `mode` with the
// certificate of `name`.
std::vector<std::string> PeerLinkArgs(LinkMode mode, const std::string& name = "node-b",
                                      const std::string& ca = "ca.pem");

}  // namespace lyr::test

#endif  // LYR_NET_TLS_TESTUTIL_H
