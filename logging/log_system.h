// log_system.h: the log system's internal entry points.
#ifndef LYR_LOGGING_LOG_SYSTEM_H
#define LYR_LOGGING_LOG_SYSTEM_H

#include <cstdint>

namespace lyr {

// Queues one record (kind LOG_KIND_NORMAL or LOG_KIND_FORCED) for the log
// task. Ignored while the log system is not running, when both outputs are
// off, or for a length of 0 or above 6000.
void LogPostRecord(uint8_t kind, int toScreen, int toFile, const char* text, uint32_t length);

// Queues the stop record (LyrQuit): the log task writes everything queued
// before it, closes the log file and ends. Posts after it are ignored.
void LogSysStop();

}  // namespace lyr

#endif  // LYR_LOGGING_LOG_SYSTEM_H
