/*
 * Keeps the frames waiting for a node in linked 16 KB chunks and hands them to its socket in
 * vectored writes. Bytes enter through Append at the tail of `fill`; BeginSend moves the whole
 * list to one sender, SendSome writes it without the lock, and EndSend puts the rest back in
 * front, which keeps the order. Chunks circulate between these lists, the outbox's spares, a
 * process-wide cache and the allocator. The held totals change only in AllocChunk and FreeChunk,
 * so spares count as held and cached chunks do not.
 */
#include "net/node_outbox.h"

#include "net/node_link.h"
#include "os/prefetch.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

namespace lyr {

namespace {

constinit SendHeld g_sendHeld;

// Chunks freed by outboxes, kept for any outbox to reuse: a stream frees
// and needs chunks all the time, and handing them back to the allocator
// costs page faults when they come back. At most kCachedChunks (16 MB).
constexpr uint32_t kCachedChunks = 1024;
// A stack, so the chunk freed last is reused first. Neither method takes another lock inside, so
// both can be called with or without an outbox's lock.
class ChunkCache {
public:
    OutChunk* Take() {
        MutexLock hold(lock_);
        OutChunk* c = head_;
        if (c != nullptr) {
            head_ = c->next;
            --count_;
        }
        return c;
    }
    // False when the cache is full (the caller frees the chunk).
    bool Give(OutChunk* c) {
        MutexLock hold(lock_);
        if (count_ == kCachedChunks) return false;
        c->next = head_;
        head_ = c;
        ++count_;
        return true;
    }

private:
    Mutex lock_;
    OutChunk* head_ GUARDED_BY(lock_) = nullptr;
    uint32_t count_ GUARDED_BY(lock_) = 0;
};
constinit ChunkCache g_chunkCache;

// How far ahead of the bytes being appended their chunk's lines are asked
// for: the kernel's copy of the last run has left them behind.
constexpr uint32_t kAhead = 2048;

// Chunks given to one vectored write at most.
constexpr int kMaxChunks = 64;

// Copies `len` bytes into the list, adding chunks as needed: false when a
// chunk could not be had.
template <typename NewChunkFn>
bool CopyInto(ChunkList& list, const uint8_t* src, size_t len, NewChunkFn&& newChunk) {
    // A chunk holds 16384 - 24 = 16360 bytes, so 20000 bytes put into an empty list fill one chunk
    // and 3640 bytes of a second. On failure the bytes already copied stay in the list, and the
    // caller has to undo them.
    while (len > 0) {
        OutChunk* c = list.tail;
        if (c == nullptr || c->used == OutChunk::kData) {
            c = newChunk();
            if (c == nullptr) return false;
            if (list.tail != nullptr)
                list.tail->next = c;
            else
                list.head = c;
            list.tail = c;
        }
        size_t room = OutChunk::kData - c->used;
        size_t n = len < room ? len : room;
        std::memcpy(c->data + c->used, src, n);
        c->used += static_cast<uint32_t>(n);
        list.bytes += n;
        src += n;
        len -= n;
    }
    return true;
}

// The old contents of `data` may stay, because only the bytes from `begin` to `used` are read.
void ResetChunk(OutChunk* c) {
    c->next = nullptr;
    c->begin = 0;
    c->used = 0;
    c->records = 0;
}

}  // namespace

SendHeld& SendHeldTotal() { return g_sendHeld; }

uint64_t SendShare() {
    const uint32_t nodes = g_sendHeld.nodes.load(std::memory_order_relaxed);
    return LYR_NODE_SEND_TOTAL_BYTES / (nodes > 0 ? nodes : 1);
}

bool NodeOutbox::Fits(uint32_t size) const {
    const uint32_t records = fill.records + sendingRecords;
    // Without this exception a frame larger than the byte limit could never be queued.
    if (records == 0) return true;
    const uint64_t bytes = fill.bytes + sendingBytes;
    if (records >= LYR_NODE_SEND_QUEUE_LEN || bytes + size > LYR_NODE_SEND_QUEUE_BYTES) return false;
    // Passing the process bound is not enough to refuse: the node must also be above its own
    // share. Held bytes count whole chunks, spares included, not just the queued bytes.
    if (g_sendHeld.bytes.load(std::memory_order_relaxed) + size > LYR_NODE_SEND_TOTAL_BYTES &&
        heldBytes.load(std::memory_order_relaxed) + size > SendShare())
        return false;
    return true;
}

OutChunk* NodeOutbox::AllocChunk() {
    OutChunk* c = g_chunkCache.Take();
    if (c == nullptr) c = static_cast<OutChunk*>(::operator new(sizeof(OutChunk), std::nothrow));
    if (c == nullptr) return nullptr;
    ResetChunk(c);
    // fetch_add returns the old value, so 0 means that this node has just begun to hold chunks.
    // Being atomic, the totals need no lock, and CopyOut can allocate without one.
    if (heldBytes.fetch_add(OutChunk::kBytes, std::memory_order_relaxed) == 0)
        g_sendHeld.nodes.fetch_add(1, std::memory_order_relaxed);
    g_sendHeld.bytes.fetch_add(OutChunk::kBytes, std::memory_order_relaxed);
    return c;
}

void NodeOutbox::FreeChunk(OutChunk* c) {
    // Once given to the cache, the chunk may already be in another outbox's hands, so it is not
    // touched again.
    if (!g_chunkCache.Give(c)) ::operator delete(c);
    if (heldBytes.fetch_sub(OutChunk::kBytes, std::memory_order_relaxed) == OutChunk::kBytes)
        g_sendHeld.nodes.fetch_sub(1, std::memory_order_relaxed);
    g_sendHeld.bytes.fetch_sub(OutChunk::kBytes, std::memory_order_relaxed);
}

OutChunk* NodeOutbox::NewChunk() {
    OutChunk* c = spare;
    // A spare is still counted as held, so taking one changes no total.
    if (c != nullptr) {
        spare = c->next;
        --spareCount;
        ResetChunk(c);
    } else {
        c = AllocChunk();
    }
    if (c != nullptr) PrefetchForWrite(c->data, c->data + kAhead);
    return c;
}

// When `fill` is empty the frame must have at least one byte, since the tail is used after the
// loop without a null test.
bool NodeOutbox::Append(const IoSlice* parts, int count) {
    // Remembered so that a failed allocation leaves the list as it was.
    OutChunk* tail = fill.tail;
    const uint32_t tailUsed = tail != nullptr ? tail->used : 0;
    const uint64_t bytes = fill.bytes;
    // Runs inside CopyInto below, while this function holds the lock.
    auto newChunk = [this]() NO_THREAD_SAFETY_ANALYSIS { return NewChunk(); };
    for (int i = 0; i < count; ++i) {
        if (!CopyInto(fill, static_cast<const uint8_t*>(parts[i].base), parts[i].len, newChunk)) {
            // The first chunk added by this call: the one after the old tail, or the head if the
            // list was empty. Records need no undoing, as they are counted only after the loop.
            OutChunk* extra = tail != nullptr ? tail->next : fill.head;
            while (extra != nullptr) {
                OutChunk* next = extra->next;
                FreeChunk(extra);
                extra = next;
            }
            if (tail != nullptr) {
                tail->next = nullptr;
                tail->used = tailUsed;
            } else {
                fill.head = nullptr;
            }
            fill.tail = tail;
            fill.bytes = bytes;
            return false;
        }
    }
    // The lines this frame's bytes would reach kAhead further on are asked
    // for now, so that every line is asked for once before it is filled.
    // (A chunk taken meanwhile had its first kAhead bytes asked for then.)
    OutChunk* last = fill.tail;
    // With 1000 bytes used before and 1500 after, this asks for 3048 to 3548; earlier calls
    // covered what lies below.
    const uint32_t from = (last == tail ? tailUsed : 0) + kAhead;
    const uint32_t to = std::min<uint32_t>(last->used + kAhead, OutChunk::kData);
    if (from < to) PrefetchForWrite(last->data + from, last->data + to);
    fill.tail->records += 1;
    fill.records += 1;
    // The lock allows one writer at a time, so a load and a store do instead of an atomic add.
    appends.store(appends.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return true;
}

ChunkList NodeOutbox::BeginSend(uint32_t* epoch) {
    *epoch = dropEpoch;
    ChunkList list = fill;
    // The copy shares the chunks with `fill`, so `fill` is emptied at once to leave them a single
    // owner. The sending totals keep them counted in Fits.
    fill = ChunkList{};
    sending = true;
    sendingRecords = list.records;
    sendingBytes = list.bytes;
    return list;
}

bool NodeOutbox::EndSend(ChunkList& rest, uint32_t epoch) {
    sending = false;
    sendingRecords = 0;
    sendingBytes = 0;
    // A changed epoch means DropAll ran during the send, so the rest belongs to a queue that has
    // been given up.
    if (epoch == dropEpoch)
        Prepend(rest);
    else
        FreeList(rest);
    rest = ChunkList{};
    if (roomWaiters == 0) return false;
    // Moved under the lock and before the wake, so a poster about to wait on the old value does
    // not fall asleep.
    roomSeq.fetch_add(1, std::memory_order_release);
    return true;
}

void NodeOutbox::Prepend(ChunkList list) {
    if (list.empty()) return;
    // The chunk at the front keeps its `begin`, so sending resumes at the first unsent byte.
    list.tail->next = fill.head;
    if (fill.tail == nullptr) fill.tail = list.tail;
    fill.head = list.head;
    fill.records += list.records;
    fill.bytes += list.bytes;
}

// Wakes all waiters but reserves room for none, so each has to ask Fits again.
void NodeOutbox::WakeRoomWaiters() { FutexWake(&roomSeq, INT_MAX); }

void NodeOutbox::ReturnChunks(OutChunk* first, OutChunk* last) {
    if (first == nullptr) return;
    // `last` may still point at the first unsent chunk of the sender's list; without the cut the
    // loops below would recycle that too.
    last->next = nullptr;
    OutChunk* rest = first;
    {
        MutexLock hold(lock);
        while (rest != nullptr && spareCount < kSpareChunks) {
            OutChunk* next = rest->next;
            rest->next = spare;
            spare = rest;
            ++spareCount;
            rest = next;
        }
    }
    while (rest != nullptr) {
        OutChunk* next = rest->next;
        FreeChunk(rest);
        rest = next;
    }
}

SendStep NodeOutbox::SendSome(uint32_t node, int fd, ChunkList& list) {
    SendStep step;
    IoSlice iov[kMaxChunks];
    OutChunk* gone = nullptr;
    OutChunk* goneLast = nullptr;
    while (!list.empty()) {
        int count = 0;
        size_t want = 0;
        for (OutChunk* c = list.head; c != nullptr && count < kMaxChunks; c = c->next) {
            iov[count++] = {c->data + c->begin, c->used - c->begin};
            want += c->used - c->begin;
        }
        bool failed = false;
        const size_t sent = NodeLinkSendWhatFits(node, fd, iov, count, &failed);
        if (failed) {
            step.failed = true;
            step.err = errno;
        }
        step.sent += sent;
        list.bytes -= sent;
        size_t left = sent;
        // Two full chunks and 20000 bytes sent: the first leaves, 3640 remain, and the second's
        // `begin` moves on by 3640. A frame leaves the record count only with the chunk that holds
        // its last byte.
        while (list.head != nullptr && left >= list.head->used - list.head->begin) {
            OutChunk* c = list.head;
            left -= c->used - c->begin;
            list.records -= c->records;
            list.head = c->next;
            if (goneLast != nullptr)
                goneLast->next = c;
            else
                gone = c;
            goneLast = c;
        }
        if (list.head == nullptr) {
            list.tail = nullptr;
        } else {
            list.head->begin += static_cast<uint32_t>(left);
        }
        if (failed) break;
        // A secure link also reports less than the offer while its session holds bytes, so the
        // unreported rest stays listed and is offered again.
        if (sent < want) {
            step.blocked = true;
            break;
        }
    }
    ReturnChunks(gone, goneLast);
    return step;
}

// With parts of 24 and 1000 bytes and a skip of 100, the first part is passed over and the last
// 924 bytes of the second are copied. AllocChunk is used because the spares need the lock. An
// empty list means a failed allocation or nothing left to copy.
ChunkList NodeOutbox::CopyOut(const IoSlice* parts, int count, size_t skip) {
    ChunkList list;
    for (int i = 0; i < count; ++i) {
        size_t len = parts[i].len;
        const auto* base = static_cast<const uint8_t*>(parts[i].base);
        if (skip >= len) {
            skip -= len;
            continue;
        }
        if (!CopyInto(list, base + skip, len - skip, [this] { return AllocChunk(); })) {
            FreeList(list);
            return ChunkList{};
        }
        skip = 0;
    }
    if (list.tail != nullptr) {
        list.tail->records = 1;
        list.records = 1;
    }
    return list;
}

uint32_t NodeOutbox::FreeList(ChunkList& list) {
    const uint32_t records = list.records;
    for (OutChunk* c = list.head; c != nullptr;) {
        OutChunk* next = c->next;
        FreeChunk(c);
        c = next;
    }
    list = ChunkList{};
    return records;
}

void NodeOutbox::TrimSpares() {
    while (spareCount > kIdleSpareChunks) {
        OutChunk* next = spare->next;
        FreeChunk(spare);
        spare = next;
        --spareCount;
    }
}

// The count covers `fill` only, not records a sender holds. `sending` stays set until that sender
// calls EndSend. Waiters are not woken here, only roomSeq moves, so the wake is left to the
// caller.
uint32_t NodeOutbox::DropAll() {
    const uint32_t records = FreeList(fill);
    while (spare != nullptr) {
        OutChunk* next = spare->next;
        FreeChunk(spare);
        spare = next;
    }
    spareCount = 0;
    writerTurn = false;
    ++dropEpoch;
    if (roomWaiters > 0) roomSeq.fetch_add(1, std::memory_order_release);
    return records;
}

}  // namespace lyr
