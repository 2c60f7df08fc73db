/*
 * Offers stream sockets through C calls that return 1 for success and 0 for failure. SockSend
 * loops until the whole buffer is handed over, each piece going through a replaceable send
 * function. Receives share one helper that prints nothing and passes the error number back, and
 * SockRecv adds the report.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "lyr.h"
#include "os/os_internal.h"
#include "os/os_report.h"

namespace lyr {

namespace {

// Three attempts mean two pauses, about 100 ms, before SockSend gives up.
constexpr int kNoBufsAttempts = 3;
constexpr LyrU32 kNoBufsPauseMs = 50;

constinit std::atomic<SendFunction> g_send{nullptr};
constinit std::atomic<bool> g_sockStarted{false};

// MSG_NOSIGNAL turns a broken connection into an EPIPE error; without it SIGPIPE would by default
// end the process.
ssize_t SendOnce(int sock, const void* buf, size_t len) {
    SendFunction fn = g_send.load(std::memory_order_acquire);
    if (fn) return fn(sock, buf, len, MSG_NOSIGNAL);
    return ::send(sock, buf, len, MSG_NOSIGNAL);
}

}  // namespace

void SetSendFunctionForTest(SendFunction fn) { g_send.store(fn, std::memory_order_release); }

namespace {

// On failure `outBytes` is left as it was. An error of 0 with result 0 means refused arguments or
// an orderly close.
int RecvQuiet(int sock, void* buf, uint32_t size, uint32_t* outBytes, int* outErr, int flags) {
    if (outErr) *outErr = 0;
    if (sock == -1 || !buf) return 0;
    // Answered without a call, because a recv of zero bytes returns 0 and would be taken for a
    // close below.
    if (size == 0) {
        if (outBytes) *outBytes = 0;
        return 1;
    }
    ssize_t n;
    do {
        errno = 0;  // an orderly close leaves no error number behind
        n = ::recv(sock, buf, size, flags);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        if (outErr) *outErr = errno;
        return 0;
    }
    if (outBytes) *outBytes = static_cast<uint32_t>(n);
    return 1;
}

}  // namespace

int SockRecvQuiet(int sock, void* buf, uint32_t size, uint32_t* outBytes, int* outErr) {
    return RecvQuiet(sock, buf, size, outBytes, outErr, 0);
}

// With nothing waiting this returns 0 and EAGAIN in `outErr`.
int SockRecvQuietNoWait(int sock, void* buf, uint32_t size, uint32_t* outBytes, int* outErr) {
    return RecvQuiet(sock, buf, size, outBytes, outErr, MSG_DONTWAIT);
}

void SockRecvReport(int err) { OsReport("Lyr: sock receive error, errno %d\n", err); }

}  // namespace lyr

extern "C" {

LYR_API int SockInit(void) {
    // Linux sockets need no start-up; the flag keeps the call's contract.
    lyr::g_sockStarted.store(true, std::memory_order_relaxed);
    return 1;
}

LYR_API int SockSend(int sock, const void* buf, LyrU32 length) {
    if (sock == -1 || !buf) return 0;
    const auto* p = static_cast<const char*>(buf);
    LyrU32 sent = 0;
    int failures = 0;  // ENOBUFS attempts on the current remainder
    while (sent < length) {
        ssize_t n = lyr::SendOnce(sock, p + sent, length - sent);
        if (n >= 0) {
            sent += static_cast<LyrU32>(n);
            // Progress starts a new count, so the limit applies to each remainder and not to the
            // whole buffer.
            failures = 0;
            continue;
        }
        // Saved first, as later calls may overwrite errno.
        int err = errno;
        if (err == EINTR) continue;
        if (err == ENOBUFS && ++failures < lyr::kNoBufsAttempts) {
            LyrTaskDelay(lyr::kNoBufsPauseMs);
            continue;
        }
        lyr::OsReport("Lyr: SockSend error : %d\n", err);
        return 0;
    }
    return 1;
}

LYR_API int SockRecv(int sock, void* buf, LyrU32 size, LyrU32* outBytes) {
    int err = 0;
    if (lyr::SockRecvQuiet(sock, buf, size, outBytes, &err)) return 1;
    // Refused arguments stay silent; an orderly close is reported with errno 0.
    if (sock != -1 && buf) lyr::SockRecvReport(err);
    return 0;
}

LYR_API int SockClose(int sock) {
    if (sock == -1) return 0;
    // Linux releases the descriptor even when close reports EINTR.
    return ::close(sock) == 0 || errno == EINTR ? 1 : 0;
}

LYR_API int SockCleanup(void) { return 1; }

}  // extern "C"
