// node_trace.h: traces of records that cross a node connection.
#ifndef LYR_NET_NODE_TRACE_H
#define LYR_NET_NODE_TRACE_H

#include <cstdint>

#include "lyr.h"

namespace lyr {

// Formats `heading` (a printf format taking one int, the node) followed by
// the record's dump and hands it to LyrMsgTrace for the screen and the file.
void TraceNodeMessage(const char* heading, uint32_t node, const CMessage* msg);

}  // namespace lyr

#endif  // LYR_NET_NODE_TRACE_H
