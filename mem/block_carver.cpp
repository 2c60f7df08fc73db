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
// The slab's record of which lines begin a carved block that has been
// freed. It lies on a line of its own at the start of the slab and is
// written only by the frees (and once by the carver as it leaves): a free
// sets its block's bit with one locked instruction on a line that stays
// with the freeing processor, instead of writing the block's own header,
// which the carver's processor wants back for the next records.
// A word is full once every block starting in it is freed and the carver
// has set the bits of the lines that start none; the task that fills the
// last word gives the slab back.
constexpr uint32_t kWords = 4;
constexpr uint32_t kPositions = kWords * 64;

}  // namespace

struct CarvedSlab {
    std::atomic<uint64_t> freed[kWords];
    std::atomic<uint32_t> fullWords;
    void* block;  // the pool block holding the slab
};
static_assert(sizeof(CarvedSlab) <= kCacheLine);
static_assert(sizeof(LyrBlockHeader) % 16 == 0, "carved payloads must keep malloc's alignment");
static_assert((BlockCarver::kSlabBytes - 2 * kCacheLine) / kCacheLine < kPositions,
              "every line of a slab needs a bit");

namespace {

// Sets `bits` in word `w`; true when that filled the last word.
bool MarkFreed(CarvedSlab* slab, uint32_t w, uint64_t bits) {
    const uint64_t was = slab->freed[w].fetch_or(bits, std::memory_order_acq_rel);
    if (was == ~uint64_t{0} || (was | bits) != ~uint64_t{0}) return false;
    return slab->fullWords.fetch_add(1, std::memory_order_acq_rel) == kWords - 1;
}

}  // namespace

bool BlockCarver::StartSlab() {
    void* p = LyrAllocMem(kSlabBytes);
    if (p == nullptr) return false;
    const auto line = (reinterpret_cast<uintptr_t>(p) + kCacheLine - 1) & ~uintptr_t{kCacheLine - 1};
    slab_ = new (reinterpret_cast<void*>(line)) CarvedSlab{};
    slab_->block = p;
    first_ = reinterpret_cast<char*>(line) + kCacheLine;
    next_ = first_;
    end_ = static_cast<char*>(p) + kSlabBytes;
    for (uint64_t& w : starts_) w = 0;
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
    char* ahead = at + kAhead;
    if (ahead < end_) PrefetchForWrite(ahead, ahead + unit < end_ ? ahead + unit : end_);
    const auto position = static_cast<uint32_t>((at - first_) / kCacheLine);
    starts_[position / 64] |= uint64_t{1} << (position % 64);
    auto* h = reinterpret_cast<LyrBlockHeader*>(at);
    h->flag = kCarvedTag;
    h->inStack = 0;
    h->above = reinterpret_cast<LyrBlockHeader*>(slab_);
    h->below = nullptr;
    h->generation = position;
    h->reserved = 0;
    return PayloadOf(h);
}

void BlockCarver::Release() {
    if (slab_ == nullptr) return;
    bool last = false;
    for (uint32_t w = 0; w < kWords; ++w) last = MarkFreed(slab_, w, ~starts_[w]) || last;
    if (last) LyrFreeMem(slab_->block);
    slab_ = nullptr;
    first_ = next_ = end_ = nullptr;
}

bool FreeIfCarved(LyrBlockHeader* h) {
    if (h->flag != kCarvedTag) return false;
    auto* slab = reinterpret_cast<CarvedSlab*>(h->above);
    const uint32_t position = h->generation;
    const uint64_t bit = uint64_t{1} << (position % 64);
    // A second free finds its bit set and is ignored, also when two frees
    // of one block meet: the locked or tells them apart.
    if ((slab->freed[position / 64].load(std::memory_order_relaxed) & bit) != 0) return true;
    if (MarkFreed(slab, position / 64, bit)) LyrFreeMem(slab->block);
    return true;
}

}  // namespace lyr
