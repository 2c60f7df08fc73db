/*
 * Keeps the hooks pointer in one atomic; the release store pairs with the acquire load, so readers
 * see a filled-in object.
 */
#include "platform/shell_hooks.h"

#include <atomic>

namespace lyr {

namespace {
constinit std::atomic<const ShellHooks*> g_shellHooks{nullptr};
}

void RegisterShellHooks(const ShellHooks* hooks) { g_shellHooks.store(hooks, std::memory_order_release); }

const ShellHooks* RegisteredShellHooks() { return g_shellHooks.load(std::memory_order_acquire); }

}  // namespace lyr
