// app_settings.h: the trace sets and log thresholds of the applications and
// the process-wide trace sets.
//
// Any task sets them (the Lyr*TrcFlag and Lyr*LogLevel calls, the shell);
// every task that posts, traces or logs for an application reads them. Each
// field is a relaxed atomic of its own, read and written only with
// AtomicLoad and AtomicStore (os/atomic_field.h) and the relaxed order: a
// setter changes its own field and nothing else, and a change takes effect
// for the texts made after it.
#ifndef LYR_CORE_APP_SETTINGS_H
#define LYR_CORE_APP_SETTINGS_H

#include <atomic>
#include <cstdint>

#include "lyr.h"
#include "os/atomic_field.h"

namespace lyr {

// Where a trace of `kind` (TRC_STATE, TRC_MSG or TRC_TIMER) of `app` goes:
// sets both outputs (1 or 0) and returns true when it goes anywhere.
inline bool AppTraceOn(const CApp& app, uint16_t kind, int* toScreen, int* toFile) {
    *toScreen = (AtomicLoad(app.scrnTraceFlag, std::memory_order_relaxed) & kind) != 0 ? 1 : 0;
    *toFile = (AtomicLoad(app.fileTraceFlag, std::memory_order_relaxed) & kind) != 0 ? 1 : 0;
    return *toScreen != 0 || *toFile != 0;
}

// The same for the process-wide trace sets (application id 0).
bool GlobTraceOn(uint16_t kind, int* toScreen, int* toFile);

// Where a text of `level` logged by an instance of `app` goes (a level at
// most the threshold passes); true when it goes anywhere.
inline bool AppLogOn(const CApp& app, uint8_t level, int* toScreen, int* toFile) {
    *toScreen = AtomicLoad(app.scrnLogLevel, std::memory_order_relaxed) >= level ? 1 : 0;
    *toFile = AtomicLoad(app.fileLogLevel, std::memory_order_relaxed) >= level ? 1 : 0;
    return *toScreen != 0 || *toFile != 0;
}

// Clears an application's trace sets and thresholds (creation, release).
void AppSettingsClear(CApp& app);

}  // namespace lyr

#endif  // LYR_CORE_APP_SETTINGS_H
