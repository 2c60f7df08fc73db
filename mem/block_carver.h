// block_carver.h: blocks cut one after another out of a larger pool block.
//
// A reader that turns a stream into many small records (the node reader)
// would take each record from the pools, and each comes back freed by the
// task that handled it: every record then starts with stores to lines that
// another processor holds, one scattered block after another. The carver
// instead takes one pool block (a slab) and cuts the records out of it in
// address order, so the stores run through memory the processor can fetch
// ahead. Each carved block is freed on its own with LyrFreeMem, by any
// task; the slab goes back to its pool when the carver has left it and its
// last carved block is freed. A second free of a carved block is ignored,
// as for any pool block.
//
// A carved block keeps its whole slab alive: a record held for long holds
// kSlabBytes. Not locked: one carver is used by one task at a time (its
// owner's lock); frees need no lock.
#ifndef LYR_MEM_BLOCK_CARVER_H
#define LYR_MEM_BLOCK_CARVER_H

#include <cstdint>

#include "mem/lyr_stack.h"

namespace lyr {

struct CarvedSlab;

class BlockCarver {
public:
    static constexpr uint32_t kSlabBytes = 16384;
    // Larger requests are not carved (Take returns null).
    static constexpr uint32_t kMaxCarved = 2048;

    constexpr BlockCarver() = default;
    ~BlockCarver() { Release(); }
    BlockCarver(const BlockCarver&) = delete;
    BlockCarver& operator=(const BlockCarver&) = delete;

    // A block of `size` payload bytes (16-byte aligned) that LyrFreeMem
    // takes back; null when `size` is above kMaxCarved or no slab could be
    // had (the caller then asks LyrAllocMem).
    void* Take(uint32_t size);
    // Leaves the current slab (its room left unused); the next Take starts
    // a new one. Whoever ends the carver's use calls it.
    void Release();

private:
    bool StartSlab();

    CarvedSlab* slab_ = nullptr;
    char* first_ = nullptr;  // where the first block was cut
    char* next_ = nullptr;
    char* end_ = nullptr;
    uint64_t starts_[4] = {};  // the lines that begin a block, from first_
};

// LyrFreeMem's way for a block that is not a class block: true when `h` is
// a carved block (now freed, or a second free ignored).
bool FreeIfCarved(LyrBlockHeader* h);

}  // namespace lyr

#endif  // LYR_MEM_BLOCK_CARVER_H
