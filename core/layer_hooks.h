// layer_hooks.h: how the messaging core reaches the layers above it.
//
// core/ stands below the timer service and the node layer, which are
// siblings. Where core, or the node layer, must reach the timers (the
// time-out of an instance's send, the node manager's tick, the timers of an
// instance whose application quits), and where core must reach the nodes
// (a record posted to a node), they call through these hooks, which the upper layers register: start-up
// (platform/) registers both before anything runs, and the timer layer
// registers its own when the library is loaded as well, since instances
// may arm timers before LyrInit. Each call costs one indirect call.
#ifndef LYR_CORE_LAYER_HOOKS_H
#define LYR_CORE_LAYER_HOOKS_H

#include <cstdint>

#include "lyr.h"

namespace lyr {

// Takes the record in every case: hands it to the node `dstnode`'s queue
// (LYR_OK) or releases it with its failure text and counter (LYR_FAIL).
using NodePostHook = int (*)(CMessage* record, uint32_t dstnode);
// The same for a record the caller keeps: `view` (with its content and
// alias) is only read during the call, so a post need not build a record
// of its own on the way to a node. Without one, a view goes to the record
// hook as a record built from it.
using NodeViewPostHook = int (*)(const CMessage& view, uint32_t dstnode);

// An instance's timers, as the timer layer keeps them.
struct TimerHooks {
    // CInstance::SetTimer: arms (or re-arms) the relative timer `timerNo`
    // of `inst`. 0 armed, 1 refused.
    int (*arm)(CInstance* inst, LyrU32 timerNo, LyrS32 ms, LyrU32 param);
    // CInstance::KillTimer: 0 killed, 1 when the instance has no such timer.
    int (*kill)(CInstance* inst, LyrU32 timerNo);
    // Kills every timer in the instance's list and frees the list. Safe on
    // an empty list, on null and twice.
    void (*release)(CInstance* inst);
    // LyrTimerShow: prints the timer service's statistics.
    void (*show)();
};

// Install the hooks (null restores the built-in ones). Any task; takes
// effect for the next call. The timer hooks must outlive every later call.
void SetNodePostHook(NodePostHook hook, NodeViewPostHook viewHook = nullptr);
void SetTimerHooks(const TimerHooks* hooks);

// The calls through the hooks. Without a node layer a record for a node is
// released with the "not exist" text and counter; without a timer layer no
// timer can be armed or killed (1), an instance has none to release and
// there are no statistics to show.
int ForwardToNode(CMessage* record, uint32_t dstnode);
int ForwardViewToNode(const CMessage& view, uint32_t dstnode);
int ArmInstanceTimer(CInstance* inst, LyrU32 timerNo, LyrS32 ms, LyrU32 param);
int KillInstanceTimer(CInstance* inst, LyrU32 timerNo);
void ReleaseInstanceTimers(CInstance* inst);
void ShowTimers();

}  // namespace lyr

#endif  // LYR_CORE_LAYER_HOOKS_H
