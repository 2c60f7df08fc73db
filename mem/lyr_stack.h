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
    uint32_t flag;          // class tag of the owning stack; fixed at creation
    uint32_t inStack;       // 1 while resting (in a stack or a thread cache)
    LyrBlockHeader* above;  // neighbour nearer the top; null at the top/handed out
    LyrBlockHeader* below;  // neighbour nearer the bottom; null at the bottom/handed out
    uint32_t generation;    // incarnation of the stack whose TotalNum counts it
    uint32_t reserved;
};
static_assert(sizeof(LyrBlockHeader) == 32, "block header must keep payloads 16-byte aligned");

inline LyrBlockHeader* HeaderOf(void* payload) {
    return reinterpret_cast<LyrBlockHeader*>(static_cast<char*>(payload) - sizeof(LyrBlockHeader));
}
inline void* PayloadOf(LyrBlockHeader* h) { return reinterpret_cast<char*>(h) + sizeof(LyrBlockHeader); }

// The system heap behind every stack: `size` zero-filled bytes, or null.
// Blocks go back with free(), so a replacement must hand out memory that
// free() accepts. Tests replace it to make the heap fail; null restores the
// default (zero-filled blocks, those up to 64 KB of payload starting on a
// cache line and filling whole lines). Any task may call it.
using BlockHeapFn = void* (*)(size_t size);
void SetBlockHeapForTest(BlockHeapFn fn);

// Logs a pool failure text as LyrLog does at level 1 (os/os_report.h). The
// log system takes its records from the pools, so a failure met while such
// a text is being queued (the heap is exhausted) is not reported again on
// that thread: without this the report would recurse until the stack
// overflows.
void LogPoolError(const char* text);

// A doubly linked run of resting blocks: the stack itself, a run parked in
// it by a thread cache, or a run a thread cache took. Not locked; whoever
// owns the run guards it.
struct LyrRun {
    LyrBlockHeader* top = nullptr;     // handed out next
    LyrBlockHeader* bottom = nullptr;  // oldest
    uint32_t count = 0;

    // Puts a resting block on top.
    void Push(LyrBlockHeader* h) {
        h->above = nullptr;
        h->below = top;
        if (top != nullptr)
            top->above = h;
        else
            bottom = h;
        top = h;
        ++count;
    }
    // Unlinks the top block (the run must not be empty) without looking at
    // its tag and without touching it; `count` is left to the caller, which
    // either takes the block (CountTaken) or drops it and rebuilds.
    LyrBlockHeader* Unlink() {
        LyrBlockHeader* h = top;
        top = h->below;
        if (top != nullptr)
            top->above = nullptr;
        else
            bottom = nullptr;
        return h;
    }
    void CountTaken() { --count; }
    // After a block with a wrong tag was unlinked and dropped: the run keeps
    // the blocks from its bottom up to the first one with a wrong tag.
    void Rebuild(uint32_t tag);
    // Puts a whole run on top of this one in constant time; `seg` is emptied.
    void Splice(LyrRun& seg);
    // Unlinks up to `max` blocks with the right tag from the top as a run.
    LyrRun CutTop(uint32_t max, uint32_t tag);
    // Gives the blocks back to the system heap, from the top down to the
    // first one with a wrong tag, and empties the run.
    void FreeAll(uint32_t tag);
};

class alignas(64) CLyrStack {
public:
    // Runs a stack parks side by side in place; beyond that the ring grows
    // on the heap (doubling). Should the heap fail, the two oldest parked
    // runs merge into one, so a run given back is never lost.
    static constexpr int kInlineRuns = 32;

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
    // its bytes. Runs parked by thread caches are the newest resting blocks
    // and are handed out first; the heap is asked only when nothing rests.
    // Null when the heap failed
    // ("GetStack() malloc failure\n") or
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

    // Blocks resting in this stack, parked runs included (thread caches in
    // front of it not), and blocks created or adopted since the last
    // DestroyStack. Lock-free reads; they need not agree with each other.
    int32_t FreeNum() const { return freeNum_.load(std::memory_order_relaxed); }
    int32_t TotalNum() const { return totalNum_.load(std::memory_order_relaxed); }
    uint32_t Tag() const { return tag_; }
    uint32_t PayloadSize() const { return payloadSize_; }
    // Incarnation number; DestroyStack advances it.
    uint32_t Generation() const { return generation_.load(std::memory_order_relaxed); }

