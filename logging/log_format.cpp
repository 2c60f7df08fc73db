// The printf-like entry points: format in the caller's task, then post.
#include <cstdio>

#include "logging/log_system.h"
#include "logging/log_levels.h"
#include "logging/quick_format.h"
#include "lyr.h"

namespace lyr {

// Common path of the formatted entry points. The text is either posted whole or dropped with a
// message on standard output that names entry; it is never cut short.
void LogVFormat(const char* entry, uint8_t kind, int toScreen, int toFile, const char* format, va_list args) {
    if (format == nullptr || (toScreen == 0 && toFile == 0)) return;
    char buf[MAX_LOG_MSG_LEN];
    int n = QuickFormat(buf, sizeof buf, format, args);
    // A negative result from QuickFormat hands the format to vsnprintf instead.
    if (n < 0) n = vsnprintf(buf, sizeof buf, format, args);
    // An empty result is treated like a formatting error, so no record of length 0 is posted from
    // here.
    if (n <= 0) {
        printf("Lyr: _vsnprintf() failed in %s.\n", entry);
        return;
    }
    // vsnprintf returns the length the full text would need, so a value equal to the buffer size
    // already means that the NUL did not fit. The longest text posted is MAX_LOG_MSG_LEN - 1
    // bytes.
    if (n >= MAX_LOG_MSG_LEN) {
        printf("Lyr: msg's length is over MAX_LOG_MSG_LEN in %s.\n", entry);
        return;
    }
    LogPostRecord(kind, toScreen, toFile, buf, static_cast<uint32_t>(n));
}

// Maps a report kind to outputs: kScreen goes to the screen and kTrace to both, without a level
// check, while kLog and kDetail must pass the thresholds.
void ShowReport(ReportKind kind, const char* format, va_list args) {
    switch (kind) {
    case ReportKind::kScreen:
        LogVFormat("LyrPrintf()", LOG_KIND_FORCED, 1, 0, format, args);
        return;
    case ReportKind::kLog:
    case ReportKind::kDetail: {
        // kLog is tested as level 1 and kDetail as level 255, separately for screen and file, so
        // one report may reach just one of them.
        const uint8_t level = kind == ReportKind::kLog ? 1 : 255;
        int toScreen = LevelPasses(level, GlobScrnLogLevel()) ? 1 : 0;
        int toFile = LevelPasses(level, GlobFileLogLevel()) ? 1 : 0;
        if (toScreen == 0 && toFile == 0) return;
        LogVFormat("LyrLog()", LOG_KIND_NORMAL, toScreen, toFile, format, args);
        return;
    }
    case ReportKind::kTrace:
        LogVFormat("LyrTrcPrintf()", LOG_KIND_NORMAL, 1, 1, format, args);
        return;
    }
}

}  // namespace lyr

extern "C" {

LYR_API void LyrLog(uint8_t level, const char* format, ...) {
    if (format == nullptr) return;
    int toScreen = lyr::LevelPasses(level, lyr::GlobScrnLogLevel()) ? 1 : 0;
    int toFile = lyr::LevelPasses(level, lyr::GlobFileLogLevel()) ? 1 : 0;
    // Leaving before va_start means a filtered call costs no formatting and needs no va_end.
    if (!toScreen && !toFile) return;
    va_list args;
    va_start(args, format);
    lyr::LogVFormat("LyrLog()", LOG_KIND_NORMAL, toScreen, toFile, format, args);
    va_end(args);
}

// Takes no level: the caller's two flags alone choose the outputs, and the record is posted as
// LOG_KIND_FORCED.
LYR_API void LyrPrintf(int screen, int file, const char* format, ...) {
    va_list args;
    va_start(args, format);
    lyr::LogVFormat("LyrPrintf()", LOG_KIND_FORCED, screen, file, format, args);
    va_end(args);
}

LYR_API void LyrTrcPrintf(int screen, int file, const char* format, ...) {
    va_list args;
    va_start(args, format);
    lyr::LogVFormat("LyrTrcPrintf()", LOG_KIND_NORMAL, screen, file, format, args);
    va_end(args);
}

// Works like LyrTrcPrintf; only the name shown in failure messages differs.
LYR_API void LyrDumpPrintf(int screen, int file, const char* format, ...) {
    va_list args;
    va_start(args, format);
    lyr::LogVFormat("LyrDumpPrintf()", LOG_KIND_NORMAL, screen, file, format, args);
    va_end(args);
}

// Unformatted: the bytes go to the log task as they are. A length of 0 is
// refused so that no trace can be mistaken for the end of the log.
LYR_API void LyrMsgTrace(int screen, int file, const char* text, LyrU32 length) {
    if (text == nullptr || length == 0) return;
    lyr::LogPostRecord(LOG_KIND_NORMAL, screen, file, text, length);
}

}  // extern "C"
