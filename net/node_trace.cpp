#include "net/node_trace.h"

#include <cstdio>

namespace lyr {

void TraceNodeMessage(const char* heading, uint32_t node, const CMessage* msg) {
    char buf[MAX_LOG_MSG_LEN];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::snprintf(buf, sizeof(buf), heading, static_cast<int>(node));
#pragma GCC diagnostic pop
    if (n < 0 || n >= static_cast<int>(sizeof(buf))) return;
    int m = std::snprintf(buf + n, sizeof(buf) - n,
                          "srcnode=%u dstnode=%u dstid=0x%08x srcid=0x%08x type=%u event=%u "
                          "length=%u aliaslen=%u\n",
                          msg->srcnode, msg->dstnode, msg->dstid, msg->srcid, msg->type, msg->event,
                          msg->length, msg->aliaslen);
    if (m < 0) return;
    n += m;
    if (n >= static_cast<int>(sizeof(buf))) n = sizeof(buf) - 1;
    LyrMsgTrace(1, 1, buf, static_cast<LyrU32>(n));
}

}  // namespace lyr