    // Run transfers for the thread caches, each one short lock hold.
    // TakeRun hands the caller the newest parked run when it holds at most
    // `max` blocks (constant time: a run parked by one thread cache and
    // taken by another is never walked), otherwise up to `max` blocks cut
    // from the top of that run or of the stack; it returns false
    // when the stack is empty or its top has a wrong tag (the next GetStack
    // reports that). The blocks keep inStack 1: they go on resting, in a
    // thread cache.
    // `*generation` receives the incarnation the run belongs to.
    bool TakeRun(uint32_t max, LyrRun* out, uint32_t* generation);
    // GiveRun parks a run of resting blocks (inStack 1) with the right tag
    // in constant time (amortised: the ring of parked runs may grow); `run` is
    // emptied. A run of an older incarnation `generation`
    // (taken before a DestroyStack) goes to the system heap instead, as the
    // destroy would have done with it.
    void GiveRun(LyrRun& run, uint32_t generation);
    // Puts one block that already rests (inStack 1) on top, adopting a block
    // of an older incarnation.
    void PushResting(LyrBlockHeader* h);

private:
    LyrBlockHeader* NewBlockLocked() REQUIRES(lock_);  // null on heap failure
    void PushLocked(LyrBlockHeader* h) REQUIRES(lock_);
    void FreeRestingLocked() REQUIRES(lock_);
    LyrRun* Ring() REQUIRES(lock_) { return heapRuns_ != nullptr ? heapRuns_ : inlineRuns_; }
    LyrRun& RunAt(int i) REQUIRES(lock_) { return Ring()[(firstRun_ + i) % ringCap_]; }
    // Makes room for one more parked run: grows the ring, or merges the two
    // oldest runs when the heap fails.
    void RoomForRunLocked() REQUIRES(lock_);
    // Moves the newest parked run onto main_.
    void UnparkNewestLocked() REQUIRES(lock_);
    bool ParkedFirstLocked() const REQUIRES(lock_) { return runCount_ > 0 && mainNewer_ == 0; }
    void TookFromMainLocked(uint32_t n) REQUIRES(lock_) { mainNewer_ = n < mainNewer_ ? mainNewer_ - n : 0; }
    void SetFreeNumLocked() REQUIRES(lock_) {
        freeNum_.store(static_cast<int32_t>(main_.count + parked_), std::memory_order_relaxed);
    }

    // Read on every allocation and free through a thread cache; kept apart
    // from the lines that the lock holders write.
    const uint32_t tag_;
    const uint32_t payloadSize_;
    std::atomic<uint32_t> generation_{0};

    alignas(64) Mutex lock_;
    // The newest resting blocks are handed out first: the top `mainNewer_`
    // blocks of main_ (pushed or unparked there) are newer than every parked
    // run, the rest of main_ is older. Parked runs keep their boundaries (a
    // full ring grows rather than moving runs onto main_): cutting a run
    // from main_ walks its blocks, cold in the taking thread's cache, under
    // the lock, which serialised every allocating thread behind it.
    LyrRun main_ GUARDED_BY(lock_);  // TopNode, BottomNode
    uint32_t mainNewer_ GUARDED_BY(lock_) = 0;
    uint32_t parked_ GUARDED_BY(lock_) = 0;  // blocks in runs_
    int firstRun_ GUARDED_BY(lock_) = 0;     // oldest parked run; runs_ is a ring
    int runCount_ GUARDED_BY(lock_) = 0;
    std::atomic<int32_t> freeNum_{0};  // main_ and the parked runs
    std::atomic<int32_t> totalNum_{0};
    int ringCap_ GUARDED_BY(lock_) = kInlineRuns;
    LyrRun* heapRuns_ GUARDED_BY(lock_) = nullptr;  // the grown ring, or null for inlineRuns_
    LyrRun inlineRuns_[kInlineRuns] GUARDED_BY(lock_) = {};
};

}  // namespace lyr

#endif  // LYR_MEM_LYR_STACK_H
