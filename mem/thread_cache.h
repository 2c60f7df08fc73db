// thread_cache.h: the allocation front of the size classes.
//
// Every thread that allocates gets a small cache of resting blocks per class
// for the classes up to 64 KB (every message record fits), in front of the
// same stacks: a free goes to the freeing thread's cache and the next
// allocation of that class in that thread takes it back (last in, first
// out). A cache trades blocks with its stack in runs under one lock hold, so
// a block taken by one thread and freed by another costs no lock on either
// side most of the time. The blocks a thread frees wait in an array and get
// their stack links only when they go to the stack as a run, so a free and
// an allocation write no neighbour block.
//
// Cached blocks still rest: they keep inStack 1 and count in ClassFreeNum.
// A second free of a block is ignored, from any thread, also when two
// threads free one block at the same moment (the free takes inStack with an
// exchange, so only one of them puts it to rest).
// The caches sit in a registry, so shutdown and LyrMemShow reach them; a
// cache goes back to its stacks when its thread ends. Larger classes go to
// their stack directly.
#ifndef LYR_MEM_THREAD_CACHE_H
#define LYR_MEM_THREAD_CACHE_H

#include <cstdint>

#include "mem/lyr_stack.h"

namespace lyr {

// Classes 0..kCachedClassCount-1 (64 B to 64 KB) have thread caches.
inline constexpr int kCachedClassCount = 11;

// A block of class `index` for the caller, or null (heap failure or an
// overwritten tag, each reported with the GetStack text). Counts the call
// when it returns a block.
void* PoolAlloc(int index);

// Takes back the block `h` whose tag is that of class `index`; counts the
// call; a block that already rests is ignored.
void PoolFree(int index, LyrBlockHeader* h);

// Moves the blocks of class `index` resting in every thread cache back to
// the class stack (before the stack is created afresh or destroyed).
void DrainThreadCaches(int index);

// Caches made after UseProcessBarrierForTest(false) take their flag with an
// exchange, as they do where the kernel lacks the process-wide barrier; true
// restores the default. ThreadCacheUsesProcessBarrier tells which way the
// calling thread's cache (made now if need be) works.
void UseProcessBarrierForTest(bool on);
bool ThreadCacheUsesProcessBarrier();

// Blocks of class `index` resting in thread caches at this moment.
int32_t CachedBlocks(int index);

// The LyrAllocMem calls that returned a block and the LyrFreeMem calls with
// a known tag, over all threads (32-bit, wrapping).
uint32_t CountedAllocs();
uint32_t CountedFrees();

}  // namespace lyr

#endif  // LYR_MEM_THREAD_CACHE_H
