/*
 * Holds the process-wide state object and hands it out by reference.
 */
#include "core/platform_global.h"

namespace lyr {

namespace {
constinit CPlatformGlobal g_platform;
}

CPlatformGlobal& G() { return g_platform; }

}  // namespace lyr
