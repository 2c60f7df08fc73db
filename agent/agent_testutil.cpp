/*
 * Runs programs as child processes and gathers their output through a pipe, so that tests can wait
 * for a line or for the exit. Start forks the child, and ReadSome is the one place that takes
 * bytes from the pipe into the shared output buffer. WaitLine searches that buffer, while Wait
 * reaps the child and keeps reading meanwhile. RunTool and AgentHost build on this: the first runs
 * a program to its end, the second leaves a host running and learns its port from what it prints.
 */
#include "agent/agent_testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "testing/test_support.h"

namespace lyr::test {

std::string BinPath(const std::string& name) { return std::string(LYR_BINARY_DIR) + "/bin/" + name; }

ToolProcess::~ToolProcess() {
    // Wait resets the pid once it has reaped the child, so only an unreaped one is killed here.
    // SIGKILL cannot be caught, and the waitpid after it leaves no zombie.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
}

bool ToolProcess::Start(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd) {
    int fds[2];
    // Close-on-exec keeps the pipe out of other children started later, which would otherwise hold
    // its write end open and delay the end of output. The copies dup2 makes do not carry the flag,
    // so the child keeps its descriptors 1 and 2.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        // Failures after the fork show only as exit code 126 or 127 from Wait; Start has returned
        // true by then. _exit skips the exit handlers and stream buffers copied from the parent.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    // With the parent's write end still open, read would never report the end of the output.
    close(fds[1]);
    out_ = fds[0];
    return true;
}

bool ToolProcess::ReadSome(int waitMs) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    // A time-out counts as true: false means only that the output has ended.
    if (poll(&p, 1, waitMs) <= 0) return true;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof(buf));
    if (n <= 0) {
        close(out_);
        out_ = -1;
        return false;
    }
    output_.append(buf, static_cast<size_t>(n));
    return true;
}

std::string ToolProcess::WaitLine(const std::string& needle, std::chrono::milliseconds timeout) {
    int64_t deadline = NowMs() + timeout.count();
    for (;;) {
        size_t nl;
        while ((nl = output_.find('\n', scanned_)) != std::string::npos) {
            std::string line = output_.substr(scanned_, nl - scanned_);
            // Each line is examined once, so successive calls find lines in the order they were
            // printed, and a line passed over cannot be found later. An unfinished line stays
            // until its newline arrives.
            scanned_ = nl + 1;
            if (line.find(needle) != std::string::npos) return line;
        }
        int64_t left = deadline - NowMs();
        if (left <= 0 || !ReadSome(static_cast<int>(left))) return "";
    }
}

void ToolProcess::Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

int ToolProcess::Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    int64_t deadline = NowMs() + timeout.count();
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            // Collects what the child wrote just before it ended. The limit of 200 rounds of 10 ms
            // matters when a process the child started still holds the pipe open.
            for (int i = 0; i < 200 && out_ >= 0; ++i) ReadSome(10);
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return 128 + WTERMSIG(status);
        }
        int64_t left = deadline - NowMs();
        if (left <= 0) return -1;
        // Reading keeps the child from blocking on a full pipe.
        if (!ReadSome(static_cast<int>(left < 20 ? left : 20))) usleep(1000);
    }
}

ToolResult RunTool(const std::string& exe, const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    // On a time-out the destructor of this object kills the child.
    ToolProcess p;
    if (!p.Start(exe, args)) return {-1, "cannot start " + exe};
    int code = p.Wait(timeout);
    return {code, p.output()};
}

bool AgentHost::Start(const std::string& cwd, const std::vector<std::string>& extra) {
    std::string pw = cwd + "/password";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // host starts.
    std::ofstream(pw) << "test-only-pw\n";
    std::vector<std::string> args = {"--port", "0", "--agent", "--password-file", pw};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!proc_.Start(BinPath("lyrhost"), args, cwd)) return false;
    std::string line = proc_.WaitLine("node server listening on port ", std::chrono::milliseconds(20000));
    if (line.empty()) return false;
    // The port is the text after the last space of the line.
    port_ = static_cast<uint16_t>(std::atoi(line.substr(line.rfind(' ') + 1).c_str()));
    return port_ != 0 && !proc_.WaitLine("stop with", std::chrono::milliseconds(20000)).empty();
}

}  // namespace lyr::test
