// Touches a guarded field without its lock: clang's thread-safety analysis
// must refuse every case (scripts/check_tsa_break.sh compiles each one and
// fails when one compiles). With LYR_TSA_LOCKED each case holds its lock
// and must compile, so that a refusal is the analysis's and not a typo's.
#include "core/platform_global.h"
#include "logging/log_object.h"
#include "os/sync.h"
#include "platform/platform_state.h"

#ifndef LYR_TSA_CASE
#error "LYR_TSA_CASE names the case"
#endif

#ifdef LYR_TSA_LOCKED
#define LYR_TSA_HOLD(lock) lyr::MutexLock hold(lock)
#else
#define LYR_TSA_HOLD(lock)
#endif

int TouchGuarded() {
#if LYR_TSA_CASE == 1
    LYR_TSA_HOLD(lyr::PlatformGlobal().replyLock);
    return lyr::PlatformGlobal().replyLen;
#elif LYR_TSA_CASE == 2
    LYR_TSA_HOLD(lyr::PlatformGlobal().initLock);
    return static_cast<int>(lyr::PlatformState().initFlag);
#elif LYR_TSA_CASE == 3
    LYR_TSA_HOLD(lyr::LogSys().fileLock);
    return static_cast<int>(lyr::LogSys().file.CurFileSize());
#else
#error "no such case"
#endif
}
