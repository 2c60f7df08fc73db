// tls_link.cpp: TLS contexts and sessions over OpenSSL.
#include "net/tls_link.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>

#include "os/os_internal.h"
#include "os/task.h"

namespace lyr {

namespace {

// SettingsValid applies these bounds inclusively: a key of 16 or 64 bytes passes, one of 15 or 65
// is refused. The identity limit leaves out the terminating NUL.
constexpr size_t kMinPskLen = 16;
constexpr size_t kMaxPskLen = 64;
constexpr size_t kMaxIdentityLen = 128;

// The descriptor and what the last receive saw, behind the session's BIO.
struct LinkIo {
    // Borrowed: LinkDestroy deletes this struct without closing the descriptor.
    int fd;
    bool eof;
    bool serverSpoke;  // a client saw the server's post-handshake ticket
    // Set only for errors other than would-block, and read by Fail to name the cause. 0 means that
    // no such error has happened.
    int lastErrno;
};

LinkIo* IoOf(BIO* b) { return static_cast<LinkIo*>(BIO_get_data(b)); }

// Maps the socket's result onto the BIO contract: a positive count, -1 with the retry flag for
// "not now", 0 for end of stream, or -1 without the flag for a real error.
int LinkRead(BIO* b, char* out, int len) {
    LinkIo* io = IoOf(b);
    // A retry flag left over from an earlier call would make SSL_get_error report a hard failure
    // as WANT_READ, and the caller would go on waiting on a dead link.
    BIO_clear_retry_flags(b);
    uint32_t got = 0;
    int err = 0;
    if (SockRecvQuietNoWait(io->fd, out, static_cast<uint32_t>(len), &got, &err) == 1) return static_cast<int>(got);
    if (err == EAGAIN || err == EWOULDBLOCK) {
        BIO_set_retry_read(b);
        return -1;
    }
    if (err == 0) {
        io->eof = true;
        return 0;
    }
    io->lastErrno = err;
    return -1;
}

// May report fewer bytes than len when the socket takes only part; OpenSSL then offers the rest
// again.
int LinkWrite(BIO* b, const char* in, int len) {
    LinkIo* io = IoOf(b);
    BIO_clear_retry_flags(b);
    IoSlice piece{const_cast<char*>(in), static_cast<size_t>(len)};
    long n = SendVectorNoWait(io->fd, &piece, 1);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BIO_set_retry_write(b);
        return -1;
    }
    io->lastErrno = errno;
    return -1;
}

long LinkCtrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
    // The BIO buffers nothing, so a flush has nothing to do, but it must report success because
    // OpenSSL flushes during the handshake and takes 0 as a failure.
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return IoOf(b)->eof ? 1 : 0;
    default:
        return 0;
    }
}

// Runs when the BIO's last reference goes, normally from SSL_free in TlsSession::Close. If Open
// gives up before attaching a LinkIo, the data pointer is null and the delete does nothing.
int LinkDestroy(BIO* b) {
    delete IoOf(b);
    BIO_set_data(b, nullptr);
    return 1;
}

// One method table for the process, made on first use (OpenSSL keeps it).
BIO_METHOD* LinkMethod() {
    // A function-local static is initialised once even when several tasks arrive together. A null
    // result is kept too, so Create checks for it on each call.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lyr node link");
        if (m == nullptr) return m;
        BIO_meth_set_read(m, LinkRead);
        BIO_meth_set_write(m, LinkWrite);
        BIO_meth_set_ctrl(m, LinkCtrl);
        BIO_meth_set_destroy(m, LinkDestroy);
        return m;
    }();
    return method;
}

// Where a context keeps its settings, for the PSK callbacks: one slot for
// the process, taken on first use (-1 when OpenSSL has none to give).
int SettingsIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Goes from the session to its context, so the callbacks need no global state. Create refuses a
// negative index, so a session's lookup uses a real slot.
const TlsSettings* SettingsOf(SSL* ssl) {
    return static_cast<const TlsSettings*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SettingsIndex()));
}

