// net_internal.h: entry points shared between the node layer's files.
#ifndef LYR_NET_NET_INTERNAL_H
#define LYR_NET_NET_INTERNAL_H

#include <cstdint>

#include "lyr.h"

namespace lyr {

class PollSet;

// Hands a complete record received from node `id` (srcnode already set to
// it, dstnode 0) to its destination: a type-4 reply to the waiting LyrSend,
// anything else to the addressed application's mailbox. Takes the record in
// every case. Called by the reader of the node's socket (the post daemon,
// or a LyrSend caller reading its reply), under NodeRxLock().
void DeliverFromNode(CMessage* rec, uint32_t id);
// The same for a lossless node: false, keeping the record with the caller,
// when the application's waiting limit would drop it (the caller holds it
// and tries again later); true when the record was taken.
bool DeliverFromNodeUnlessFull(CMessage* rec, uint32_t id);
// DeliverFromNode for recs[0..n) in order: consecutive records for one
// application go into its mailbox with one entry, as far as its waiting
// limit lets them in; the others one by one.
void DeliverRunFromNode(CMessage* const* recs, uint32_t n, uint32_t id);
// DeliverFromNodeUnlessFull for recs[0..n) in order, consecutive records for
// one application with one entry: the number taken, from the front; the
// caller keeps the rest, from the first that found its application full.
uint32_t DeliverRunFromNodeUnlessFull(CMessage* const* recs, uint32_t n, uint32_t id);

// Fills the post daemon's socket set: the listen socket, the loop-back
// receiver, then every receiving node in id order, at most 512 in all.
void SvrFdSet(PollSet* set);

// True in the post daemon's task.
bool InPostDaemon();

// The switch of LyrStatusMsgOutSet: the node manager's start-up banner
// then shows the timers, the nodes and the dispatch pool.
bool StatusMsgOut();

// Creates (once per process) and starts the node-manager application 122
// and posts LYR_POWERON to it. 1, or 0 after its text.
int NodeManagerStart();

}  // namespace lyr

#endif  // LYR_NET_NET_INTERNAL_H
