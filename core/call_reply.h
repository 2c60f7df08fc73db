// call_reply.h: the process's reply buffer of LyrSend.
//
// At most one LyrSend waits at a time (initLock). It arms the buffer before
// it posts, which discards any reply left from an earlier call, and disarms
// it when it stops waiting. A reply that arrives while nobody waits, after
// the first reply of the current call, or from another node than the one
// the request went to, is dropped.
#ifndef LYR_CORE_CALL_REPLY_H
#define LYR_CORE_CALL_REPLY_H

#include <cstdint>

#include "lyr.h"

namespace lyr {

// Delivers a reply to the waiting LyrSend: copies `length` bytes (at most
// 32768) into the reply buffer, sets the reply length and gives the reply
// semaphore. Returns false, storing nothing, when no LyrSend waits or when
// `fromNode` is not the node its request went to. Any task (the application
// task for a local reply, from node 0; the post daemon for a reply that
// came from node `fromNode` as a type 4 record).
bool CallReplyDeliver(const void* content, uint16_t length, uint32_t fromNode = 0);

// LyrSend's side: ready the buffer for a new call to `node` (0: this
// process; nothing stored, the semaphore taken back), and stop waiting.
bool CallReplyArm(uint32_t node = 0);
void CallReplyDisarm();

// LyrSend's wait for the reply after an arm: true when it came, false when
// `timeoutMs` milliseconds passed first (0 waits not at all). A wait that
// follows a quick one looks for the reply for a short while before it
// sleeps, so that a fast peer's answer costs no wake-up. The task that armed.
// While it looks for the reply it also reads `node`'s socket through the
// reader set with SetCallReplyReader, if any (0: a local call).
bool CallReplyWait(uint32_t timeoutMs, uint32_t node = 0);

// The network's reader for CallReplyWait: `read(node)` takes what has
// arrived from the node, if anything, without waiting; `done(node)` ends
// the reading of one wait (called once after any read; `got`: the reply
// came, the caller does not sleep). Null clears it.
struct CallReplyReader {
    void (*read)(uint32_t node);
    void (*done)(uint32_t node, bool got);
};
void SetCallReplyReader(const CallReplyReader* reader);

}  // namespace lyr

#endif  // LYR_CORE_CALL_REPLY_H
