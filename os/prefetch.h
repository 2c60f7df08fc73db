// prefetch.h: asking for cache lines ahead of the stores that will fill
// them.
//
// A writer that fills memory another processor has read or written since
// (a send queue's chunk after the kernel copied it out, a slab of records
// after their readers freed them) waits for every line twice at each store
// unless it asks early: the stores queue behind the misses, and the next
// locked instruction waits for all of them. PREFETCHW asks for the line to
// own, as a store does (__builtin_prefetch gives a plain read prefetch
// without the compiler flag, which would leave the line shared). Processors
// without the instruction take it as a no-op.
#ifndef LYR_OS_PREFETCH_H
#define LYR_OS_PREFETCH_H

#include <cstddef>
#include <cstdint>

namespace lyr {

inline constexpr size_t kCacheLine = 64;

// Asks for the lines of [from, to) to be owned.
inline void PrefetchForWrite(const void* from, const void* to) {
    auto p = reinterpret_cast<uintptr_t>(from) & ~(kCacheLine - 1);
    for (const auto end = reinterpret_cast<uintptr_t>(to); p < end; p += kCacheLine)
        asm volatile("prefetchw %0" : : "m"(*reinterpret_cast<const char*>(p)));
}

}  // namespace lyr

#endif  // LYR_OS_PREFETCH_H
