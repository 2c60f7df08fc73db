#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/test_support.h"

namespace lyr::test {

ChildProcess::~ChildProcess() {
    Kill();
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
}

bool ChildProcess::Start(const std::string& exe, const std::vector<std::string>& args, const Options& options) {
    int outPipe[2];
    int inPipe[2] = {-1, -1};
    if (pipe2(outPipe, O_CLOEXEC) != 0) return false;
    if (options.inputPipe && pipe2(inPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return false;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        int input = options.inputPipe ? inPipe[0] : open("/dev/null", O_RDONLY);
        dup2(input, 0);
        dup2(outPipe[1], 1);
        if (options.stderrToo) dup2(outPipe[1], 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    if (options.inputPipe) close(inPipe[0]);
    out_ = outPipe[0];
    in_ = inPipe[1];
    return pid_ > 0;
}

bool ChildProcess::ReadSome(int waitMs) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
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

std::string ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
    int64_t deadline = NowMs() + timeout.count();
    for (;;) {
        size_t nl = output_.find('\n', scanned_);
        if (nl != std::string::npos) {
            std::string line = output_.substr(scanned_, nl - scanned_);
            scanned_ = nl + 1;
            return line;
        }
        int64_t left = deadline - NowMs();
        if (left <= 0 || !ReadSome(static_cast<int>(left))) return "";
    }
}

std::string ChildProcess::WaitLine(const std::string& needle, std::chrono::milliseconds timeout) {
    int64_t deadline = NowMs() + timeout.count();
    for (;;) {
        int64_t left = deadline - NowMs();
        if (left <= 0) return "";
        size_t before = scanned_;
        std::string line = ReadLine(std::chrono::milliseconds(left));
        if (line.find(needle) != std::string::npos) return line;
        // An empty result that took no line is the deadline or the end.
        if (line.empty() && scanned_ == before) return "";
    }
}

bool ChildProcess::Send(const std::string& text) {
    if (in_ < 0) return false;
    size_t at = 0;
    while (at < text.size()) {
        ssize_t n = write(in_, text.data() + at, text.size() - at);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

void ChildProcess::Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

void ChildProcess::Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    int64_t deadline = NowMs() + timeout.count();
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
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

}  // namespace lyr::test
