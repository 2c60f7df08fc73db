/*
 * Turns a message into trace text, a heading with a name and an id followed by a dump of the
 * message, and hands it to LyrMsgTrace. A caller asks one of the two switch functions first, which
 * also fills in the output choices. For a message not yet built, a temporary image stands in for
 * the record; it borrows the caller's bytes and owns none of them.
 */
#include "core/msg_trace.h"

#include <cstdio>

#include "core/app_name.h"
#include "core/app_settings.h"
#include "core/platform_global.h"
#include "os/atomic_field.h"

namespace lyr {

size_t AppendMsgDump(char* buf, size_t len, size_t cap, const CMessage& msg) {
    // There must be room for one character and the terminator: with len 5999 of cap 6000 nothing
    // is added, with 5998 the dump gets 2 bytes.
    if (len + 1 >= cap) return len;
    int room = static_cast<int>(cap - len);
    if (room > MAX_LOG_MSG_LEN) room = MAX_LOG_MSG_LEN;
    int n = MsgDump2Buf(buf + len, room, &msg);
    return n > 0 ? len + static_cast<size_t>(n) : len;
}

void TraceMessage(int toScreen, int toFile, const char* heading, const char* name, int id, const CMessage& msg) {
    char buf[MAX_LOG_MSG_LEN];
    int n = std::snprintf(buf, sizeof buf, heading, name != nullptr ? name : "(null)", id);
    if (n <= 0) return;
    // snprintf returns the length the uncut text would have had, so a heading that was cut counts
    // as sizeof buf - 1 characters.
    size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    len = AppendMsgDump(buf, len, sizeof buf, msg);
    LyrMsgTrace(toScreen, toFile, buf, static_cast<LyrU32>(len));
}

bool GlobMsgTraceOn(int* toScreen, int* toFile) { return GlobTraceOn(TRC_MSG, toScreen, toFile); }

bool AppMsgTraceOn(const CApp& app, int* toScreen, int* toFile) { return AppTraceOn(app, TRC_MSG, toScreen, toFile); }

CMessage TraceImage(LyrU32 dstid, uint16_t event, const void* content, uint16_t length, LyrU32 dstnode, LyrU32 srcid,
                    LyrU32 srcnode, uint16_t type, const char* alias, uint8_t aliasLen) {
    CMessage m{};
    m.dstid = dstid;
    m.dstnode = dstnode;
    m.srcid = srcid;
    m.srcnode = srcnode;
    m.type = type;
    m.event = event;
    m.length = length;
    m.content = const_cast<char*>(static_cast<const char*>(content));
    m.alias = const_cast<char*>(alias);
    m.aliaslen = aliasLen;
    return m;
}

void TraceOutgoingRecord(int toScreen, int toFile, const CApp* sender, const char* heading, const RecordFields& f) {
    CMessage image = TraceImage(f.dstid, f.event, f.content, static_cast<uint16_t>(f.length), f.dstnode, f.srcid,
                                f.srcnode, f.type, f.alias, f.aliaslen);
    WithAppName(sender, [&](const char* name) {
        TraceMessage(toScreen, toFile, heading, name, sender != nullptr ? sender->appId : 0, image);
    });
}

}  // namespace lyr
