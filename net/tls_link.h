// tls_link.h: TLS 1.3 over a node's connected socket (OpenSSL).
//
// A secure node link is the plain node stream carried inside TLS 1.3: the
// frames are the same bytes, only encrypted and authenticated. Both ends
// prove who they are before a byte of the node protocol passes, either with
// certificates signed by one CA (each end verifies the other's) or with a
// pre-shared key and its identity. Nothing here touches a node record; the
// pieces are a context made once from the settings, a session per
// connection and, in tls_handshake_gate.h, the bound on handshakes in
// progress.
//
// How it sits under the node transport (one loop reads every node socket,
// one writer at a time drains a node's outbound byte queue):
//
// - Ownership. A TlsSession belongs to the connection it wraps; once the
//   connection is a node, the session lives in the node's record and is
//   destroyed with it, after the loop has taken the descriptor out of its
//   wait and before the descriptor is closed. The session never closes the
//   descriptor and never blocks; OpenSSL reaches the socket only through the
//   session's own BIO, which calls os/'s non-blocking receive and send
//   (MSG_NOSIGNAL), so a peer gone away is an error result, not a SIGPIPE.
// - Handshake before the node. An accepted socket is not registered: the
//   loop admits it to the HandshakeGate (a full gate closes it at once),
//   opens a server session and calls Handshake() whenever the socket is
//   ready for what the last step asked for. Only kDone registers it as a
//   node; kFailed, or the gate's deadline passing, closes it, so it never
//   takes a node slot. An outgoing connect does the same as a client after
//   its TCP connect, inside the connect's own time-out, before Regist.
//   A client's kDone also means the server accepted the client's
//   certificate: the client waits for the server's first post-handshake
//   record, which the server sends only after verifying it.
//   Handshake steps do the key exchange and signatures on the loop's own
//   task (about a millisecond of processor each); the gate bounds how many
//   are in progress and for how long, not how fast new ones come.
// - One reader. The loop calls Read() when the socket is readable and keeps
//   calling it until it reports kWantRead (OpenSSL may hold decrypted bytes
//   that no further readiness will announce), feeding the frame assembler
//   with what it gets; kClosed and kFailed delete the node as a failed
//   receive does. kWantWrite from Read means OpenSSL must send first
//   (a key update): the loop treats it as nothing to read now, and the
//   writer's next send finishes it.
// - One writer. Whoever holds the node's writer turn hands the queued bytes
//   to WriteWhatFits() exactly as the plain path hands them to
//   SendWhatFits(); the session copies what fits into its record buffer
//   (kStageBytes) and owns those bytes from then on. While WantsWrite() is
//   true the session holds bytes the socket has not taken: the writer waits
//   for writability and calls Flush() (or WriteWhatFits again) before it
//   gives up its turn.
// - Reader and writer at once. An SSL object is not safe for two tasks, so
//   every OpenSSL call on it runs under the session's lock. Each call is
//   non-blocking and handles at most what the socket holds or takes now
//   (a write at most kStageBytes), so neither side waits on the other for
//   longer than the crypto of one such call.
// - Who may connect. In certificate mode every certificate the CA file
//   vouches for (and in date) is a node; its name is not matched against
//   the address, and PeerName gives it for the node listing. In PSK mode
//   every holder of the key and identity is. Sessions are never resumed.
//
// Failure texts come from OpenSSL's error queue (and the certificate check's
// verdict) through one helper and name the step that failed.
#ifndef LYR_NET_TLS_LINK_H
#define LYR_NET_TLS_LINK_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/sync.h"
#include "os/tcp.h"

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

