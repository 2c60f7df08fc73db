/*
 * Keeps the current node and timer layer as atomic pointers and routes core's calls to them.
 * Built-in fallbacks fill the slots until a layer registers and again when null is set, so callers
 * need no null check. A record handed to a node changes owner; a view stays with its caller and is
 * copied into a record only when no view hook is set.
 */
#include "core/layer_hooks.h"

#include <atomic>

#include "core/message.h"
#include "core/platform_global.h"

namespace lyr {

namespace {

int NoNodeLayer(CMessage* record, uint32_t dstnode) {
    RecordPtr owned(record);
    LyrLog(255, "Lyr: postmsg failed due to dstNode %d (%s) not exist.\n", static_cast<int>(dstnode), "0.0.0.0");
    PlatformGlobal().dwGloFailPostNode.fetch_add(1, std::memory_order_relaxed);
    return LYR_FAIL;
}

int NoTimerToArm(CInstance*, LyrU32, LyrS32, LyrU32) { return LYR_FAIL; }
int NoTimerToKill(CInstance*, LyrU32) { return LYR_FAIL; }
void NoTimersToRelease(CInstance*) {}
void NoTimersToShow() {}

constexpr TimerHooks kNoTimerLayer{NoTimerToArm, NoTimerToKill, NoTimersToRelease, NoTimersToShow};

// Constant initialization puts the fallbacks in place before any constructor runs, so a hook
// registered during library load is not overwritten.
constinit std::atomic<NodePostHook> g_nodePost{NoNodeLayer};
// Null: a view goes to the record hook as a record built from it.
constinit std::atomic<NodeViewPostHook> g_nodeViewPost{nullptr};
constinit std::atomic<const TimerHooks*> g_timers{&kNoTimerLayer};

// Acquire pairs with the release store in SetTimerHooks, so the table's contents are visible along
// with its address.
const TimerHooks& TimerLayer() { return *g_timers.load(std::memory_order_acquire); }

}  // namespace

void SetNodePostHook(NodePostHook hook, NodeViewPostHook viewHook) {
    // Two separate stores: a concurrent post can see the new view hook while the record hook is
    // still the old one.
    g_nodeViewPost.store(viewHook, std::memory_order_release);
    g_nodePost.store(hook != nullptr ? hook : NoNodeLayer, std::memory_order_release);
}

void SetTimerHooks(const TimerHooks* hooks) {
    g_timers.store(hooks != nullptr ? hooks : &kNoTimerLayer, std::memory_order_release);
}

int ForwardToNode(CMessage* record, uint32_t dstnode) {
    return g_nodePost.load(std::memory_order_acquire)(record, dstnode);
}

int ForwardViewToNode(const CMessage& view, uint32_t dstnode) {
    if (NodeViewPostHook hook = g_nodeViewPost.load(std::memory_order_acquire)) return hook(view, dstnode);
    CMessage* record = RecordBuild(FieldsOf(view));
    // The hook owns the built record, so nothing is freed here. If building fails, no hook runs.
    return record != nullptr ? ForwardToNode(record, dstnode) : LYR_FAIL;
}

int ArmInstanceTimer(CInstance* inst, LyrU32 timerNo, LyrS32 ms, LyrU32 param) {
    return TimerLayer().arm(inst, timerNo, ms, param);
}

int KillInstanceTimer(CInstance* inst, LyrU32 timerNo) { return TimerLayer().kill(inst, timerNo); }

void ReleaseInstanceTimers(CInstance* inst) { TimerLayer().release(inst); }

void ShowTimers() { TimerLayer().show(); }

}  // namespace lyr
