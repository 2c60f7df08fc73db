// shell_lifecycle.h: the debug shell's start and stop, called by the
// platform's start-up and shutdown.
#ifndef LYR_SHELL_SHELL_LIFECYCLE_H
#define LYR_SHELL_SHELL_LIFECYCLE_H

#include <cstdint>

namespace lyr {

// Starts the telnet daemon on `telnetPort` (0: the first free from 2500) and
// registers it as "LyrTeleDeamon"; with `openShell`, waits 1000 ms and
// starts a local telnet client. False, after the failure texts, when the
// daemon cannot be started.
bool ShellStartUp(uint16_t telnetPort, int openShell);

// With the quit flag set: shuts the client and the listening socket down so
// that the daemon and the reader end by themselves, and ends the local
// telnet client. Safe after a partial start and when called twice.
void ShellShutDown();

}  // namespace lyr

#endif  // LYR_SHELL_SHELL_LIFECYCLE_H
