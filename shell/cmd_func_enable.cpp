// LyrCmdFuncEnable: a test aid that calls a fixed list of platform
// functions with fixed arguments.
#include "lyr.h"

// The self-test agent and the system information sit in other parts of the
// platform that a build may leave out; they are called when present.
extern "C" {
__attribute__((weak)) uint16_t LyrAgentStart(uint16_t port);
__attribute__((weak)) uint16_t LyrAddrListGet(LyrU32* addrs, uint16_t capacity);
}

extern "C" LYR_API void LyrCmdFuncEnable(void) {
    LyrStopScrnLog();
    LyrResumeScrnLog();
    LyrIsNodeCheckEnable(0);
    LyrEnableNodeCheck(0);
    LyrDisableNodeCheck(0);
    if (LyrAgentStart != nullptr) LyrAgentStart(20000);
    LyrSetHBParam(0, 100, 100);
    LyrLogShow();
    IsLyrInitd();
    LyrMemShow();
    LyrSetMemCheck(0, 0, 0);
    if (LyrAddrListGet != nullptr) LyrAddrListGet(nullptr, 0);
    LyrTelAuthor(nullptr, nullptr);
}
