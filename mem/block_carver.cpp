#include "mem/block_carver.h"

#include <atomic>
#include <cstddef>
#include <new>

#include "lyr.h"
#include "os/prefetch.h"

namespace lyr {

namespace {

// Not a class tag (ClassIndexForTag refuses it) nor a timer tag.
constexpr uint32_t kCarvedTag = 0xc3bdc3bdu;
// How far ahead of the block being cut its stores are announced: far
// enough for lines held by another processor to arrive in time.
constexpr size_t kAhead = 2048;
// Added to the slab's count when it starts, taken off when the carver
// leaves it: frees of carved blocks can never bring it to 0 before that.
constexpr uint32_t kHold = 1u << 30;

std::atomic_ref<uint32_t> InStack(LyrBlockHeader* h) { return std::atomic_ref<uint32_t>(h->inStack); }

}  // namespace

// At the start of the slab's payload, which begins half a line into a
// line: the first carved block starts on the next line.
struct CarvedSlab {
    std::atomic<uint32_t> live;  // carved blocks not yet freed, plus kHold
    uint8_t pad[32 - sizeof(std::atomic<uint32_t>)];
};
static_assert(sizeof(LyrBlockHeader) + 32 == kCacheLine, "carved blocks must start on a line");

bool BlockCarver::StartSlab() {
    void* p = LyrAllocMem(kSlabBytes);
    if (p == nullptr) return false;
    slab_ = new (p) CarvedSlab{};
    slab_->live.store(kHold, std::memory_order_relaxed);
    next_ = static_cast<char*>(p) + sizeof(CarvedSlab);
    end_ = static_cast<char*>(p) + kSlabBytes;
    carved_ = 0;
    PrefetchForWrite(next_, next_ + kAhead);
    return true;
}

void* BlockCarver::Take(uint32_t size) {
    if (size > kMaxCarved) return nullptr;
    const size_t unit = (sizeof(LyrBlockHeader) + size + kCacheLine - 1) & ~(kCacheLine - 1);
    if (slab_ == nullptr || static_cast<size_t>(end_ - next_) < unit) {
        Release();
        if (!StartSlab()) return nullptr;
    }
    char* at = next_;
    next_ += unit;
    ++carved_;
    char* ahead = at + kAhead;
    if (ahead < end_) PrefetchForWrite(ahead, ahead + unit < end_ ? ahead + unit : end_);
    auto* h = reinterpret_cast<LyrBlockHeader*>(at);
    h->flag = kCarvedTag;
    h->inStack = 0;
    h->above = reinterpret_cast<LyrBlockHeader*>(slab_);
    h->below = nullptr;
    h->generation = 0;
    h->reserved = 0;
    return PayloadOf(h);
}

void BlockCarver::Release() {
    if (slab_ == nullptr) return;
    const uint32_t drop = kHold - carved_;
    if (slab_->live.fetch_sub(drop, std::memory_order_acq_rel) == drop) LyrFreeMem(slab_);
    slab_ = nullptr;
    next_ = end_ = nullptr;
    carved_ = 0;
}

bool FreeIfCarved(LyrBlockHeader* h) {
    if (h->flag != kCarvedTag) return false;
    // Two frees of one block, even at the same moment, free it once.
    if (InStack(h).exchange(1, std::memory_order_acq_rel) != 0) return true;
    auto* slab = reinterpret_cast<CarvedSlab*>(h->above);
    if (slab->live.fetch_sub(1, std::memory_order_acq_rel) == 1) LyrFreeMem(slab);
    return true;
}

}  // namespace lyr
