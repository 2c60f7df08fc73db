// The module search of the shell and LyrRegistModule.
#include "shell/module_search.h"

#include <atomic>

#include "core/platform_global.h"
#include "platform/platform_state.h"
#include "os/module.h"

namespace lyr {

namespace {

constexpr int kRegSlots = 20;
constexpr int kBuiltinSlots = 20;

// Written under g_regLock (one registration at a time), read without it:
// each slot is an atomic of its own.
constinit std::atomic<ModuleHandle> g_regModules[kRegSlots] = {};
constinit Mutex g_regLock;

// The built-in module list: entry 0 is the platform's own library.
ModuleHandle BuiltinModule(int slot) { return slot == 0 ? ModuleSelf() : nullptr; }

// ModuleMain is used only when the name is empty; a name that is set but not found does not fall
// back to it.
ModuleHandle StartModule() {
    const char* name = PlatformState().moduleName;
    return name[0] != '\0' ? ModuleFindLoaded(name) : ModuleMain();
}

}  // namespace

void* FindShellFunction(const char* name) {
    if (void* fn = ModuleOwnSymbol(StartModule(), name)) return fn;
    for (auto& slot : g_regModules) {
        // Searching takes no lock: this acquire load pairs with the release store in
        // LyrRegistModule.
        ModuleHandle m = slot.load(std::memory_order_acquire);
        if (m == nullptr) continue;
        if (void* fn = ModuleOwnSymbol(m, name)) return fn;
    }
    for (int i = 0; i < kBuiltinSlots; ++i) {
        if (void* fn = ModuleOwnSymbol(BuiltinModule(i), name)) return fn;
    }
    return nullptr;
}

}  // namespace lyr

// Returns 1 once the module has a slot, and 0 when it is not loaded or all 20 are taken.
// Registering a module twice uses two slots.
extern "C" LYR_API int LyrRegistModule(const char* moduleName) {
    lyr::ModuleHandle m = lyr::ModuleFindLoaded(moduleName);
    if (m == nullptr) return 0;
    // Finding a free slot and filling it must be one step, or two callers could pick the same slot
    // and one module would be lost.
    lyr::MutexLock hold(lyr::g_regLock);
    for (auto& slot : lyr::g_regModules) {
        if (slot.load(std::memory_order_relaxed) == nullptr) {
            slot.store(m, std::memory_order_release);
            return 1;
        }
    }
    return 0;
}
