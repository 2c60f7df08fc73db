#include "core/msg_trace.h"

#include <cstdio>

#include "core/platform_global.h"

namespace lyr {

size_t AppendMsgDump(char* buf, size_t len, size_t cap, const CMessage& msg) {
    (void)buf;
    (void)cap;
    (void)msg;
    return len;
}

void TraceMessage(int toScreen, int toFile, const char* heading, const char* name, int id,
                  const CMessage& msg) {
    char buf[MAX_LOG_MSG_LEN];
    int n = std::snprintf(buf, sizeof buf, heading, name != nullptr ? name : "(null)", id);
    if (n <= 0) return;
    size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    len = AppendMsgDump(buf, len, sizeof buf, msg);
    LyrMsgTrace(toScreen, toFile, buf, static_cast<LyrU32>(len));
}

bool GlobMsgTraceOn(int* toScreen, int* toFile) {
    CPlatformGlobal& g = G();
    *toScreen = (__atomic_load_n(&g.globScrnTrcFlag, __ATOMIC_RELAXED) & TRC_MSG) ? 1 : 0;
    *toFile = (__atomic_load_n(&g.globFileTrcFlag, __ATOMIC_RELAXED) & TRC_MSG) ? 1 : 0;
    return *toScreen || *toFile;
}

bool AppMsgTraceOn(const CApp& app, int* toScreen, int* toFile) {
    *toScreen = (__atomic_load_n(&app.scrnTraceFlag, __ATOMIC_RELAXED) & TRC_MSG) ? 1 : 0;
    *toFile = (__atomic_load_n(&app.fileTraceFlag, __ATOMIC_RELAXED) & TRC_MSG) ? 1 : 0;
    return *toScreen || *toFile;
}

}  // namespace lyr
