#include "net/node_table.h"
#include "os/atomic_field.h"
#include "net/node_trace.h"

#include <cstdio>

#include "core/msg_trace.h"

namespace lyr {

void TraceNodeMessage(const char* heading, uint32_t node, const CMessage* msg) {
    char buf[MAX_LOG_MSG_LEN];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::snprintf(buf, sizeof(buf), heading, static_cast<int>(node));
#pragma GCC diagnostic pop
    if (n < 0 || n >= static_cast<int>(sizeof(buf))) return;
    size_t len = AppendMsgDump(buf, static_cast<size_t>(n), sizeof(buf), *msg);
    LyrMsgTrace(1, 1, buf, static_cast<LyrU32>(len));
}

}  // namespace lyr

// The node table's switches, read by the dispatch task and the post daemon
// for every message without a lock.
extern "C" {

LYR_API void LyrSendTrcOn(void) { lyr::NodePool().sendTrace.store(1u, std::memory_order_relaxed); }
LYR_API void LyrSendTrcOff(void) { lyr::NodePool().sendTrace.store(0u, std::memory_order_relaxed); }
LYR_API void LyrRcvTrcOn(void) { lyr::NodePool().rcvTrace.store(1u, std::memory_order_relaxed); }
LYR_API void LyrRcvTrcOff(void) { lyr::NodePool().rcvTrace.store(0u, std::memory_order_relaxed); }

}  // extern "C"