namespace lyr {

// What a process needs to speak TLS on its node links.
struct TlsSettings {
    enum class Mode : uint8_t {
        kCertificate,   // own certificate and key, peers verified against the CA file
        kPreSharedKey,  // one key and identity shared by every node; no certificates
    };
    Mode mode = Mode::kCertificate;
    std::string caFile;        // PEM: the CA(s) a peer's certificate must chain to
    std::string certFile;      // PEM: this process's certificate (chain)
    std::string keyFile;       // PEM: its private key
    std::string pskIdentity;   // 1 to 128 bytes
    std::vector<uint8_t> psk;  // 16 to 64 bytes
};

// Results of making a context.
enum class TlsSetupResult : uint8_t {
    kOk,
    kBadSettings,  // a field missing, or a key or identity of the wrong size
    kNoLibrary,    // OpenSSL could not make a context
    kCaFile,       // the CA file could not be read
    kCertificate,  // the own certificate could not be read
    kKey,          // the key could not be read, or does not match the certificate
};

// The settings made ready for sessions. Made once per process before any
// secure link; read-only afterwards, so any task may open sessions on it.
// It must outlive every session opened on it.
class TlsContext {
public:
    // A context, or null with the reason in *result and a text in *text.
    static std::unique_ptr<TlsContext> Create(const TlsSettings& settings, TlsSetupResult* result, std::string* text);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    TlsSettings::Mode mode() const { return settings_.mode; }
    const TlsSettings& settings() const { return settings_; }
    ssl_ctx_st* native() const { return ctx_; }

private:
    TlsContext(const TlsSettings& settings, ssl_ctx_st* ctx) : settings_(settings), ctx_(ctx) {}
    TlsSettings settings_;
    ssl_ctx_st* ctx_;
};

enum class TlsRole : uint8_t { kClient, kServer };

// How one handshake step ended.
enum class TlsStep : uint8_t {
    kWantRead,   // call again when the socket is readable
    kWantWrite,  // call again when the socket is writable
    kDone,       // both ends authenticated; data may flow
    kFailed,     // the link is refused; FailureText says why
};

// How a read, write or flush ended.
enum class TlsIo : uint8_t {
    kOk,         // bytes moved (a read: at least one)
    kWantRead,   // nothing now; wait for readability
    kWantWrite,  // OpenSSL must send first; wait for writability
    kClosed,     // the peer closed the link cleanly (close_notify)
    kFailed,     // the link is broken; FailureText says why
};

// One TLS connection over a connected, non-blocking descriptor that the
// caller keeps owning. Handshake is called by one task at a time until it
// reports kDone or kFailed; afterwards one reader and one writer may call
// Read and WriteWhatFits/Flush at the same time (the session's lock orders
// them). Close may be called by any task once neither is inside a call.
class TlsSession {
public:
    // Bytes of plaintext the session buffers for the writer.
    static constexpr size_t kStageBytes = 64 * 1024;

    // A session, or null with a text (no memory, or OpenSSL refused).
    static std::unique_ptr<TlsSession> Open(TlsContext& context, int fd, TlsRole role, std::string* text);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Makes what progress the socket allows without blocking.
    TlsStep Handshake() EXCLUDES(lock_);

    // Up to `size` bytes into `buf`, *got set to the count (0 unless kOk).
    TlsIo Read(void* buf, size_t size, size_t* got) EXCLUDES(lock_);

    // Takes what fits of `count` pieces: the bytes taken, all of which the
    // session now owns and sends. Each piece is advanced over what was taken
    // of it (a piece taken whole is left with length 0), so the caller goes
    // on from the first piece that is not empty. First sends what it still
    // holds. *failed is set when the link broke.
    size_t WriteWhatFits(IoSlice* pieces, int count, bool* failed) EXCLUDES(lock_);
    // Sends what the session holds: kOk once it holds nothing, kWantWrite
    // while the socket is full, kFailed when the link broke.
    TlsIo Flush() EXCLUDES(lock_);
    // Whether the session holds bytes the socket has not taken yet.
    bool WantsWrite() const EXCLUDES(lock_);

    // Sends close_notify if the socket takes it now, and frees the SSL
    // object; every later call reports kFailed. The descriptor stays open.
    // Safe twice.
    void Close() EXCLUDES(lock_);

    // Why the handshake, a read or a write failed (empty before a failure).
    std::string FailureText() const EXCLUDES(lock_);
    // Who the peer proved to be: its certificate's subject, or the PSK
    // identity. Empty before kDone.
    std::string PeerName() const EXCLUDES(lock_);

private:
    TlsSession(ssl_st* ssl, bio_st* bio, TlsRole role) : ssl_(ssl), bio_(bio), role_(role) {}
    TlsIo FlushLocked() REQUIRES(lock_);
    TlsIo Fail(const char* step, int sslError) REQUIRES(lock_);

    mutable Mutex lock_;
    ssl_st* ssl_ GUARDED_BY(lock_);
    bio_st* bio_ GUARDED_BY(lock_);  // owned by ssl_
    const TlsRole role_;
    bool confirmed_ GUARDED_BY(lock_) = false;  // the handshake reported kDone
    std::string failure_ GUARDED_BY(lock_);
    // Plaintext taken from the writer: bytes [stageOff_, stageLen_) are not
    // yet sent. Kept in place while OpenSSL retries a write over them.
    std::unique_ptr<uint8_t[]> stage_ GUARDED_BY(lock_);
    size_t stageOff_ GUARDED_BY(lock_) = 0;
    size_t stageLen_ GUARDED_BY(lock_) = 0;
};

// "step: reason; reason..." from OpenSSL's error queue (emptied by the call),
// or "step: <fallback>" when the queue holds nothing.
std::string TlsErrorText(const char* step, const char* fallback);

// Gives back what OpenSSL keeps for the calling task (its error queue and
// random generators). Every task calls it as it ends once a context was
// made (the task end hook of os/task.h): OpenSSL's own per-thread cleanup
// comes after the task counts as ended, and the library's cleanup at the
// process's exit would then race it and lose that state.
void TlsTaskEnds();

}  // namespace lyr

#endif  // LYR_NET_TLS_LINK_H
