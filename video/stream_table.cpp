/*
 * Maps stream numbers to entries, each owning a player and an optional header copy, in a hash
 * table with chained buckets and a free list of spares. Open and Play run Prepare and then
 * FindOrCreate, so they can add a stream; the other calls only look one up. An entry in the table
 * is either on one bucket chain or on the free list, and Close moves it back there. The methods
 * from Open to View hold lock_ throughout, player calls included, and the helpers rely on that.
 */
#include "video/stream_table.h"

#include <atomic>
#include <cstring>
#include <new>

#include "video/builtin_player.h"
#include "video/stream_hash.h"

namespace lyr {

namespace {

CPlaySDK* MakeBuiltinPlayer() { return new (std::nothrow) BuiltinPlayer(); }

constinit std::atomic<PlayerFactory> g_playerFactory{nullptr};

// Built at load without allocating anything; destroyed at unload.
constinit StreamTable g_facadeTable;

void DestroyChain(StreamEntry* e) {
    while (e) {
        // The link is read before the entry that holds it is deleted.
        StreamEntry* next = e->next;
        delete e;
        e = next;
    }
}

}  // namespace

void SetPlayerFactory(PlayerFactory factory) { g_playerFactory.store(factory, std::memory_order_release); }

// Chains and free list share no entry, so nothing is deleted twice. No lock is taken: no other
// call may still be running.
StreamTable::~StreamTable() {
    if (buckets_) {
        for (uint32_t i = 0; i < bucketCount_; ++i) DestroyChain(buckets_[i]);
        delete[] buckets_;
    }
    DestroyChain(freeList_);
}

CPlaySDK* StreamTable::MakePlayer() const {
    // The table's own factory goes first, then the global one, then the built-in player.
    PlayerFactory factory = factory_ ? factory_ : g_playerFactory.load(std::memory_order_acquire);
    return factory ? factory() : MakeBuiltinPlayer();
}

// Has to run before FindOrCreate, which divides by bucketCount_ and writes to buckets_. A failed
// Grow does not make it fail.
bool StreamTable::Prepare() {
    if (!buckets_) {
        if (bucketCount_ == 0) bucketCount_ = kFirstArrayBuckets;
        buckets_ = new (std::nothrow) StreamEntry*[bucketCount_]();
        if (!buckets_) return false;
    }
    // The load counts allocated entries, the free ones included, so the array grows ahead of their
    // use.
    if (static_cast<double>(allocCount_) / bucketCount_ > kMaxLoad)
        Grow(static_cast<uint32_t>(allocCount_ * kGrowFactor));
    return true;
}

void StreamTable::Grow(uint32_t n) {
    if (n <= bucketCount_) return;
    // Without memory for a larger array the table keeps working, only with
    // longer chains.
    StreamEntry** grown = new (std::nothrow) StreamEntry*[n]();
    if (!grown) return;
    for (uint32_t i = 0; i < bucketCount_; ++i) {
        StreamEntry* e = buckets_[i];
        while (e) {
            StreamEntry* next = e->next;
            // The stored index must follow the new size, because Close uses it to find the entry's
            // chain.
            e->bucketIndex = StreamHash(static_cast<uint32_t>(e->streamNo)) % n;
            e->next = grown[e->bucketIndex];
            grown[e->bucketIndex] = e;
            e = next;
        }
    }
    delete[] buckets_;
    buckets_ = grown;
    bucketCount_ = n;
}

StreamEntry* StreamTable::Find(int32_t streamNo) const {
    if (bucketCount_ == 0 || !buckets_) return nullptr;
    StreamEntry* e = buckets_[StreamHash(static_cast<uint32_t>(streamNo)) % bucketCount_];
    while (e && e->streamNo != streamNo) e = e->next;
    return e;
}

StreamEntry* StreamTable::FindOrCreate(int32_t streamNo) {
    if (StreamEntry* e = Find(streamNo)) return e;
    StreamEntry* e = TakeEntry();
    if (!e) return nullptr;
    e->bucketIndex = StreamHash(static_cast<uint32_t>(streamNo)) % bucketCount_;
    e->streamNo = streamNo;
    e->next = buckets_[e->bucketIndex];
    buckets_[e->bucketIndex] = e;
    return e;
}

bool StreamTable::AllocateBatch() {
    // Called with an empty free list, so a batch as large as usedCount_ doubles the total: 100 in
    // use become 200 allocated.
    uint32_t batch = usedCount_ != 0 ? usedCount_ : kFirstBatch;
    for (uint32_t i = 0; i < batch; ++i) {
        StreamEntry* e = new (std::nothrow) StreamEntry();
        if (e) e->player.reset(MakePlayer());
        if (!e || !e->player) {
            delete e;
            // The batch is all or nothing. The list was empty before, so only this batch's entries
            // go, and allocCount_ has not been raised yet.
            ReleaseFreeList();
            return false;
        }
        e->next = freeList_;
        freeList_ = e;
        ++freeCount_;
    }
    allocCount_ += batch;
    return true;
}

void StreamTable::ReleaseFreeList() {
    DestroyChain(freeList_);
    freeList_ = nullptr;
    freeCount_ = 0;
}

StreamEntry* StreamTable::TakeEntry() {
    if (!freeList_ && !AllocateBatch()) return nullptr;
    StreamEntry* e = freeList_;
    // A closed entry whose fresh player could not be made gets one now.
    if (!e->player) {
        e->player.reset(MakePlayer());
        // The entry stays at the head of the free list and the counts are unchanged, so a later
        // call can try again.
        if (!e->player) return nullptr;
    }
    freeList_ = e->next;
    e->next = nullptr;
    --freeCount_;
    ++usedCount_;
    return e;
}

int32_t StreamTable::Open(int32_t streamNo, const uint8_t* header, uint32_t headerLen) {
    MutexLock hold(lock_);
    if (!Prepare()) return 0;
    StreamEntry* e = FindOrCreate(streamNo);
    if (!e) return 0;
    // The first header stays: opening again with another one succeeds without replacing it.
    if (e->headerBuf || headerLen == 0) return 1;
    if (!header) return 0;
    e->headerBuf.reset(new (std::nothrow) uint8_t[headerLen]);
    if (!e->headerBuf) return 0;
    std::memcpy(e->headerBuf.get(), header, headerLen);
    e->headerLen = headerLen;
    return 1;
}

int32_t StreamTable::Play(int32_t streamNo, intptr_t window) {
    MutexLock hold(lock_);
    if (!Prepare()) return 0;
    StreamEntry* e = FindOrCreate(streamNo);
    if (!e) return 0;
    // A playing stream ignores the new window; ChangeWindow is the way to move it.
    if (e->started == 1) return 1;
    CPlaySDK& player = *e->player;
    if (player.Initial(window, streamNo) != 0) return 0;
    // Both results are ignored, as these settings are only hints.
    player.PreStore(1000);
    player.SetClockPrecision(0);
    // After a refusal started stays unset, so the next Play begins again with Initial.
    if (player.OpenStream(nullptr, 0) != 0) return 0;
    e->started = 1;
    return 1;
}

int32_t StreamTable::ChangeWindow(int32_t streamNo, intptr_t window) {
    MutexLock hold(lock_);
    StreamEntry* e = Find(streamNo);
    if (!e) return 0;
    return e->player->ChangePlayHandle(window) == 0 ? 1 : 0;
}

int32_t StreamTable::InputVideo(int32_t streamNo, void* packet) {
    MutexLock hold(lock_);
    StreamEntry* e = Find(streamNo);
    if (!e || !packet) return 0;
    DATAPACK pack;
    // Copied rather than cast, since the caller's packet need not be aligned for DATAPACK.
    std::memcpy(&pack, packet, sizeof pack);
    char* data = static_cast<char*>(packet) + sizeof pack;
    return e->player->InputData(data, pack, 0) == 0 ? 1 : 0;
}

int32_t StreamTable::Close(int32_t streamNo) {
    MutexLock hold(lock_);
    StreamEntry* e = Find(streamNo);
    if (!e) return 0;
    if (e->player->CloseStream(1) != 0) return 0;
    // The stream is closed even when the release below is refused: a later
    // Play must start the player again instead of reporting it as playing.
    e->started = 0;
    // On refusal the entry stays in its chain with the same player, and Close can be called again.
    if (e->player->Free() != 0) return 0;

    // Holding the address of the link lets the first entry of a chain be removed like any other.
    StreamEntry** link = &buckets_[e->bucketIndex];
    while (*link != e) link = &(*link)->next;
    *link = e->next;

    e->headerBuf.reset();
    e->headerLen = 0;
    e->bucketIndex = 0;
    e->streamNo = 0;
    // A freed player is not reused. If making the new one fails, the pointer stays null and
    // TakeEntry tries again.
    e->player.reset(MakePlayer());
    e->next = freeList_;
    freeList_ = e;
    --usedCount_;
    ++freeCount_;
    return 1;
}

StreamTable::Stats StreamTable::GetStats() {
    MutexLock hold(lock_);
    return Stats{bucketCount_, buckets_ != nullptr, usedCount_, freeCount_, allocCount_};
}

StreamTable::EntryView StreamTable::View(int32_t streamNo) {
    MutexLock hold(lock_);
    StreamEntry* e = Find(streamNo);
    if (!e) return EntryView{false, 0, 0, nullptr, nullptr, 0};
    // The lock ends with this call, so the pointers hold only until the stream is closed.
    return EntryView{true, e->bucketIndex, e->started, e->player.get(), e->headerBuf.get(), e->headerLen};
}

StreamTable& FacadeStreamTable() { return g_facadeTable; }

}  // namespace lyr
