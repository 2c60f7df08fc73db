// app_entry.h: the pieces of the application task loop that
// CInstance::send shares.
#ifndef LYR_CORE_APP_ENTRY_H
#define LYR_CORE_APP_ENTRY_H

#include "lyr.h"

namespace lyr {

// The source id of the platform's own messages (quit, echo, node manager).
inline constexpr LyrU32 kPlatformSrcId = 0x0000fffbu;

// A LYR_QUIT record from another node: dropped with a level-1 text, since
// only this process may end its applications. True when `rec` is one (the
// caller still owns and releases it).
bool DropForeignQuit(const CApp& app, const CMessage& rec);

// Ends the application from inside its own task: runs QuitApp and ends the
// task (does not return).
[[noreturn]] void AppTaskQuit(CApp* app);

}  // namespace lyr

#endif  // LYR_CORE_APP_ENTRY_H
