// log_record.h: one queued text and the queue's admission rule.
#ifndef LYR_LOGGING_LOG_RECORD_H
#define LYR_LOGGING_LOG_RECORD_H

#include <cstdint>

#include "lyr.h"

namespace lyr {

// Kind of the stop record only; producers can post LOG_KIND_NORMAL and
// LOG_KIND_FORCED, so no text can be taken for the end of the log.
constexpr uint8_t kLogKindStop = 0xff;

// One LyrAllocMem block: this header, `length` text bytes and a NUL. The
// producer owns it until the mailbox write succeeds, then the log task.
struct LogRecord {
    uint8_t kind;
    uint32_t toScreen;
    uint32_t toFile;
    uint32_t length;  // at most MAX_LOG_MSG_LEN

    char* Text() { return reinterpret_cast<char*>(this + 1); }
};

// Records are refused once `capacity` - 50 of them wait. The counters are
// estimates updated without a common lock: the log task may count a record
// as taken before its producer counts it as queued, so a difference below
// zero means an empty queue, not a huge one.
inline bool LogQueueNearlyFull(uint32_t income, uint32_t processed, uint32_t capacity) {
    int32_t waiting = static_cast<int32_t>(income - processed);
    if (waiting < 0) waiting = 0;
    return static_cast<uint32_t>(waiting) + 50 >= capacity;
}

}  // namespace lyr

#endif  // LYR_LOGGING_LOG_RECORD_H
