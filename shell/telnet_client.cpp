/*
 * Keeps the shell's one current client as a socket and a generation number that goes up at every
 * change. Replace and Drop change both under the lock and wake a waiter, and the reader notices by
 * comparing its own copy with Current. While a reader runs, an old socket is only shut down here,
 * and the reader closes it through CloseStale.
 */
#include <cstring>

#include "lyr.h"
#include "os/tcp.h"
#include "shell/shell_state.h"

namespace lyr {

ShellShared& Shell() {
    static constinit ShellShared shared;
    return shared;
}

uint32_t TelnetClient::Replace(int sock) {
    MutexLock hold(lock_);
    SetPrompt(PROMPT_USER);
    int old = sock_;
    sock_ = sock;
    uint32_t gen = gen_.fetch_add(1) + 1;
    if (old != -1) {
        // Shutdown makes a blocked receive return while the descriptor stays taken. Closing it
        // under a running reader could let the number be reused for another socket.
        SocketShutdown(old);
        if (!readerRunning.load()) SockClose(old);
    }
    FutexWake(&gen_, 1);
    return gen;
}

void TelnetClient::Drop(uint32_t gen) {
    MutexLock hold(lock_);
    // Generation 0 drops whoever is current; an outdated one is ignored, so an old client's end
    // cannot drop its successor.
    if (gen != 0 && gen != gen_.load()) return;
    DropLocked();
}

void TelnetClient::DropLocked() {
    int old = sock_;
    sock_ = -1;
    gen_.fetch_add(1);
    if (old != -1) {
        SocketShutdown(old);
        if (!readerRunning.load()) SockClose(old);
    }
    FutexWake(&gen_, 1);
}

int TelnetClient::Print(const char* text) {
    if (text == nullptr) return 0;
    MutexLock hold(lock_);
    if (sock_ == -1) return 0;
    const char* start = text;
    for (const char* p = text;; ++p) {
        if (*p != '\n' && *p != '\0') continue;
        // Sends the run up to the newline and skips an empty one: "ab\n\ncd" goes out as "ab",
        // "\n\r", "\n\r", "cd".
        bool sent = p == start || SockSend(sock_, start, static_cast<LyrU32>(p - start)) != 0;
        if (sent && *p == '\n') sent = SockSend(sock_, "\n\r", 2) != 0;
        if (!sent) {
            // A client that cannot take output is gone. Dropping it here
            // also ends the loop of SockSend's own failure text, which would
            // come back to this client through the screen.
            DropLocked();
            return 0;
        }
        if (*p == '\0') break;
        start = p + 1;
    }
    return 1;
}

void TelnetClient::Current(int* sock, uint32_t* gen) {
    MutexLock hold(lock_);
    *sock = sock_;
    *gen = gen_.load();
}

void TelnetClient::CloseStale(int sock) {
    if (sock == -1) return;
    MutexLock hold(lock_);
    if (sock != sock_) SockClose(sock);
}

// The wait returns at once if gen_ has already moved on from gen, so a change just before the call
// is not slept through.
void TelnetClient::WaitChange(uint32_t gen, int64_t ms) { FutexWait(&gen_, gen, ms); }

int TelnetClient::SockForShow() {
    MutexLock hold(lock_);
    return sock_;
}

}  // namespace lyr