unsigned PskClient(SSL* ssl, const char*, char* identity, unsigned maxIdentity, unsigned char* psk, unsigned maxPsk) {
    const TlsSettings* s = SettingsOf(ssl);
    // Returning 0 tells OpenSSL that there is no key. The identity is copied with its NUL, hence
    // the + 1: 128 bytes of identity need room for 129.
    if (s == nullptr || s->pskIdentity.size() + 1 > maxIdentity || s->psk.size() > maxPsk) return 0;
    std::memcpy(identity, s->pskIdentity.c_str(), s->pskIdentity.size() + 1);
    std::memcpy(psk, s->psk.data(), s->psk.size());
    return static_cast<unsigned>(s->psk.size());
}

unsigned PskServer(SSL* ssl, const char* identity, unsigned char* psk, unsigned maxPsk) {
    const TlsSettings* s = SettingsOf(ssl);
    // The identity arrives as a C string, so a configured one with an embedded NUL could never
    // compare equal; SettingsValid refuses those up front.
    if (s == nullptr || identity == nullptr || s->pskIdentity != identity || s->psk.size() > maxPsk) return 0;
    std::memcpy(psk, s->psk.data(), s->psk.size());
    return static_cast<unsigned>(s->psk.size());
}

// A client learns that the server accepted it from the ticket the server
// sends after checking the client's Finished and certificate.
int TicketSeen(SSL* ssl, SSL_SESSION*) {
    BIO* b = SSL_get_rbio(ssl);
    // OpenSSL calls this from within SSL_do_handshake or SSL_peek_ex, which Handshake runs under
    // the session's lock, so the flag needs no lock of its own.
    if (b != nullptr) IoOf(b)->serverSpoke = true;
    return 0;  // not kept: node links never resume
}

// Checks only presence and sizes. Whether the files can be read, and whether key and certificate
// match, comes out later in LoadCertificates.
bool SettingsValid(const TlsSettings& s) {
    if (s.mode == TlsSettings::Mode::kCertificate) {
        return !s.caFile.empty() && !s.certFile.empty() && !s.keyFile.empty();
    }
    return !s.pskIdentity.empty() && s.pskIdentity.size() <= kMaxIdentityLen &&
           s.pskIdentity.find('\0') == std::string::npos && s.psk.size() >= kMinPskLen && s.psk.size() <= kMaxPskLen;
}

// On failure fills *text and leaves ctx for the caller to free. The certificate is loaded before
// the key because the key check compares against the certificate already in the context.
TlsSetupResult LoadCertificates(SSL_CTX* ctx, const TlsSettings& s, std::string* text) {
    if (SSL_CTX_load_verify_locations(ctx, s.caFile.c_str(), nullptr) != 1) {
        *text = TlsErrorText("CA file", s.caFile.c_str());
        return TlsSetupResult::kCaFile;
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, s.certFile.c_str()) != 1) {
        *text = TlsErrorText("certificate", s.certFile.c_str());
        return TlsSetupResult::kCertificate;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, s.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        *text = TlsErrorText("key", s.keyFile.c_str());
        return TlsSetupResult::kKey;
    }
    // One context serves both roles. The second flag matters on the server side: without it, a
    // client that sends no certificate at all would pass.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return TlsSetupResult::kOk;
}

}  // namespace

void TlsTaskEnds() { OPENSSL_thread_stop(); }

std::string TlsErrorText(const char* step, const char* fallback) {
    std::string text(step);
    text += ": ";
    bool any = false;
    char buf[256];
    // Takes the oldest error first, from the calling thread's own queue, so this must run on the
    // task whose OpenSSL call failed and before another call clears the queue.
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        if (any) text += "; ";
        ERR_error_string_n(e, buf, sizeof buf);
        // "error:0A000086:SSL routines::certificate verify failed": the reason is what a reader needs.
        const char* reason = ERR_reason_error_string(e);
        text += reason != nullptr ? reason : buf;
        any = true;
    }
    if (!any) text += fallback;
    return text;
}

