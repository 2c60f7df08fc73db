// CInstance: identity, state, alias and logging.
#include <cstdarg>
#include <cstring>

#include "core/app_settings.h"
#include "core/platform_global.h"
#include "logging/log_system.h"
#include "os/atomic_field.h"

CInstance::CInstance() {}
CInstance::CInstance(const CInstance& other) = default;
CInstance& CInstance::operator=(const CInstance& other) = default;

void CInstance::DaemonInstanceEntry(CMessage* const, CApp*) {
    LyrLog(0,
           "Lyr: message received in default daemon instance of app %d.\n"
           "Check your daemon implementation, please!\n",
           static_cast<int>(appId));
}

void CInstance::InstanceDump(LyrU32) {}
void CInstance::DaemonInstanceDump(LyrU32) {}
void CInstance::InstanceExit() {}

uint16_t CInstance::GetAppID() { return appId; }
uint16_t CInstance::GetInsID() { return insId; }
// Each load is atomic, but nothing orders the two fields: a task reading both during a change from
// 3 to 7 may see 3 as last and current state alike.
LyrU32 CInstance::CurState() { return lyr::AtomicLoad(curState, std::memory_order_relaxed); }
LyrU32 CInstance::LastState() { return lyr::AtomicLoad(lastState, std::memory_order_relaxed); }

// The application accepts the alias before the instance keeps its own copy, so a refusal leaves
// aliasBuf and aliasLen as they were. An alias that is already found gives LYR_ALIAS_HELD whoever
// holds it, this instance included.
int CInstance::SetAlias(const char* alias, uint8_t len) {
    if (alias == nullptr || len == 0 || len > maxAliasLen) return LYR_FAIL;
    CApp* app = lyr::AppAt(appId);
    if (app == nullptr) return LYR_FAIL;
    if (app->FindInstByAlias(alias, len) != nullptr) return LYR_ALIAS_HELD;
    if (app->SetInstAlias(insId, alias, len) == 0) return LYR_FAIL;
    std::memcpy(aliasBuf, alias, len);
    // Stored after the bytes and with release order: a reader that gets this length from
    // GetAliasLen also sees the bytes copied above.
    lyr::AtomicStore(aliasLen, len, std::memory_order_release);
    return LYR_OK;
}

void CInstance::DeleteAlias() {
    const uint8_t len = GetAliasLen();
    if (len > 0) {
        CApp* app = lyr::AppAt(appId);
        if (app == nullptr) return;
        // The application's entry is cleared by the alias bytes, so this has to come before
        // aliasBuf is wiped.
        app->ClearInstAlias(insId, aliasBuf, len);
        lyr::AtomicStore(aliasLen, 0, std::memory_order_release);
        std::memset(aliasBuf, 0, sizeof aliasBuf);
    }
}

// Copies the bare bytes without a terminator, so the caller needs `outLen` to know where they end.
// An alias of 5 bytes fits a `bufLen` of 5; with 4 nothing is copied and the result is 0.
int CInstance::GetAlias(char* buf, uint8_t bufLen, uint8_t* outLen) {
    const uint8_t len = GetAliasLen();
    if (buf == nullptr || len == 0 || bufLen < len) return 0;
    std::memcpy(buf, aliasBuf, len);
    if (outLen != nullptr) *outLen = len;
    return 1;
}

uint8_t CInstance::GetAliasLen() { return lyr::AtomicLoad(aliasLen, std::memory_order_acquire); }

void CInstance::NextState(LyrU32 state, const char* stateName) {
    // The old state is saved before it is overwritten: going from 3 to 7 leaves 3 as the last
    // state and 7 as the current one. Both are stored even when the application is not found or
    // tracing is off.
    lyr::AtomicStore(lastState, lyr::AtomicLoad(curState, std::memory_order_relaxed), std::memory_order_relaxed);
    lyr::AtomicStore(curState, state, std::memory_order_relaxed);
    CApp* app = lyr::AppAt(appId);
    if (app == nullptr) return;
    int toScreen, toFile;
    if (!lyr::AppTraceOn(*app, TRC_STATE, &toScreen, &toFile)) return;
    if (stateName != nullptr) {
        LyrTrcPrintf(toScreen, toFile, "Lyr: app %d, ins %d, goto state '%s'\n", static_cast<int>(appId),
                     static_cast<int>(insId), stateName);
    } else {
        LyrTrcPrintf(toScreen, toFile, "Lyr: app %d, ins %d, goto state %d\n", static_cast<int>(appId),
                     static_cast<int>(insId), static_cast<int>(state));
    }
}

void CInstance::log(uint8_t level, const char* format, ...) {
    CApp* app = lyr::AppAt(appId);
    if (app == nullptr) return;
    int toScreen, toFile;
    // The level is checked before the arguments are touched, so a filtered message costs no
    // formatting. The two targets are used only after this call has returned true.
    if (!lyr::AppLogOn(*app, level, &toScreen, &toFile)) return;
    va_list args;
    va_start(args, format);
    // The name passed here is the one quoted when a message is over MAX_LOG_MSG_LEN.
    lyr::LogVFormat("CInstance::log()", LOG_KIND_NORMAL, toScreen, toFile, format, args);
    va_end(args);
}
