// The exported settings and queries of the log system: thin adapters over
// CLogSystem.
#include <cstdio>

#include "logging/log_object.h"
#include "logging/log_system.h"

namespace lyr {

// Each piece is appended at n. snprintf returns the length it wanted to write, so a cut piece
// would push n past the buffer; the clamp holds n at size - 1. With size 1024, n 1000 and a piece
// of 50, n becomes 1023, and later calls get one byte, enough for the terminator. size must be at
// least 1.
int CLogSystem::ShowLine(char* buf, uint32_t size) {
    int n = 0;
    auto add = [&](int written) {
        if (written > 0) n = (static_cast<uint32_t>(n + written) < size) ? n + written : static_cast<int>(size) - 1;
    };
    {
        // Open, Close and the log task's appends take this lock too, so the name, limits and
        // number all describe the same file.
        MutexLock hold(fileLock);
        add(snprintf(buf + n, size - n, "logFileOpen=%d, ", file.OpenFlag() ? 1 : 0));
        if (file.IsOpen())
            add(snprintf(buf + n, size - n, "logFileName=\"%s\", maxFileSize=%d, maxFileNum=%d, curFileNo=%d, ",
                         file.Name(), static_cast<int>(file.MaxFileSize()), static_cast<int>(file.MaxFileNum()),
                         static_cast<int>(file.CurFileNo())));
    }
    add(snprintf(buf + n, size - n, "scrnLogEnable=%d, longMsgTrcEnable=%d, ",
                 scrnLogEnable.load(std::memory_order_relaxed) ? 1 : 0,
                 longMsgTrcEnable.load(std::memory_order_relaxed) ? 1 : 0));
    add(snprintf(buf + n, size - n, "globScrnLogLevel=%d, globFileLogLevel=%d, ",
                 globScrnLogLevel.load(std::memory_order_relaxed), globFileLogLevel.load(std::memory_order_relaxed)));
    add(snprintf(buf + n, size - n, "msgIncome=%d, msgProcessed=%d, msgDropped=%d, maxMsgWaiting=%d, ",
                 static_cast<int>(msgIncome.load(std::memory_order_relaxed)),
                 static_cast<int>(msgProcessed.load(std::memory_order_relaxed)),
                 static_cast<int>(msgDropped.load(std::memory_order_relaxed)), static_cast<int>(maxMsgWaiting)));
    add(snprintf(buf + n, size - n, "scrnLogNum=%d, fileLogNum=%d\n",
                 static_cast<int>(scrnLogNum.load(std::memory_order_relaxed)),
                 static_cast<int>(fileLogNum.load(std::memory_order_relaxed))));
    return n;
}

}  // namespace lyr

using lyr::LogSys;

extern "C" {

// The log task reads the switch when it handles a record, not when it is posted, so normal records
// already waiting are hidden too.
LYR_API void LyrStopScrnLog(void) { LogSys().scrnLogEnable.store(0, std::memory_order_relaxed); }
LYR_API void LyrResumeScrnLog(void) { LogSys().scrnLogEnable.store(1, std::memory_order_relaxed); }

// Kept for hosts that still call it; event data lengths are not configurable.
LYR_API uint16_t LyrSetLogEventDataLength(LyrU32 ignored) {
    (void)ignored;
    return 0;
}

// Counts handled screen records, including those the switch hid.
LYR_API LyrU32 LyrScrnLogNum(void) { return LogSys().scrnLogNum.load(std::memory_order_relaxed); }
LYR_API LyrU32 LyrFileLogNum(void) { return LogSys().fileLogNum.load(std::memory_order_relaxed); }

LYR_API LyrU32 LyrLogFileNo(void) {
    lyr::MutexLock hold(LogSys().fileLock);
    return LogSys().file.CurFileNo();
}

// Posted directly, not formatted through LyrPrintf, so that it shows even
// while the screen switch is off.
LYR_API void LyrLogShow(void) {
    // The line is built before it is posted, so its msgIncome does not include itself.
    char line[1024];
    int n = LogSys().ShowLine(line, sizeof line);
    lyr::LogPostRecord(LOG_KIND_FORCED, 1, 0, line, static_cast<uint32_t>(n));
}

LYR_API int LyrOpenLogFile(const char* name, LyrU32 maxSizeKB, LyrU32 fileCount) {
    // Refused unless running: the log task does the writing, and closes the file when it ends.
    if (!lyr::CLogFile::NameAcceptable(name) || !LogSys().Running()) return 0;
    lyr::MutexLock hold(LogSys().fileLock);
    return LogSys().file.Open(name, maxSizeKB, fileCount);
}

LYR_API int LyrCloseLogFile(void) {
    // Closes at once, not in queue order: records still waiting are handled after the close. Drain
    // first if they belong in the file.
    lyr::MutexLock hold(LogSys().fileLock);
    return LogSys().file.Close();
}

}  // extern "C"
