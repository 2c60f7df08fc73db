// The exported setters of the applications' log thresholds and trace sets,
// and of the process-wide ones (application id 0).
#include "core/app_settings.h"

#include "core/platform_global.h"
#include "logging/log_levels.h"

namespace lyr {

namespace {
// The kinds are separate bits that add up to 7, so one set can hold several kinds and a reader
// tests for one with a mask.
constexpr uint16_t kAllTraces = TRC_STATE | TRC_MSG | TRC_TIMER;
}

// Both outputs are written even when the result is false, so a caller may read them either way.
// The two sets are loaded one after the other, not as a pair.
bool GlobTraceOn(uint16_t kind, int* toScreen, int* toFile) {
    const CPlatformGlobal& g = G();
    *toScreen = (LoadSetting(g.globScrnTrcFlag) & kind) != 0 ? 1 : 0;
    *toFile = (LoadSetting(g.globFileTrcFlag) & kind) != 0 ? 1 : 0;
    return *toScreen != 0 || *toFile != 0;
}

void AppSettingsClear(CApp& app) {
    // The template argument is spelled out because a plain 0 is an int, and deduction would then
    // find two different types for T.
    StoreSetting<uint16_t>(app.scrnTraceFlag, 0);
    StoreSetting<uint16_t>(app.fileTraceFlag, 0);
    // Threshold 0 is not silence: AppLogOn compares with >=, so a text of level 0 still passes.
    StoreSetting<uint8_t>(app.scrnLogLevel, 0);
    StoreSetting<uint8_t>(app.fileLogLevel, 0);
}

}  // namespace lyr

using lyr::StoreSetting;

extern "C" {

// An id without an application is ignored and the caller is not told.
LYR_API void LyrSetFileLogLevel(uint16_t appId, uint8_t level) {
    if (appId == 0) {
        lyr::SetGlobFileLogLevel(level);
    } else if (CApp* app = lyr::AppAt(appId)) {
        StoreSetting(app->fileLogLevel, level);
    }
}

LYR_API void LyrSetScrnLogLevel(uint16_t appId, uint8_t level) {
    if (appId == 0) {
        lyr::SetGlobScrnLogLevel(level);
    } else if (CApp* app = lyr::AppAt(appId)) {
        StoreSetting(app->scrnLogLevel, level);
    }
}

LYR_API void LyrSetLogLevel(uint16_t appId, uint8_t fileLevel, uint8_t scrnLevel) {
    LyrSetFileLogLevel(appId, fileLevel);
    LyrSetScrnLogLevel(appId, scrnLevel);
}

// The flags replace the whole set. With TRC_MSG stored, passing TRC_TIMER leaves only TRC_TIMER.
LYR_API void LyrSetFileTrcFlag(uint16_t appId, uint16_t flags) {
    if (appId == 0) {
        StoreSetting(lyr::G().globFileTrcFlag, flags);
    } else if (CApp* app = lyr::AppAt(appId)) {
        StoreSetting(app->fileTraceFlag, flags);
    }
}

LYR_API void LyrSetScrnTrcFlag(uint16_t appId, uint16_t flags) {
    if (appId == 0) {
        StoreSetting(lyr::G().globScrnTrcFlag, flags);
    } else if (CApp* app = lyr::AppAt(appId)) {
        StoreSetting(app->scrnTraceFlag, flags);
    }
}

LYR_API void LyrSetTrcFlag(uint16_t appId, uint16_t fileFlags, uint16_t scrnFlags) {
    LyrSetFileTrcFlag(appId, fileFlags);
    LyrSetScrnTrcFlag(appId, scrnFlags);
}

// Starting at 0 includes the process-wide sets. An application created later is not covered, since
// CreateApp clears its sets.
LYR_API void LyrTrcAllOn(void) {
    for (uint16_t id = 0; id <= LYR_MAX_APP_NUM; ++id) LyrSetTrcFlag(id, lyr::kAllTraces, lyr::kAllTraces);
}

LYR_API void LyrTrcAllOff(void) {
    for (uint16_t id = 0; id <= LYR_MAX_APP_NUM; ++id) LyrSetTrcFlag(id, 0, 0);
}

}  // extern "C"
