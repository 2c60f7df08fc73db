// platform_state.h: what start-up and shutdown keep of their own: whether
// the platform runs and the module the shell may call into. Read and
// written under the messaging core's initLock; constant-initialised.
#ifndef LYR_PLATFORM_PLATFORM_STATE_H
#define LYR_PLATFORM_PLATFORM_STATE_H

#include <cstdint>

namespace lyr {

struct CPlatformState {
    // 1 between a successful LyrInit and the end of LyrQuit.
    uint32_t initFlag = 0;
    // LyrInit's module name (at most 256 characters), empty for none.
    char moduleName[257] = {};
};

CPlatformState& PlatformState();

}  // namespace lyr

#endif  // LYR_PLATFORM_PLATFORM_STATE_H
