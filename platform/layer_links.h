// layer_links.h: start-up connects the layers that reach upward through
// hooks (core/layer_hooks.h) to the layers above them.
#ifndef LYR_PLATFORM_LAYER_LINKS_H
#define LYR_PLATFORM_LAYER_LINKS_H

namespace lyr {

// Registers the node layer's post and the timer layer's instance timers
// with the messaging core. Idempotent; LyrInit calls it
// before its first step.
void LinkLayers();

}  // namespace lyr

#endif  // LYR_PLATFORM_LAYER_LINKS_H
