// Interim log system: records go straight to the screen output in the
// caller's task until the log task and its queue arrive.
#include "logging/log_system.h"

#include "logging/log_levels.h"
#include "logging/screen.h"
#include "lyr.h"

namespace lyr {

uint8_t GlobScrnLogLevel() { return 20; }
uint8_t GlobFileLogLevel() { return 20; }

void LogPostRecord(uint8_t kind, int toScreen, int toFile, const char* text, uint32_t length) {
    (void)kind;
    (void)toFile;
    if (text == nullptr || length == 0 || length > MAX_LOG_MSG_LEN) return;
    if (toScreen) ScreenOutput(text, length);
}

void LogSysStop() {}

bool LogDrainForTest(uint32_t timeoutMs) {
    (void)timeoutMs;
    return true;
}

}  // namespace lyr

extern "C" {
LYR_API int LogSysInit(void) { return 1; }
LYR_API void LogTask(uintptr_t unused) { (void)unused; }
}
