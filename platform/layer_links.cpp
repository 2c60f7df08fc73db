#include "platform/layer_links.h"

#include "core/layer_hooks.h"
#include "net/net_lifecycle.h"
#include "net/node_post.h"
#include "timer/timer_service.h"

namespace lyr {

void LinkLayers() {
    SetNodePostHook(PostToNode, PostViewToNode);
    SetTimerHooks(InstanceTimerHooks());
}

}  // namespace lyr
