#include "agent/agent_testutil.h"

#include <cstdlib>
#include <fstream>

namespace lyr::test {

std::string BinPath(const std::string& name) { return std::string(LYR_BINARY_DIR) + "/bin/" + name; }

ToolResult RunTool(const std::string& exe, const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    ChildProcess p;
    if (!p.Start(exe, args)) return {-1, "cannot start " + exe};
    int code = p.Wait(timeout);
    return {code, p.output()};
}

bool AgentHost::Start(const std::string& cwd, const std::vector<std::string>& extra) {
    std::string pw = cwd + "/password";
    std::ofstream(pw) << "test-only-pw\n";
    std::vector<std::string> args = {"--port", "0", "--agent", "--password-file", pw};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!proc_.Start(BinPath("lyrhost"), args, {.cwd = cwd})) return false;
    std::string line = proc_.WaitLine("node server listening on port ", std::chrono::milliseconds(20000));
    if (line.empty()) return false;
    port_ = static_cast<uint16_t>(std::atoi(line.substr(line.rfind(' ') + 1).c_str()));
    return port_ != 0 && !proc_.WaitLine("stop with", std::chrono::milliseconds(20000)).empty();
}

}  // namespace lyr::test
