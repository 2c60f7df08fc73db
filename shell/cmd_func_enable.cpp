// LyrCmdFuncEnable: a test aid that calls a fixed list of platform
// functions with fixed arguments.
#include "lyr.h"
#include "shell/module_search.h"

namespace {

// The self-test agent stands beside the shell, not below it: it is reached
// by name, as an operator would call it.
void StartAgent(uint16_t port) {
    using AgentStart = uint16_t (*)(uint16_t);
    if (void* fn = lyr::FindShellFunction("LyrAgentStart")) reinterpret_cast<AgentStart>(fn)(port);
}

}  // namespace

extern "C" LYR_API void LyrCmdFuncEnable(void) {
    LyrStopScrnLog();
    LyrResumeScrnLog();
    LyrIsNodeCheckEnable(0);
    LyrEnableNodeCheck(0);
    LyrDisableNodeCheck(0);
    StartAgent(20000);
    LyrSetHBParam(0, 100, 100);
    LyrLogShow();
    IsLyrInitd();
    LyrMemShow();
    LyrSetMemCheck(0, 0, 0);
    LyrAddrListGet(nullptr, 0);
    LyrTelAuthor(nullptr, nullptr);
}
