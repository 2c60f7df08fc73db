// child_process.h: a program a test starts and talks to (tests only).
//
// Its standard output, and its standard error unless asked otherwise, come
// through one pipe; its standard input is a pipe the test writes to, or
// /dev/null. Every wait has a deadline; a child still running when its
// object goes is killed and reaped.
#ifndef LYR_TESTING_CHILD_PROCESS_H
#define LYR_TESTING_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace lyr::test {

class ChildProcess {
public:
    struct Options {
        std::string cwd;         // its working directory; empty: this one
        bool stderrToo = true;   // its standard error on the output pipe too
        bool inputPipe = false;  // its standard input a pipe (Send), else /dev/null
    };

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `exe` with `args`. False when it cannot be started.
    bool Start(const std::string& exe, const std::vector<std::string>& args, const Options& options);
    bool Start(const std::string& exe, const std::vector<std::string>& args) { return Start(exe, args, Options{}); }
    // The next line of output, without its line feed; empty when the
    // deadline passes or the output ends first.
    std::string ReadLine(std::chrono::milliseconds timeout);
    // Reads lines until one containing `needle` arrives: that line, or empty
    // as for ReadLine.
    std::string WaitLine(const std::string& needle, std::chrono::milliseconds timeout);
    // Writes to its standard input (Options::inputPipe); false when it fails.
    bool Send(const std::string& text);
    void Signal(int sig);
    // Kills it (SIGKILL) and reaps it.
    void Kill();
    // Waits for the exit: the exit code, 128 + signal, or -1 on time-out.
    // The output read meanwhile is kept.
    int Wait(std::chrono::milliseconds timeout);
    // Everything read so far.
    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }

private:
    bool ReadSome(int waitMs);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string output_;
    size_t scanned_ = 0;
};

}  // namespace lyr::test

#endif  // LYR_TESTING_CHILD_PROCESS_H
