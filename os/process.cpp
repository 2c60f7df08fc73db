/*
 * Starts a helper program, ends it again and looks programs up in PATH. The pid from ProcessStart
 * goes back to ProcessEnd, which reaps the child so that no zombie stays behind.
 */
#include "os/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace lyr {

pid_t ProcessStart(const char* const argv[]) {
    if (argv == nullptr || argv[0] == nullptr) return -1;
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ);
    return rc == 0 ? pid : -1;
}

void ProcessEnd(pid_t pid) {
    if (pid <= 0) return;
    int status = 0;
    pid_t done;
    do {
        // This look does not block. Only a result of 0 proves a running child of ours, so the
        // signal below cannot reach a foreign process.
        done = waitpid(pid, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done != 0) return;  // ended (reaped now) or not our child
    kill(pid, SIGTERM);
    do {
        done = waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
}

bool ProgramAvailable(const char* program) {
    if (program == nullptr || program[0] == '\0') return false;
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string dirs(path);
    size_t start = 0;
    // With PATH "/a:/b" (size 5) start goes 0, 3, 6 and the loop ends. Empty entries are skipped.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start);
        if (!candidate.empty()) {
            candidate += '/';
            candidate += program;
            if (access(candidate.c_str(), X_OK) == 0) return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace lyr
