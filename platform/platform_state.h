// platform_state.h: what start-up and shutdown keep of their own: whether
// the platform runs and the module the shell may call into;
// constant-initialised.
#ifndef LYR_PLATFORM_PLATFORM_STATE_H
#define LYR_PLATFORM_PLATFORM_STATE_H

#include <cstdint>

#include "core/platform_global.h"
#include "os/thread_annotations.h"

namespace lyr {

struct CPlatformState {
    // 1 between a successful LyrInit and the end of LyrQuit.
    uint32_t initFlag GUARDED_BY(PlatformGlobal().initLock) = 0;
    // LyrInit's module name (at most 256 characters), empty for none.
    // Written by LyrInit under initLock before the shell starts, read by
    // the shell without it: not guarded, by that order.
    char moduleName[257] = {};
};

CPlatformState& PlatformState();

}  // namespace lyr

#endif  // LYR_PLATFORM_PLATFORM_STATE_H