std::unique_ptr<TlsContext> TlsContext::Create(const TlsSettings& settings, TlsSetupResult* result, std::string* text) {
    // Errors left on this task by earlier OpenSSL work would otherwise turn up in the text of a
    // failure here.
    ERR_clear_error();
    if (!SettingsValid(settings)) {
        *result = TlsSetupResult::kBadSettings;
        *text = settings.mode == TlsSettings::Mode::kCertificate
                    ? "settings: certificate mode needs a CA file, a certificate and a key"
                    : "settings: a pre-shared key needs an identity of 1 to 128 bytes and a key of 16 to 64 bytes";
        return nullptr;
    }
    const int index = SettingsIndex();
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr || index < 0 || LinkMethod() == nullptr) {
        SSL_CTX_free(ctx);
        *result = TlsSetupResult::kNoLibrary;
        *text = TlsErrorText("context", "OpenSSL could not make a context");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // Partial writes let FlushLocked advance after each record instead of waiting for the whole
    // stage to go.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // One socket read may now pull in several records, so bytes can be waiting inside OpenSSL
    // while the descriptor shows nothing readable. This is why a reader must go on until
    // kWantRead.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);
    // One ticket, for the client's proof that the server accepted it; the
    // server keeps no session, so a ticket never resumes a link.
    SSL_CTX_set_num_tickets(ctx, 1);
    // The client cache flag is what makes OpenSSL call TicketSeen at all; the other flag keeps the
    // session out of the internal cache.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    // Under TLS 1.3 the server still sends its ticket with this option, but one that merely refers
    // to state on the server, and the cache mode above stores none there.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_sess_set_new_cb(ctx, TicketSeen);

    TlsSetupResult r = TlsSetupResult::kOk;
    if (settings.mode == TlsSettings::Mode::kCertificate) {
        r = LoadCertificates(ctx, settings, text);
    } else {
        SSL_CTX_set_psk_client_callback(ctx, PskClient);
        SSL_CTX_set_psk_server_callback(ctx, PskServer);
    }
    if (r != TlsSetupResult::kOk) {
        SSL_CTX_free(ctx);
        *result = r;
        return nullptr;
    }
    std::unique_ptr<TlsContext> c(new (std::nothrow) TlsContext(settings, ctx));
    if (c == nullptr) {
        SSL_CTX_free(ctx);
        *result = TlsSetupResult::kNoLibrary;
        *text = "context: no memory";
        return nullptr;
    }
    // Points at the context's own copy of the settings, not the caller's. The object is on the
    // heap, so the address holds when the unique_ptr is moved.
    SSL_CTX_set_ex_data(ctx, index, &c->settings_);
    SetTaskEndHook(&TlsTaskEnds);
    *result = TlsSetupResult::kOk;
    text->clear();
    return c;
}

TlsContext::~TlsContext() {
    SSL_CTX_free(ctx_);
    // The vector's destructor frees its memory without overwriting it, so the key is wiped here
    // first.
    if (!settings_.psk.empty()) OPENSSL_cleanse(settings_.psk.data(), settings_.psk.size());
}

std::unique_ptr<TlsSession> TlsSession::Open(TlsContext& context, int fd, TlsRole role, std::string* text) {
    ERR_clear_error();
    // Each allocation is tried only if the one before it succeeded, so the single null check on s
    // covers all five.
    SSL* ssl = SSL_new(context.native());
    BIO* bio = ssl != nullptr ? BIO_new(LinkMethod()) : nullptr;
    LinkIo* io = bio != nullptr ? new (std::nothrow) LinkIo{fd, false, false, 0} : nullptr;
    std::unique_ptr<uint8_t[]> stage(io != nullptr ? new (std::nothrow) uint8_t[kStageBytes] : nullptr);
    std::unique_ptr<TlsSession> s(stage != nullptr ? new (std::nothrow) TlsSession(ssl, bio, role) : nullptr);
    if (s == nullptr) {
        *text = TlsErrorText("session", "no memory");
        // The BIO does not hold io yet, so freeing the BIO would not free it. Once BIO_set_data
        // has run, LinkDestroy does that.
        delete io;
        BIO_free(bio);
        SSL_free(ssl);
        return nullptr;
    }
    BIO_set_data(bio, io);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);  // the SSL object owns the BIO from here on
    if (role == TlsRole::kClient) {
        SSL_set_connect_state(ssl);
    } else {
        SSL_set_accept_state(ssl);
    }
    MutexLock l(s->lock_);
    s->stage_ = std::move(stage);
    return s;
}

TlsSession::~TlsSession() { Close(); }

