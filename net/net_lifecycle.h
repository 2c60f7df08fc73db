// net_lifecycle.h: how start-up and shutdown reach the node layer (posting:
// net/node_post.h).
#ifndef LYR_NET_NET_LIFECYCLE_H
#define LYR_NET_NET_LIFECYCLE_H

#include <cstdint>

#include "lyr.h"

namespace lyr {

// LyrInit step 2: makes the node table with `maxNodeNum` records and the
// dispatch queue length (1 to 10240 each). 0 on failure (LyrInit logs).
int NodeTableCreate(uint32_t maxNodeNum, uint32_t dispatchQueueLen);

// LyrInit step 8: starts the dispatch pool and its task. 0 on failure.
int DispatchStart();

// LyrInit step 10: makes the internal loop-back pair on 127.0.0.1 and logs
// its own texts. 0 on failure.
int LoopbackPairCreate();

// LyrInit step 14: starts and registers the post daemon. 0 on failure.
int PostDaemonStart();

// LyrInit step 16: resets the node records, creates the node-manager
// application and starts it. 0 on failure.
int NodePoolStart();

// LyrQuit step 4: closes the loop-back sender, which ends the post daemon.
void LoopbackSenderClose();

// LyrQuit step 6: queues the dispatch task's quit record.
void DispatchStop();

// Undoes what a failed LyrInit had started of the node layer; safe to call
// at any point and twice.
void NetUndoStart();

}  // namespace lyr

#endif  // LYR_NET_NET_LIFECYCLE_H
