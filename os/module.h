// module.h: loaded modules and their exported functions, and the path of
// the running executable. Any task; none of these blocks or prints.
#ifndef LYR_OS_MODULE_H
#define LYR_OS_MODULE_H

#include <cstddef>

namespace lyr {

// An opaque module handle; null means none.
using ModuleHandle = void*;

// The handle of a module that is already loaded in the process under this
// file name (as it was loaded, or a path to it); null when it is not loaded
// or for a null or empty name. Never loads a module. Keep the handle for the
// life of the process (modules are never unloaded through it).
ModuleHandle ModuleFindLoaded(const char* fileName);
// The main executable's handle (never null).
ModuleHandle ModuleMain();
// The platform library's own module, whatever its file name.
ModuleHandle ModuleSelf();

// The address of the function `name` defined by this very module, or null:
// a name found only in another module (the lookup on the main executable
// searches the whole process, libc included) is refused.
void* ModuleOwnSymbol(ModuleHandle module, const char* name);

// Copies the full path of the running executable into `buf` (NUL-terminated,
// cut at `cap`): true, or false when the system cannot tell it.
bool ExecutablePath(char* buf, size_t cap);

}  // namespace lyr

#endif  // LYR_OS_MODULE_H
