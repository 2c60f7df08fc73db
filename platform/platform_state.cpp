/*
 * Hands out the one platform state, ready before dynamic initialisation runs.
 */
#include "platform/platform_state.h"

namespace lyr {

namespace {
constinit CPlatformState g_platformState;
}

CPlatformState& PlatformState() { return g_platformState; }

}  // namespace lyr
