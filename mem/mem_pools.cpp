#include "mem/mem_pools.h"

#include "mem/thread_cache.h"

namespace lyr {

namespace {

constinit CLyrStack g_timerStack{kTimerStackTag, kTimerNodePayload};
constinit CLyrStack g_instTimeStack{kInstTimeStackTag, kInstTimerNodePayload};

}  // namespace

namespace detail {

// 64 B (0x1ffd1ffd) rising by 0x1000 per half up to 1 MB (0xfffdfffd), then
// the two largest classes.
constinit CLyrStack g_sizeClasses[kSizeClassCount] = {
    {0x1ffd1ffdu, 64},      {0x2ffd2ffdu, 128},    {0x3ffd3ffdu, 256},     {0x4ffd4ffdu, 512},
    {0x5ffd5ffdu, 1024},    {0x6ffd6ffdu, 2048},   {0x7ffd7ffdu, 4096},    {0x8ffd8ffdu, 8192},
    {0x9ffd9ffdu, 16384},   {0xaffdaffdu, 32768},  {0xbffdbffdu, 65536},   {0xcffdcffdu, 131072},
    {0xdffddffdu, 262144},  {0xeffdeffdu, 524288}, {0xfffdfffdu, 1048576}, {0x1ddf1ddfu, 2097152},
    {0x2ddf2ddfu, 4194304},
};

}  // namespace detail

CLyrStack& TimerStack() { return g_timerStack; }
CLyrStack& InstTimeStack() { return g_instTimeStack; }

int32_t ClassFreeNum(int index) { return ClassStack(index).FreeNum() + CachedBlocks(index); }

void MemPoolsCreate() {
    g_timerStack.CreateStack(0);
    g_instTimeStack.CreateStack(0);
    // The drain after the stack's new incarnation: the cached blocks of the
    // old one go to the heap, and every cache is then of the new one.
    for (int i = 0; i < kSizeClassCount; ++i) {
        ClassStack(i).CreateStack(0);
        DrainThreadCaches(i);
    }
}

void MemPoolsDestroy() {
    g_timerStack.DestroyStack();
    g_instTimeStack.DestroyStack();
    for (int i = 0; i < kSizeClassCount; ++i) {
        ClassStack(i).DestroyStack();
        DrainThreadCaches(i);
    }
}

uint32_t AllocCallCount() { return CountedAllocs(); }
uint32_t FreeCallCount() { return CountedFrees(); }

}  // namespace lyr
