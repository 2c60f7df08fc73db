// lyr_stack.h: CLyrStack, one pool of equal-sized blocks.
//
// A stack is a doubly linked LIFO of resting blocks of one payload size and
// one class tag, guarded by its own lock. Blocks come from the system heap
// once and are recycled until DestroyStack. Any task or host thread may call
// every operation at any time: the lock exists from load (the object is
// constant-initialised), so a stack works before CreateStack and after
// DestroyStack as an empty stack that grows on demand.
#ifndef LYR_MEM_LYR_STACK_H
#define LYR_MEM_LYR_STACK_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "os/sync.h"

namespace lyr {

// The header in front of every payload. Padded to 32 bytes so that every
// payload keeps the 16-byte alignment of malloc.
struct alignas(16) LyrBlockHeader {
    uint32_t flag;           // class tag of the owning stack; fixed at creation
    uint32_t inStack;        // 1 while resting (in a stack or a thread cache)
    LyrBlockHeader* above;   // neighbour nearer the top; null at the top/handed out
    LyrBlockHeader* below;   // neighbour nearer the bottom; null at the bottom/handed out
    uint32_t gen;            // incarnation of the stack whose TotalNum counts it
    uint32_t reserved;
};
static_assert(sizeof(LyrBlockHeader) == 32, "block header must keep payloads 16-byte aligned");

inline LyrBlockHeader* HeaderOf(void* payload) {
    return reinterpret_cast<LyrBlockHeader*>(static_cast<char*>(payload) - sizeof(LyrBlockHeader));
}
inline void* PayloadOf(LyrBlockHeader* h) { return reinterpret_cast<char*>(h) + sizeof(LyrBlockHeader); }

class CLyrStack {
public:
    constexpr CLyrStack(uint32_t tag, uint32_t payloadSize) : tag_(tag), payloadSize_(payloadSize) {}
    CLyrStack(const CLyrStack&) = delete;
    CLyrStack& operator=(const CLyrStack&) = delete;

    // Frees whatever rests in the stack, clears the counts and pre-fills
    // `count` zero-filled blocks. Returns 1, or 0 when the system heap failed
    // ("CLyrStack::CreateStack malloc error!\n" at level 1; the stack is then
    // destroyed, i.e. empty).
    int CreateStack(int32_t count);

    // Hands out a block and returns its payload address (16-byte aligned,
    // PayloadSize() bytes). A fresh block is zero-filled, a recycled one keeps
    // its bytes. Null when the heap failed ("GetStack() malloc failure\n") or
    // when the top block's tag was overwritten ("GetStack() TopNode's
    // header.flag is illegal\n"; the bad block is dropped and the stack rebuilt
    // from its bottom). Both texts go to LyrLog at level 1.
    void* GetStack();

    // Takes a handed-out block back (LIFO). A block of another tag is refused
    // with "ReturnStack() header.flag is illegal\n" (LyrLog level 1); a block
    // that already rests is ignored silently. Null is ignored. A block handed
    // out before the last DestroyStack is adopted (and counted) by the fresh
    // stack.
    void ReturnStack(void* payload);

    // Gives the resting blocks back to the system heap and sets both counts
    // to 0. Handed-out blocks stay valid with their users. Safe on an empty
    // stack and twice.
    void DestroyStack();

    // Blocks resting in this stack (not counting thread caches in front of it)
    // and blocks created since the last DestroyStack. Lock-free reads.
    int32_t FreeNum() const { return freeNum_.load(std::memory_order_relaxed); }
    int32_t TotalNum() const { return totalNum_.load(std::memory_order_relaxed); }
    uint32_t Tag() const { return tag_; }
    uint32_t PayloadSize() const { return payloadSize_; }
    // Incarnation number; DestroyStack advances it.
    uint32_t Gen() const { return gen_.load(std::memory_order_relaxed); }

    // Batch forms for the thread caches, each under one lock hold.
    // TakeBatch pops up to `max` resting blocks (top first) into `out` and
    // returns how many; it stops in front of a block with a wrong tag, which
    // the next GetStack then reports. The blocks keep inStack 1: they go on
    // resting, in a thread cache.
    uint32_t TakeBatch(LyrBlockHeader** out, uint32_t max);
    // GiveBatch pushes `n` blocks that already rest (inStack 1, taken from a
    // cache), out[0] first, so out[n-1] ends on top.
    void GiveBatch(LyrBlockHeader* const* blocks, uint32_t n);

private:
    LyrBlockHeader* NewBlockLocked();   // null on heap failure
    void PushLocked(LyrBlockHeader* h);
    void RebuildLocked();
    void FreeRestingLocked();

    const uint32_t tag_;
    const uint32_t payloadSize_;
    Mutex lock_;
    LyrBlockHeader* top_ = nullptr;
    LyrBlockHeader* bottom_ = nullptr;
    std::atomic<int32_t> freeNum_{0};
    std::atomic<int32_t> totalNum_{0};
    std::atomic<uint32_t> gen_{0};
};

}  // namespace lyr

#endif  // LYR_MEM_LYR_STACK_H
