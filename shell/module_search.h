// module_search.h: where the shell looks for a function by name.
#ifndef LYR_SHELL_MODULE_SEARCH_H
#define LYR_SHELL_MODULE_SEARCH_H

namespace lyr {

// The function `name` exported by, in this order: the module named to
// LyrInit (the main executable when none was named), the registered
// modules in slot order, the platform's own library. A module answers only
// for functions it defines itself. Null when none has it.
void* FindShellFunction(const char* name);

}  // namespace lyr

#endif  // LYR_SHELL_MODULE_SEARCH_H
