/*
 * Moves whole messages over a stream that may deliver them in pieces. RecvExact fixes one deadline
 * at the start and polls for the time left before each recv, so a slow trickle of bytes cannot
 * stretch the time-out. WaitReadable shares the same wait loop.
 */
#include "os/socket_exact.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "lyr.h"

namespace lyr {

namespace {

// Milliseconds left until `deadline` for poll: -1 without a limit.
int PollTimeout(bool limited, uint64_t deadline) {
    if (!limited) return -1;
    uint64_t now = LyrTickGet64();
    if (now >= deadline) return 0;
    // The return above keeps this unsigned subtraction from wrapping.
    uint64_t left = deadline - now;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

int WaitReadableUntil(int fd, bool limited, uint64_t deadline) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, PollTimeout(limited, deadline));
        if (rc < 0 && errno == EINTR) continue;
        // poll counts a closed descriptor as a success with POLLNVAL set, so it is turned into a
        // failure here. Hang-ups and errors pass as readable, and the next recv reveals them.
        if (rc > 0 && (p.revents & POLLNVAL) != 0) {
            errno = EBADF;
            return -1;
        }
        return rc;
    }
}

}  // namespace

bool SendExact(int fd, const void* buf, uint32_t len) {
    if (fd < 0 || buf == nullptr) {
        errno = EBADF;
        return false;
    }
    const auto* p = static_cast<const char*>(buf);
    uint32_t sent = 0;
    while (sent < len) {
        ssize_t n = ::send(fd, p + sent, len - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        sent += static_cast<uint32_t>(n);
    }
    return true;
}

int WaitReadable(int fd, uint32_t timeoutMs) {
    return WaitReadableUntil(fd, timeoutMs != 0, LyrTickGet64() + timeoutMs);
}

ExactRecv RecvExact(int fd, void* buf, uint32_t len, uint32_t timeoutMs) {
    const bool limited = timeoutMs != 0;
    const uint64_t deadline = LyrTickGet64() + timeoutMs;
    auto* p = static_cast<char*>(buf);
    // Starting at 1 makes a length of 0 complete without any wait.
    ExactRecv r{1, 0};
    while (r.got < len) {
        r.wait = WaitReadableUntil(fd, limited, deadline);
        if (r.wait <= 0) return r;
        ssize_t n;
        do {
            n = ::recv(fd, p + r.got, len - r.got, 0);
        } while (n < 0 && errno == EINTR);
        // `wait` is still positive here, which tells a close or failed recv from a time-out.
        if (n <= 0) return r;
        r.got += static_cast<uint32_t>(n);
    }
    return r;
}

}  // namespace lyr
