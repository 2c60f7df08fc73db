// LyrShellStart and LyrShellExit: a local telnet client on the shell's port.
#include <cstdio>
#include <cstdlib>

#include "lyr.h"
#include "os/process.h"
#include "os/sync.h"
#include "shell/shell_state.h"

namespace lyr {
namespace {
constinit Mutex g_windowLock;
constinit pid_t g_shellProcess GUARDED_BY(g_windowLock) = -1;
}  // namespace
}  // namespace lyr

extern "C" {

LYR_API void LyrShellStart(void) {
    char port[8];
    std::snprintf(port, sizeof port, "%u", static_cast<unsigned>(lyr::Shell().port.load()));
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts as no display; telnet is then started directly, without a terminal
    // window.
    bool window = display != nullptr && display[0] != '\0';
    const char* terminal = nullptr;
    if (window && lyr::ProgramAvailable("x-terminal-emulator"))
        terminal = "x-terminal-emulator";
    else if (window && lyr::ProgramAvailable("xterm"))
        terminal = "xterm";
    pid_t pid = -1;
    if (terminal != nullptr) {
        const char* argv[] = {terminal, "-e", "telnet", "localhost", port, nullptr};
        pid = lyr::ProcessStart(argv);
    } else {
        const char* argv[] = {"telnet", "localhost", port, nullptr};
        pid = lyr::ProcessStart(argv);
    }
    if (pid < 0) {
        LyrLog(1, "Lyr: create process for shell failed.\n");
        return;
    }
    // The new client is started before the old one is ended, so a failed start leaves the old one
    // running. Swapping under the lock gives concurrent callers different pids, so none is ended
    // twice.
    pid_t previous;
    {
        lyr::MutexLock hold(lyr::g_windowLock);
        previous = lyr::g_shellProcess;
        lyr::g_shellProcess = pid;
    }
    lyr::ProcessEnd(previous);
}

LYR_API void LyrShellExit(void) {
    pid_t pid;
    {
        lyr::MutexLock hold(lyr::g_windowLock);
        pid = lyr::g_shellProcess;
        // Leaves -1 behind, so a second call does not end the same process again.
        lyr::g_shellProcess = -1;
    }
    lyr::ProcessEnd(pid);
}

}  // extern "C"
