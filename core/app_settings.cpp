// The exported setters of the applications' log thresholds and trace sets,
// and of the process-wide ones (application id 0).
#include "core/app_settings.h"

#include "core/platform_global.h"
#include "logging/log_levels.h"

namespace lyr {

namespace {
// Holds the union of the three trace bits. LyrTrcAllOn stores it whole, while GlobTraceOn and
// AppTraceOn mask out one kind at a time.
constexpr uint16_t kAllTraces = TRC_STATE | TRC_MSG | TRC_TIMER;
}

// Loads the two sets separately, so a reader may see LyrSetTrcFlag half applied. With TRC_MSG in
// the file set and an empty screen set, kind TRC_MSG gives toScreen 0, toFile 1 and true.
bool GlobTraceOn(uint16_t kind, int* toScreen, int* toFile) {
    const CPlatformGlobal& g = PlatformGlobal();
    *toScreen = (AtomicLoad(g.globScrnTrcFlag, std::memory_order_relaxed) & kind) != 0 ? 1 : 0;
    *toFile = (AtomicLoad(g.globFileTrcFlag, std::memory_order_relaxed) & kind) != 0 ? 1 : 0;
    return *toScreen != 0 || *toFile != 0;
}

// A threshold of 0 does not silence everything: AppLogOn passes a level at most the threshold, so
// level 0 still goes out and level 1 does not.
void AppSettingsClear(CApp& app) {
    AtomicStore(app.scrnTraceFlag, 0, std::memory_order_relaxed);
    AtomicStore(app.fileTraceFlag, 0, std::memory_order_relaxed);
    AtomicStore(app.scrnLogLevel, 0, std::memory_order_relaxed);
    AtomicStore(app.fileLogLevel, 0, std::memory_order_relaxed);
}

}  // namespace lyr

using lyr::AtomicStore;

extern "C" {

// Id 0 selects the process-wide value. An id for which AppAt finds no application changes nothing,
// and the caller is not told.
LYR_API void LyrSetFileLogLevel(uint16_t appId, uint8_t level) {
    if (appId == 0) {
        lyr::SetGlobFileLogLevel(level);
    } else if (CApp* app = lyr::AppAt(appId)) {
        AtomicStore(app->fileLogLevel, level, std::memory_order_relaxed);
    }
}

LYR_API void LyrSetScrnLogLevel(uint16_t appId, uint8_t level) {
    if (appId == 0) {
        lyr::SetGlobScrnLogLevel(level);
    } else if (CApp* app = lyr::AppAt(appId)) {
        AtomicStore(app->scrnLogLevel, level, std::memory_order_relaxed);
    }
}

LYR_API void LyrSetLogLevel(uint16_t appId, uint8_t fileLevel, uint8_t scrnLevel) {
    LyrSetFileLogLevel(appId, fileLevel);
    LyrSetScrnLogLevel(appId, scrnLevel);
}

LYR_API void LyrSetFileTrcFlag(uint16_t appId, uint16_t flags) {
    if (appId == 0) {
        AtomicStore(lyr::PlatformGlobal().globFileTrcFlag, flags, std::memory_order_relaxed);
    } else if (CApp* app = lyr::AppAt(appId)) {
        AtomicStore(app->fileTraceFlag, flags, std::memory_order_relaxed);
    }
}

LYR_API void LyrSetScrnTrcFlag(uint16_t appId, uint16_t flags) {
    if (appId == 0) {
        AtomicStore(lyr::PlatformGlobal().globScrnTrcFlag, flags, std::memory_order_relaxed);
    } else if (CApp* app = lyr::AppAt(appId)) {
        AtomicStore(app->scrnTraceFlag, flags, std::memory_order_relaxed);
    }
}

LYR_API void LyrSetTrcFlag(uint16_t appId, uint16_t fileFlags, uint16_t scrnFlags) {
    LyrSetFileTrcFlag(appId, fileFlags);
    LyrSetScrnTrcFlag(appId, scrnFlags);
}

// Starts at id 0 so that the process-wide pair is set along with the table. Ids without an
// application are passed over, so an application created later does not pick the traces up from
// here.
LYR_API void LyrTrcAllOn(void) {
    for (uint16_t id = 0; id <= LYR_MAX_APP_NUM; ++id) LyrSetTrcFlag(id, lyr::kAllTraces, lyr::kAllTraces);
}

LYR_API void LyrTrcAllOff(void) {
    for (uint16_t id = 0; id <= LYR_MAX_APP_NUM; ++id) LyrSetTrcFlag(id, 0, 0);
}

}  // extern "C"
