// log_levels.h: the global thresholds of LyrLog, read by producers without
// a lock (a change takes effect for texts formatted after it).
#ifndef LYR_LOGGING_LOG_LEVELS_H
#define LYR_LOGGING_LOG_LEVELS_H

#include <cstdint>

namespace lyr {

uint8_t GlobScrnLogLevel();
uint8_t GlobFileLogLevel();
void SetGlobScrnLogLevel(uint8_t level);
void SetGlobFileLogLevel(uint8_t level);

}  // namespace lyr

#endif  // LYR_LOGGING_LOG_LEVELS_H
