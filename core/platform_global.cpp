/*
 * Defines the process-wide object; constinit fails the build if a member needs run-time
 * initialisation.
 */
#include "core/platform_global.h"

namespace lyr {

namespace {
constinit CPlatformGlobal g_platform;
}

CPlatformGlobal& PlatformGlobal() { return g_platform; }

}  // namespace lyr
