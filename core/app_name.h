// app_name.h: an application's name, read by other tasks.
//
// The show commands and the statistics read `appName` from the shell's or
// the caller's task while the application may be released or renamed in
// another one, which frees the old copy. The name changes hands only under
// one process-wide lock, and readers use it only while they hold that lock,
// so that no reader ever sees a copy that is being freed.
#ifndef LYR_CORE_APP_NAME_H
#define LYR_CORE_APP_NAME_H

#include "lyr.h"
#include "os/sync.h"

namespace lyr {

Mutex& AppNameLock();

// Calls `use` with `app`'s name (null when it has none, or when `app` is
// null), the name held for the length of the call. `use` must not rename
// or release an application.
template <class Use>
void WithAppName(const CApp* app, Use use) {
    MutexLock hold(AppNameLock());
    use(app != nullptr ? app->appName : nullptr);
}

// Stores `name` (a heap copy from LyrAllocMem, or null) as `app`'s name and
// frees the copy it replaces.
void ReplaceAppName(CApp* app, char* name);

}  // namespace lyr

#endif  // LYR_CORE_APP_NAME_H
