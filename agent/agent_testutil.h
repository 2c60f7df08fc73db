// agent_testutil.h: real lyrhost and lyrctl processes for the agent's
// end-to-end tests (started as testing/child_process.h starts programs).
#ifndef LYR_AGENT_AGENT_TESTUTIL_H
#define LYR_AGENT_AGENT_TESTUTIL_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace lyr::test {

// The build's programs and libraries.
std::string BinPath(const std::string& name);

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
    ChildProcess& process() { return proc_; }

private:
    ChildProcess proc_;
    uint16_t port_ = 0;
};

}  // namespace lyr::test

#endif  // LYR_AGENT_AGENT_TESTUTIL_H
