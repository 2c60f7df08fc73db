// process.h: starting a helper program and ending it again.
#ifndef LYR_OS_PROCESS_H
#define LYR_OS_PROCESS_H

#include <sys/types.h>

namespace lyr {

// Starts `argv[0]` (searched in PATH) with the argument vector `argv`
// (null-terminated), no shell involved, the platform's environment and
// working directory. The child's pid, or -1 when it could not be started.
pid_t ProcessStart(const char* const argv[]);

// Ends a child started by ProcessStart: reaps it when it has ended,
// otherwise sends SIGTERM and waits for it. Nothing for a pid of 0 or less.
void ProcessEnd(pid_t pid);

// True when `program` names an executable file in PATH.
bool ProgramAvailable(const char* program);

}  // namespace lyr

#endif  // LYR_OS_PROCESS_H