// Records why the link broke, with the lock held. The text starts with the step and so is never
// empty, which lets a non-empty failure_ serve as the broken mark that later handshakes, reads and
// writes check.
TlsIo TlsSession::Fail(const char* step, int sslError) {
    std::string why;
    long verdict = ssl_ != nullptr ? SSL_get_verify_result(ssl_) : X509_V_OK;
    LinkIo* io = bio_ != nullptr ? IoOf(bio_) : nullptr;
    if (sslError == SSL_ERROR_SYSCALL && io != nullptr && io->lastErrno != 0) {
        why = TlsErrorText(step, strerror(io->lastErrno));
    } else if (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN) {
        why = TlsErrorText(step, "the peer closed the connection");
    } else {
        why = TlsErrorText(step, "refused");
    }
    // Adds the certificate check's own verdict, giving for example "handshake: certificate verify
    // failed (certificate has expired)".
    if (verdict != X509_V_OK) {
        why += " (";
        why += X509_verify_cert_error_string(verdict);
        why += ")";
    }
    // The first failure is kept, since later ones tend to be its consequences.
    if (failure_.empty()) failure_ = why;
    return TlsIo::kFailed;
}

TlsStep TlsSession::Handshake() {
    MutexLock l(lock_);
    if (ssl_ == nullptr || !failure_.empty()) return TlsStep::kFailed;
    if (confirmed_) return TlsStep::kDone;
    // SSL_get_error also looks at the error queue: a stale entry would turn a plain WANT_READ into
    // a fatal error. Hence the clearing before each SSL call whose result is examined.
    ERR_clear_error();
    // Returns 1 at once when the handshake has already finished, so a client called again while
    // waiting for the ticket passes straight on to the peek.
    int rc = SSL_do_handshake(ssl_);
    if (rc != 1) {
        int e = SSL_get_error(ssl_, rc);
        if (e == SSL_ERROR_WANT_READ) return TlsStep::kWantRead;
        if (e == SSL_ERROR_WANT_WRITE) return TlsStep::kWantWrite;
        Fail("handshake", e);
        return TlsStep::kFailed;
    }
    if (role_ == TlsRole::kClient && !IoOf(bio_)->serverSpoke) {
        // The client's side of the handshake is over before the server has
        // checked the client; wait for the server's ticket (or its refusal).
        char probe;
        size_t n = 0;
        ERR_clear_error();
        // Peeking makes OpenSSL process the ticket, which runs TicketSeen, yet leaves application
        // data in place. If the ticket and the first frame arrive together, the frame is still
        // there for Read.
        rc = SSL_peek_ex(ssl_, &probe, 1, &n);
        if (rc != 1) {
            int e = SSL_get_error(ssl_, rc);
            // The flag is tested again because the peek may have handled the ticket and then found
            // nothing more, which ends in WANT_READ although the server has accepted.
            if (!IoOf(bio_)->serverSpoke) {
                if (e == SSL_ERROR_WANT_READ) return TlsStep::kWantRead;
                if (e == SSL_ERROR_WANT_WRITE) return TlsStep::kWantWrite;
                Fail("handshake", e);
                return TlsStep::kFailed;
            }
            // Accepted; whatever came after the ticket (a close, say) is
            // for the next Read to report.
            ERR_clear_error();
        }
    }
    confirmed_ = true;
    return TlsStep::kDone;
}

TlsIo TlsSession::Read(void* buf, size_t size, size_t* got) {
    *got = 0;
    MutexLock l(lock_);
    if (ssl_ == nullptr || !confirmed_ || !failure_.empty()) return TlsIo::kFailed;
    ERR_clear_error();
    int rc = SSL_read_ex(ssl_, buf, size, got);
    if (rc == 1) return TlsIo::kOk;
    *got = 0;
    int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ) return TlsIo::kWantRead;
    if (e == SSL_ERROR_WANT_WRITE) return TlsIo::kWantWrite;
    // A clean close is not recorded as a failure, so FailureText stays empty after it.
    if (e == SSL_ERROR_ZERO_RETURN) return TlsIo::kClosed;
    return Fail("read", e);
}

