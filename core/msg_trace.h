// msg_trace.h: the message traces of the sending paths and the task loop.
#ifndef LYR_CORE_MSG_TRACE_H
#define LYR_CORE_MSG_TRACE_H

#include <cstddef>
#include <cstdint>

#include "lyr.h"

namespace lyr {

// Appends the text form of `msg` to `buf` (holding `len` characters of
// `cap`), keeping it NUL-terminated (MsgDump2Buf); returns the new length.
size_t AppendMsgDump(char* buf, size_t len, size_t cap, const CMessage& msg);

// Formats `heading` (one %s for `name`, shown as "(null)" when null, and one
// %d for `id`) followed by the dump of `msg` into one 6000-byte buffer and
// hands it to LyrMsgTrace with the two output choices. Any task.
void TraceMessage(int toScreen, int toFile, const char* heading, const char* name, int id,
                  const CMessage& msg);

// The image of the record a sender is about to build, for its trace: the
// header fields, with content and alias pointing at the caller's bytes.
CMessage TraceImage(LyrU32 dstid, uint16_t event, const void* content, uint16_t length,
                    LyrU32 dstnode, LyrU32 srcid, LyrU32 srcnode, uint16_t type,
                    const char* alias, uint8_t aliasLen);

// Trace switches: bit value 2 (TRC_MSG) of the process-wide flags, or of an
// application's flags.
bool GlobMsgTraceOn(int* toScreen, int* toFile);
bool AppMsgTraceOn(const CApp& app, int* toScreen, int* toFile);

}  // namespace lyr

#endif  // LYR_CORE_MSG_TRACE_H
