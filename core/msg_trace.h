// msg_trace.h: the message traces of the sending paths and the task loop.
#ifndef LYR_CORE_MSG_TRACE_H
#define LYR_CORE_MSG_TRACE_H

#include <cstddef>
#include <cstdint>

#include "core/message.h"
#include "lyr.h"

namespace lyr {

// Appends the text form of `msg` to `buf` (holding `len` characters of
// `cap`), keeping it NUL-terminated (MsgDump2Buf); returns the new length.
size_t AppendMsgDump(char* buf, size_t len, size_t cap, const CMessage& msg);

// Formats `heading` (one %s for `name`, shown as "(null)" when null, and one
// %d for `id`) followed by the dump of `msg` into one 6000-byte buffer and
// hands it to LyrMsgTrace with the two output choices. Any task.
void TraceMessage(int toScreen, int toFile, const char* heading, const char* name, int id, const CMessage& msg);

// The image of the record a sender is about to build, for its trace: the
// header fields, with content and alias pointing at the caller's bytes.
CMessage TraceImage(LyrU32 dstid, uint16_t event, const void* content, uint16_t length, LyrU32 dstnode, LyrU32 srcid,
                    LyrU32 srcnode, uint16_t type, const char* alias, uint8_t aliasLen);

// Trace switches: bit value 2 (TRC_MSG) of the process-wide flags, or of an
// application's flags.
bool GlobMsgTraceOn(int* toScreen, int* toFile);
bool AppMsgTraceOn(const CApp& app, int* toScreen, int* toFile);

// TraceMessage of the record a sending path is about to build from `f`.
void TraceOutgoingRecord(int toScreen, int toFile, const CApp* sender, const char* heading, const RecordFields& f);

// The trace every sending entry point gives before it builds its record:
// when message traces are on for `sender` (null: the process-wide set),
// `heading` with the sender's name and id ("(null)" and 0 without one) and
// the dump of the record `f` describes. While traces are off it costs the
// look at the two trace sets and nothing else.
inline void TraceOutgoing(const CApp* sender, const char* heading, const RecordFields& f) {
    int toScreen, toFile;
    bool on = sender != nullptr ? AppMsgTraceOn(*sender, &toScreen, &toFile) : GlobMsgTraceOn(&toScreen, &toFile);
    if (on) TraceOutgoingRecord(toScreen, toFile, sender, heading, f);
}

}  // namespace lyr

#endif  // LYR_CORE_MSG_TRACE_H
