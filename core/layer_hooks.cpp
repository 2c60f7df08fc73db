#include "core/layer_hooks.h"

#include <atomic>

#include "core/message.h"
#include "core/platform_global.h"

namespace lyr {

namespace {

int NoNodeLayer(CMessage* record, uint32_t dstnode) {
    RecordPtr owned(record);
    LyrLog(255, "Lyr: postmsg failed due to dstNode %d (%s) not exist.\n", static_cast<int>(dstnode), "0.0.0.0");
    G().dwGloFailPostNode.fetch_add(1, std::memory_order_relaxed);
    return LYR_FAIL;
}

void NoTimerLayer(CInstance*) {}

constinit std::atomic<NodePostHook> g_nodePost{NoNodeLayer};
constinit std::atomic<TimersReleaseHook> g_timersRelease{NoTimerLayer};

}  // namespace

void SetNodePostHook(NodePostHook hook) {
    g_nodePost.store(hook != nullptr ? hook : NoNodeLayer, std::memory_order_release);
}

void SetTimersReleaseHook(TimersReleaseHook hook) {
    g_timersRelease.store(hook != nullptr ? hook : NoTimerLayer, std::memory_order_release);
}

int ForwardToNode(CMessage* record, uint32_t dstnode) {
    return g_nodePost.load(std::memory_order_acquire)(record, dstnode);
}

void ReleaseInstanceTimers(CInstance* inst) { g_timersRelease.load(std::memory_order_acquire)(inst); }

}  // namespace lyr
