// stream_table.h: the facade's table of streams.
//
// A hash table of StreamEntry chains keyed by stream number, with a pool of
// recycled entries. The table starts with 39 buckets and no bucket array;
// the array is made by the first call that registers a stream, and the
// table grows by GrowFactor whenever more than MaxLoad entries per bucket
// have been allocated. Entries come in batches (64 first, then as many as
// are in use), go back to the free list when their stream is closed, and
// are released only when the table is destroyed.
//
// Every public member takes the table's one lock for its whole run,
// including the calls into the players, so any thread may call any of them.
// The results are the facade's: 1 success, 0 failure.
#ifndef LYR_VIDEO_STREAM_TABLE_H
#define LYR_VIDEO_STREAM_TABLE_H

#include <cstdint>
#include <memory>

#include "os/sync.h"
#include "video/play_sdk.h"

namespace lyr {

struct StreamEntry {
    StreamEntry* next = nullptr;  // next in the bucket chain or on the free list
    uint32_t bucketIndex = 0;
    int32_t streamNo = 0;
    int32_t started = 0;  // 1 after a successful Play
    std::unique_ptr<CPlaySDK> player;
    std::unique_ptr<uint8_t[]> headerBuf;  // copy of the first non-empty header
    uint32_t headerLen = 0;
};

class StreamTable {
public:
    static constexpr double kMaxLoad = 0.87;
    static constexpr double kGrowFactor = 1.0 / 0.87 + 0.07;
    static constexpr uint32_t kInitialBuckets = static_cast<uint32_t>(32 * kGrowFactor);     // 39
    static constexpr uint32_t kFirstArrayBuckets = static_cast<uint32_t>(64 * kGrowFactor);  // 78
    static constexpr uint32_t kFirstBatch = 64;

    // `factory` makes the players; null means the one SetPlayerFactory set
    // (the platform's own player unless a test replaced it).
    explicit constexpr StreamTable(PlayerFactory factory = nullptr) : factory_(factory) {}
    // Destroys every entry's player (without closing or freeing it).
    ~StreamTable();
    StreamTable(const StreamTable&) = delete;
    StreamTable& operator=(const StreamTable&) = delete;

    int32_t Open(int32_t streamNo, const uint8_t* header, uint32_t headerLen);
    int32_t Play(int32_t streamNo, intptr_t window);
    int32_t ChangeWindow(int32_t streamNo, intptr_t window);
    int32_t InputVideo(int32_t streamNo, void* packet);
    int32_t Close(int32_t streamNo);

    // For tests: the table's counters, and what an entry holds.
    struct Stats {
        uint32_t bucketCount;
        bool hasBuckets;
        uint32_t usedCount;
        uint32_t freeCount;
        uint32_t allocCount;
    };
    Stats GetStats();
    struct EntryView {
        bool found;
        uint32_t bucketIndex;
        int32_t started;
        CPlaySDK* player;
        const uint8_t* header;
        uint32_t headerLen;
    };
    EntryView View(int32_t streamNo);

private:
    bool Prepare() REQUIRES(lock_);
    void Grow(uint32_t n) REQUIRES(lock_);
    StreamEntry* Find(int32_t streamNo) const REQUIRES(lock_);
    StreamEntry* FindOrCreate(int32_t streamNo) REQUIRES(lock_);
    StreamEntry* TakeEntry() REQUIRES(lock_);
    bool AllocateBatch() REQUIRES(lock_);
    void ReleaseFreeList() REQUIRES(lock_);
    CPlaySDK* MakePlayer() const REQUIRES(lock_);

    mutable Mutex lock_;
    PlayerFactory factory_ GUARDED_BY(lock_);
    StreamEntry** buckets_ GUARDED_BY(lock_) = nullptr;
    uint32_t bucketCount_ GUARDED_BY(lock_) = kInitialBuckets;
    uint32_t usedCount_ GUARDED_BY(lock_) = 0;
    StreamEntry* freeList_ GUARDED_BY(lock_) = nullptr;
    uint32_t freeCount_ GUARDED_BY(lock_) = 0;
    uint32_t allocCount_ GUARDED_BY(lock_) = 0;
};

// The process's one table, built at load and destroyed at unload.
StreamTable& FacadeStreamTable();

}  // namespace lyr

#endif  // LYR_VIDEO_STREAM_TABLE_H
