// builtin_cmds.h: what the shell knows of its own commands.
#ifndef LYR_SHELL_BUILTIN_CMDS_H
#define LYR_SHELL_BUILTIN_CMDS_H

namespace lyr {

// Whether `name` is one of the platform's commands that return nothing, so
// that the shell prints no value for it (the value would be whatever the
// call left in the result register).
bool BuiltinReturnsNothing(const char* name);

}  // namespace lyr

#endif  // LYR_SHELL_BUILTIN_CMDS_H
