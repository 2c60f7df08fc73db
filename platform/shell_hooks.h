// shell_hooks.h: how start-up and shutdown reach the debug shell.
//
// The shell stands above platform/ (it calls into every subsystem), so
// platform/ cannot call it directly. The shell registers its hooks once,
// from its own file's static initialisation when the library is loaded,
// before any LyrInit; without them LyrInit starts no telnet daemon and no
// local shell window, and LyrQuit has no telnet sockets to close.
#ifndef LYR_PLATFORM_SHELL_HOOKS_H
#define LYR_PLATFORM_SHELL_HOOKS_H

#include <cstdint>

namespace lyr {

struct ShellHooks {
    // LyrInit: starts the telnet daemon task on `telnetPort` and registers
    // it as "LyrTeleDeamon". False when the task could not be started
    // (LyrInit then logs its failure texts and undoes the start).
    bool (*startTelnetDaemon)(uint16_t telnetPort);
    // LyrInit with openShell set: opens the local shell window.
    void (*openLocalShell)();
    // LyrQuit and an undone LyrInit: close the telnet client socket and the
    // listen socket. Safe when they are closed already.
    void (*closeTelnet)();
    // LyrQuit and an undone LyrInit: end the local shell window. Safe when
    // none is open.
    void (*closeLocalShell)();
};

// Registers the shell's hooks (null removes them). The object must outlive
// every later LyrInit and LyrQuit; any member may be null.
void RegisterShellHooks(const ShellHooks* hooks);

// The registered hooks, or null.
const ShellHooks* RegisteredShellHooks();

}  // namespace lyr

#endif  // LYR_PLATFORM_SHELL_HOOKS_H
