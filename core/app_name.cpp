#include "core/app_name.h"

namespace lyr {

namespace {
constinit Mutex g_appNameLock;
}  // namespace

Mutex& AppNameLock() { return g_appNameLock; }

void ReplaceAppName(CApp* app, char* name) {
    char* old;
    {
        MutexLock hold(g_appNameLock);
        old = app->appName;
        app->appName = name;
    }
    // Freed outside the lock: no reader can hold it any more.
    LyrFreeMem(old);
}

}  // namespace lyr
