// mem_pools.h: the size-class pools behind LyrAllocMem/LyrFreeMem and the
// two timer stacks. The process-wide pool state is constant-initialised,
// so allocation works at any time, also before LyrInit and after LyrQuit.
#ifndef LYR_MEM_MEM_POOLS_H
#define LYR_MEM_MEM_POOLS_H

#include <cstdint>

namespace lyr {

class CLyrStack;

// The stacks of timer records and of instance timer nodes.
CLyrStack& TimerStack();
CLyrStack& InstTimeStack();

// Start-up and shutdown (LyrInit, LyrQuit).
void MemPoolsCreate();
void MemPoolsDestroy();

}  // namespace lyr

#endif  // LYR_MEM_MEM_POOLS_H
