// trace_switches.h: the node layer's message trace switches (LyrSendTrcOn,
// LyrRcvTrcOn and their Off partners). Read by the dispatch task and the
// post daemon for every message, without a lock.
#ifndef LYR_LOGGING_TRACE_SWITCHES_H
#define LYR_LOGGING_TRACE_SWITCHES_H

namespace lyr {

// True while every message sent to another node is traced.
bool SendTraceOn();
// True while every message received from another node is traced.
bool RcvTraceOn();

}  // namespace lyr

#endif  // LYR_LOGGING_TRACE_SWITCHES_H
