// log_system.h: the log system's internal entry points.
//
// Producers (any task) format their text on their own stack and queue one
// record; the log task writes the records in queue order to the screen and
// to the log file. Nothing here waits for the screen or the disk.
#ifndef LYR_LOGGING_LOG_SYSTEM_H
#define LYR_LOGGING_LOG_SYSTEM_H

#include <cstdarg>
#include <cstdint>

#include "os/os_report.h"

namespace lyr {

// Queues one record (kind LOG_KIND_NORMAL or LOG_KIND_FORCED) for the log
// task. Ignored while the log system is not running, when both outputs are
// off, for a null text, or for a length of 0 or above 6000. A record that
// finds 1998 or more records waiting is dropped and counted.
void LogPostRecord(uint8_t kind, int toScreen, int toFile, const char* text, uint32_t length);

// Queues the stop record (LyrQuit): the log task writes everything queued
// before it, closes the log file and ends. Posts after it are ignored.
// Safe while the log system is not running and when called twice.
void LogSysStop();

// The formatting step shared by the printf-like entry points: formats
// `format` into a 6000-byte buffer on the caller's stack and queues it as a
// record of `kind`. A failed or empty result prints "Lyr: _vsnprintf()
// failed in ENTRY.\n", one of 6000 characters or more "Lyr: msg's length is
// over MAX_LOG_MSG_LEN in ENTRY.\n" on standard output (ENTRY is `entry`,
// e.g. "CInstance::log()"), and nothing is queued. Does nothing for a null
// format or when both outputs are off.
void LogVFormat(const char* entry, uint8_t kind, int toScreen, int toFile, const char* format, va_list args);

// The report sink of os/ and mem/ (os/os_report.h): shows the text as the
// entry point of its kind does. The log system installs it when it starts.
void ShowReport(ReportKind kind, const char* format, va_list args);

// A text of `level` passes `threshold` when its level is at most the threshold.
inline bool LevelPasses(uint8_t level, uint8_t threshold) { return level <= threshold; }

}  // namespace lyr

#endif  // LYR_LOGGING_LOG_SYSTEM_H
