// agent_testutil.h: real lyrhost and lyrctl processes for the agent's
// end-to-end tests. Every wait has a deadline; a process still running when
// its object goes is killed.
#ifndef LYR_AGENT_AGENT_TESTUTIL_H
#define LYR_AGENT_AGENT_TESTUTIL_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace lyr::test {

// The build's programs and libraries.
std::string BinPath(const std::string& name);

// A program started with its standard output and error on one pipe.
class ToolProcess {
public:
    ToolProcess() = default;
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Starts `exe` with `args` in the working directory `cwd` (empty: this
    // one). False when it cannot be started.
    bool Start(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd = "");
    // Reads output until a line containing `needle` arrives: that line, or
    // empty when the deadline passes or the output ends first.
    std::string WaitLine(const std::string& needle, std::chrono::milliseconds timeout);
    // Sends a signal.
    void Signal(int sig);
    // Waits for the exit: the exit code, 128 + signal, or -1 on time-out.
    // The output read meanwhile is kept.
    int Wait(std::chrono::milliseconds timeout);
    // Everything read so far.
    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }

private:
    bool ReadSome(int waitMs);

    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
    size_t scanned_ = 0;
};

// Runs a program to its end within `timeout`: its exit code (-1 when it had
// to be killed) and its output.
struct ToolResult {
    int code;
    std::string output;
};
ToolResult RunTool(const std::string& exe, const std::vector<std::string>& args, std::chrono::milliseconds timeout);

// A lyrhost with the agent on a port the system picks, in directory `cwd`.
class AgentHost {
public:
    // False when it did not start or print its port within 20 s.
    bool Start(const std::string& cwd, const std::vector<std::string>& extra = {});
    uint16_t port() const { return port_; }
    std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    ToolProcess& process() { return proc_; }

private:
    ToolProcess proc_;
    uint16_t port_ = 0;
};

}  // namespace lyr::test

#endif  // LYR_AGENT_AGENT_TESTUTIL_H
