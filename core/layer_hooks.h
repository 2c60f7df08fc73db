// layer_hooks.h: how the messaging core reaches the layers above it.
//
// core/ stands below the timer service and the node layer. Where it must
// reach them (a record posted to a node, the timers of an instance whose
// application quits) it calls through these hooks, which the upper layers
// register: start-up (platform/) registers both before anything runs, and
// the timer layer registers its own again when it files an instance's
// timer, so that timers armed before LyrInit are released as well. Each
// call costs one indirect call.
#ifndef LYR_CORE_LAYER_HOOKS_H
#define LYR_CORE_LAYER_HOOKS_H

#include <cstdint>

#include "lyr.h"

namespace lyr {

// Takes the record in every case: hands it to the node `dstnode`'s queue
// (LYR_OK) or releases it with its failure text and counter (LYR_FAIL).
using NodePostHook = int (*)(CMessage* record, uint32_t dstnode);

// Kills every timer in the instance's list and frees the list. Safe on an
// empty list, on null and twice.
using TimersReleaseHook = void (*)(CInstance* inst);

// Install a hook (null restores the built-in one). Any task; takes effect
// for the next call.
void SetNodePostHook(NodePostHook hook);
void SetTimersReleaseHook(TimersReleaseHook hook);

// The calls through the hooks. Without a node layer a record for a node is
// released with the "not exist" text and counter; without a timer layer an
// instance has no timers to release.
int ForwardToNode(CMessage* record, uint32_t dstnode);
void ReleaseInstanceTimers(CInstance* inst);

}  // namespace lyr

#endif  // LYR_CORE_LAYER_HOOKS_H
