#include "os/module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

namespace lyr {

namespace {

// The load base of the module behind a handle, read from its link map.
const void* ModuleBase(ModuleHandle module) {
    if (module == nullptr) return nullptr;
    link_map* map = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return nullptr;
    Dl_info info{};
    // l_ld lies inside the module's image: dladdr of it gives the base as
    // dladdr gives it for the module's functions.
    if (dladdr(map->l_ld, &info) == 0) return nullptr;
    return info.dli_fbase;
}

}  // namespace

ModuleHandle ModuleFindLoaded(const char* fileName) {
    if (fileName == nullptr || fileName[0] == '\0') return nullptr;
    return dlopen(fileName, RTLD_LAZY | RTLD_NOLOAD);
}

ModuleHandle ModuleMain() { return dlopen(nullptr, RTLD_LAZY); }

ModuleHandle ModuleSelf() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&ModuleSelf), &info) == 0 || info.dli_fname == nullptr) return nullptr;
    // Within the main program (a static link) dli_fname names the executable;
    // dlopen of it by path would not find it, so take the main handle then.
    ModuleHandle self = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (self == nullptr || ModuleBase(self) != info.dli_fbase) self = ModuleMain();
    return self;
}

void* ModuleOwnSymbol(ModuleHandle module, const char* name) {
    if (module == nullptr || name == nullptr || name[0] == '\0') return nullptr;
    void* sym = dlsym(module, name);
    if (sym == nullptr) return nullptr;
    Dl_info info{};
    if (dladdr(sym, &info) == 0) return nullptr;
    const void* base = ModuleBase(module);
    return base != nullptr && info.dli_fbase == base ? sym : nullptr;
}

bool ExecutablePath(char* buf, size_t cap) {
    if (buf == nullptr || cap == 0) return false;
    ssize_t n = readlink("/proc/self/exe", buf, cap - 1);
    if (n <= 0) {
        buf[0] = '\0';
        return false;
    }
    buf[n] = '\0';
    return true;
}

}  // namespace lyr