TlsIo TlsSession::FlushLocked() {
    while (stageOff_ < stageLen_) {
        size_t n = 0;
        ERR_clear_error();
        // After a want result the next call starts at the same offset with the same or a greater
        // length, as OpenSSL requires of a retry. With partial writes one call sends at most a
        // record: 40000 staged bytes go as 16384, 16384 and 7232.
        int rc = SSL_write_ex(ssl_, stage_.get() + stageOff_, stageLen_ - stageOff_, &n);
        if (rc != 1) {
            int e = SSL_get_error(ssl_, rc);
            if (e == SSL_ERROR_WANT_WRITE) return TlsIo::kWantWrite;
            if (e == SSL_ERROR_WANT_READ) return TlsIo::kWantRead;
            return Fail("write", e);
        }
        stageOff_ += n;
    }
    stageOff_ = stageLen_ = 0;
    return TlsIo::kOk;
}

// Alternates between filling the stage and flushing it until the pieces run out or the socket
// stops taking. With 100000 bytes and a willing socket, the first round takes 65536 and the second
// 34464. If the socket stops after 16384, the call returns 65536, and the next one copies nothing
// until the remaining 49152 have gone.
size_t TlsSession::WriteWhatFits(IoSlice* pieces, int count, bool* failed) {
    *failed = false;
    MutexLock l(lock_);
    if (ssl_ == nullptr || !confirmed_ || !failure_.empty()) {
        *failed = true;
        return 0;
    }
    size_t taken = 0;
    IoSlice* at = pieces;
    for (;;) {
        // Append behind what OpenSSL may be retrying over; the buffer moves
        // to its start only once everything in it has gone.
        while (count > 0 && stageLen_ < kStageBytes) {
            size_t n = std::min(at->len, kStageBytes - stageLen_);
            std::memcpy(stage_.get() + stageLen_, at->base, n);
            stageLen_ += n;
            taken += n;
            at->base = static_cast<char*>(at->base) + n;
            at->len -= n;
            // An empty piece copies 0 bytes and is stepped over here, so it cannot stall the loop.
            if (at->len == 0) {
                ++at;
                --count;
            }
        }
        TlsIo r = FlushLocked();
        if (r == TlsIo::kFailed) {
            *failed = true;
            // The pieces have already been advanced over these bytes, so the count is returned
            // even though the link broke.
            return taken;
        }
        // With no pieces given, the call has still flushed what was staged.
        if (r != TlsIo::kOk || count == 0) return taken;
    }
}

TlsIo TlsSession::Flush() {
    MutexLock l(lock_);
    if (ssl_ == nullptr || !confirmed_ || !failure_.empty()) return TlsIo::kFailed;
    return FlushLocked();
}

bool TlsSession::WantsWrite() const {
    MutexLock l(lock_);
    return stageOff_ < stageLen_;
}

void TlsSession::Close() {
    MutexLock l(lock_);
    if (ssl_ == nullptr) return;
    // OpenSSL forbids SSL_shutdown after a fatal error, and before the handshake is confirmed
    // there is no link to close politely.
    if (confirmed_ && failure_.empty()) {
        ERR_clear_error();
        SSL_shutdown(ssl_);  // one try: the close_notify goes if the socket takes it
    }
    ERR_clear_error();
    // Also frees the BIO and, through LinkDestroy, its LinkIo, so bio_ dangles until it is cleared
    // below.
    SSL_free(ssl_);
    ssl_ = nullptr;
    bio_ = nullptr;
    stage_.reset();
    // Staged bytes not yet sent are dropped, and WantsWrite turns false. failure_ is kept, so its
    // text can still be read after closing.
    stageOff_ = stageLen_ = 0;
}

std::string TlsSession::FailureText() const {
    MutexLock l(lock_);
    return failure_;
}

std::string TlsSession::PeerName() const {
    MutexLock l(lock_);
    if (ssl_ == nullptr || !confirmed_) return std::string();
    // A borrowed pointer that lives as long as the SSL object, so it is not freed here.
    X509* peer = SSL_get0_peer_certificate(ssl_);
    if (peer != nullptr) {
        char buf[256];
        // A subject longer than 255 characters is cut to fit the buffer.
        X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
        return buf;
    }
    const char* id = SSL_get_psk_identity(ssl_);
    if (id != nullptr) return id;
    // If OpenSSL reports no identity, the configured one stands in: in this mode all nodes share
    // it, so the peer's is the same.
    const TlsSettings* s = SettingsOf(ssl_);
    return s != nullptr && s->mode == TlsSettings::Mode::kPreSharedKey ? s->pskIdentity : std::string();
}

}  // namespace lyr
