// shell_state.h: the state the shell's tasks share.
//
// The telnet daemon (accept), the shell reader (input, "bye"), the log task
// (TelePrint) and LyrQuit all touch the client socket. One lock guards its
// number; only the reader closes a client socket, and only after it has
// stopped being the client, so that a number the kernel hands out again is
// never written to or shut down by mistake.
#ifndef LYR_SHELL_SHELL_STATE_H
#define LYR_SHELL_SHELL_STATE_H

#include <atomic>
#include <cstdint>

#include "os/sync.h"

namespace lyr {

enum PromptState : uint32_t {
    PROMPT_NONE = 0,
    PROMPT_USER = 1,
    PROMPT_PASSWORD = 2,
    PROMPT_COMMAND = 3,
};

class TelnetClient {
public:
    // Makes `sock` (-1 for none) the client: the shell goes back to
    // PROMPT_USER first, the previous client is shut down (its reader closes
    // it) and the reader is woken. Returns the new generation. Daemon only.
    uint32_t Replace(int sock);
    // Drops the client of generation `gen` (any when `gen` is 0): shut down,
    // no client afterwards. Nothing when another client has come since.
    void Drop(uint32_t gen);
    // Sends a NUL-terminated text with every "\n" as "\n\r": 1, or 0 for a
    // null text or without a client.
    int Print(const char* text);

    // The reader's view: the current socket and generation.
    void Current(int* sock, uint32_t* gen);
    // Closes a socket that is no longer the client (reader only), under the
    // lock so that no sender is writing to its number meanwhile.
    void CloseStale(int sock);
    uint32_t Generation() const { return gen_.load(); }
    // Waits at most `ms` for a generation other than `gen`.
    void WaitChange(uint32_t gen, int64_t ms);
    int SockForShow();
    // Set while a reader task exists; without one the daemon closes the
    // sockets it replaces.
    std::atomic<bool> readerRunning{false};

private:
    void DropLocked() REQUIRES(lock_);

    Mutex lock_;
    int sock_ GUARDED_BY(lock_) = -1;
    std::atomic<uint32_t> gen_{1};
};

struct ShellShared {
    std::atomic<uint32_t> promptState{PROMPT_NONE};
    std::atomic<int> listenSock{-1};
    std::atomic<uint16_t> port{0};
    TelnetClient client;
    // The generation of the client the reader is serving: "bye" drops that
    // one, never a client that has replaced it meanwhile.
    std::atomic<uint32_t> readerGen{0};
    // The generation of the client the greeting has shown its first prompt.
    std::atomic<uint32_t> greetedGen{0};
    // Woken (changed) at the shell's shutdown, for a daemon without a port.
    std::atomic<uint32_t> stopWord{0};
};

ShellShared& Shell();

inline PromptState CurrentPrompt() { return static_cast<PromptState>(Shell().promptState.load()); }
inline void SetPrompt(PromptState s) { Shell().promptState.store(s); }

}  // namespace lyr

#endif  // LYR_SHELL_SHELL_STATE_H
