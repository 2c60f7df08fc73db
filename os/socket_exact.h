// socket_exact.h: whole-message sends and receives on a blocking stream
// socket, for request/reply exchanges such as a proxy's negotiation.
//
// None of these prints a text; errno is kept for the caller's own. Any task
// may call them on a socket it owns; none takes a lock. A time-out of 0
// waits without limit.
#ifndef LYR_OS_SOCKET_EXACT_H
#define LYR_OS_SOCKET_EXACT_H

#include <cstdint>

namespace lyr {

// Sends all `len` bytes (MSG_NOSIGNAL, retried on EINTR and partial sends):
// true, or false (errno kept) for -1, a null buffer or a failed send.
bool SendExact(int fd, const void* buf, uint32_t len);

// Waits for the socket to become readable (or closed, or failed):
// > 0 readable, 0 on time-out, < 0 when the wait failed (errno kept).
// Interruptions are retried against the same deadline.
int WaitReadable(int fd, uint32_t timeoutMs);

// How RecvExact ended.
struct ExactRecv {
    // The result of the last wait, as WaitReadable gives it: > 0 unless the
    // time-out passed (0) or the wait failed (< 0) before the last byte.
    int wait;
    // Bytes stored, at most the length asked for.
    uint32_t got;
    // True when all the bytes asked for arrived.
    bool Complete(uint32_t len) const { return got == len; }
};

// Receives exactly `len` bytes into `buf`, in as many pieces as the stream
// delivers them, all within `timeoutMs` from the call. Never reads beyond
// `len`: whatever follows stays in the socket for the next reader. Ends
// early (got < len, wait > 0) when the peer closes the stream or a receive
// fails; ends with got < len and wait <= 0 when the time-out passes first or
// a wait fails.
ExactRecv RecvExact(int fd, void* buf, uint32_t len, uint32_t timeoutMs);

}  // namespace lyr

#endif  // LYR_OS_SOCKET_EXACT_H
