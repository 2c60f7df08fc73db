// mem_pools.h: the size-class pools behind LyrAllocMem/LyrFreeMem and the
// two timer stacks. The process-wide pool state is constant-initialised,
// so allocation works at any time, also before LyrInit and after LyrQuit.
#ifndef LYR_MEM_MEM_POOLS_H
#define LYR_MEM_MEM_POOLS_H

#include <cstdint>

#include "mem/lyr_stack.h"

namespace lyr {

// Payload bytes of one timer record (timer service) and of one instance
// timer node; the timer code static_asserts its records against these.
inline constexpr uint32_t kTimerNodePayload = 128;
inline constexpr uint32_t kInstTimerNodePayload = 64;

inline constexpr uint32_t kTimerStackTag = 0xaeefaeefu;
inline constexpr uint32_t kInstTimeStackTag = 0xdeefdeefu;

// The seventeen size classes, 64 B (index 0) to 4 MB (index 16).
inline constexpr int kSizeClassCount = 17;
inline constexpr uint32_t kMaxAllocSize = 4194304;

// The stacks of timer records and of instance timer nodes. Used through
// GetStack/ReturnStack only; LyrFreeMem refuses their blocks.
CLyrStack& TimerStack();
CLyrStack& InstTimeStack();

namespace detail {
extern CLyrStack g_sizeClasses[kSizeClassCount];
}

// Size class `index` (0..16) as a stack. Its FreeNum() leaves out blocks
// resting in thread caches; ClassFreeNum counts them too.
inline CLyrStack& ClassStack(int index) { return detail::g_sizeClasses[index]; }
int32_t ClassFreeNum(int index);

// The class serving a request of `size` bytes (0..4194304), or -1 above.
inline int ClassIndexForSize(uint32_t size) {
    if (size > kMaxAllocSize) return -1;
    if (size <= 64) return 0;
    return (32 - __builtin_clz(size - 1)) - 6;  // ceil(log2(size)) - 6
}

// The class whose tag is `flag`, or -1 (also for the timer tags). Every tag
// is one 16-bit half repeated: 0x1ffd rising by 0x1000 per class to 0xfffd,
// then 0x1ddf and 0x2ddf.
inline int ClassIndexForTag(uint32_t flag) {
    uint32_t half = flag & 0xffffu;
    if ((flag >> 16) != half) return -1;
    if ((half & 0x0fffu) == 0x0ffdu && half >= 0x1000u) return static_cast<int>(half >> 12) - 1;
    if (half == 0x1ddfu) return 15;
    if (half == 0x2ddfu) return 16;
    return -1;
}

// Start-up (LyrInit): every stack afresh and empty. Shutdown (LyrQuit): the
// timer stack, the instance timer stack, then 64 B to 4 MB are destroyed,
// with the blocks resting in thread caches (those go to the heap). Both are
// safe to call twice, in any order and in any state; blocks handed out
// across them stay valid and may be freed later.
void MemPoolsCreate();
void MemPoolsDestroy();

// Counters shown by LyrMemShow.
uint32_t AllocCallCount();
uint32_t FreeCallCount();

}  // namespace lyr

#endif  // LYR_MEM_MEM_POOLS_H
