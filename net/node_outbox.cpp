#include "net/node_outbox.h"

#include <climits>
#include <cstring>
#include <new>

namespace lyr {

namespace {

constinit SendHeld g_sendHeld;

// Copies `len` bytes into the list, adding chunks as needed: false when a
// chunk could not be had.
template <typename NewChunkFn>
bool CopyInto(ChunkList& list, const uint8_t* src, size_t len, NewChunkFn&& newChunk) {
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

}  // namespace

SendHeld& SendHeldTotal() { return g_sendHeld; }

uint64_t SendShare() {
    const uint32_t nodes = g_sendHeld.nodes.load(std::memory_order_relaxed);
    return LYR_NODE_SEND_TOTAL_BYTES / (nodes > 0 ? nodes : 1);
}

bool NodeOutbox::Fits(uint32_t size) const {
    const uint32_t records = fill.records + takenRecords;
    if (records == 0) return true;
    const uint64_t bytes = fill.bytes + takenBytes;
    if (records >= LYR_NODE_SEND_QUEUE_LEN || bytes + size > LYR_NODE_SEND_QUEUE_BYTES) return false;
    if (g_sendHeld.bytes.load(std::memory_order_relaxed) + size > LYR_NODE_SEND_TOTAL_BYTES &&
        heldBytes.load(std::memory_order_relaxed) + size > SendShare())
        return false;
    return true;
}

OutChunk* NodeOutbox::AllocChunk() {
    auto* c = static_cast<OutChunk*>(::operator new(sizeof(OutChunk), std::nothrow));
    if (c == nullptr) return nullptr;
    c->next = nullptr;
    c->used = 0;
    c->records = 0;
    if (heldBytes.fetch_add(OutChunk::kBytes, std::memory_order_relaxed) == 0)
        g_sendHeld.nodes.fetch_add(1, std::memory_order_relaxed);
    g_sendHeld.bytes.fetch_add(OutChunk::kBytes, std::memory_order_relaxed);
    return c;
}

void NodeOutbox::FreeChunk(OutChunk* c) {
    ::operator delete(c);
    if (heldBytes.fetch_sub(OutChunk::kBytes, std::memory_order_relaxed) == OutChunk::kBytes)
        g_sendHeld.nodes.fetch_sub(1, std::memory_order_relaxed);
    g_sendHeld.bytes.fetch_sub(OutChunk::kBytes, std::memory_order_relaxed);
}

OutChunk* NodeOutbox::NewChunk() {
    if (OutChunk* c = spare) {
        spare = nullptr;
        c->next = nullptr;
        c->used = 0;
        c->records = 0;
        return c;
    }
    return AllocChunk();
}

bool NodeOutbox::Append(const IoSlice* parts, int count) {
    // Remembered so that a failed allocation leaves the list as it was.
    OutChunk* tail = fill.tail;
    const uint32_t tailUsed = tail != nullptr ? tail->used : 0;
    const uint64_t bytes = fill.bytes;
    for (int i = 0; i < count; ++i) {
        if (!CopyInto(fill, static_cast<const uint8_t*>(parts[i].base), parts[i].len,
                      [this]() REQUIRES(lock) { return NewChunk(); })) {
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
    if (fill.tail != nullptr) fill.tail->records += 1;
    fill.records += 1;
    appends.store(appends.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    fillBytes.store(static_cast<uint32_t>(fill.bytes), std::memory_order_relaxed);
    return true;
}

void NodeOutbox::Prepend(ChunkList list) {
    if (list.empty()) return;
    list.tail->next = fill.head;
    if (fill.tail == nullptr) fill.tail = list.tail;
    fill.head = list.head;
    fill.records += list.records;
    fill.bytes += list.bytes;
    fillBytes.store(static_cast<uint32_t>(fill.bytes), std::memory_order_relaxed);
}

uint32_t NodeOutbox::TakeFill() {
    const uint32_t records = fill.records;
    taken = fill;
    takenSent = 0;
    takenRecords += fill.records;
    takenBytes += fill.bytes;
    fill = ChunkList{};
    fillBytes.store(0, std::memory_order_relaxed);
    return records;
}

bool NodeOutbox::GiveBack(OutChunk* sent, uint32_t records, uint64_t bytes) {
    takenRecords -= records;
    takenBytes -= bytes;
    while (sent != nullptr) {
        OutChunk* next = sent->next;
        if (spare == nullptr)
            spare = sent;
        else
            FreeChunk(sent);
        sent = next;
    }
    if (roomWaiters == 0) return false;
    roomSeq.fetch_add(1, std::memory_order_release);
    return true;
}

void NodeOutbox::WakeRoomWaiters() { FutexWake(&roomSeq, INT_MAX); }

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

void NodeOutbox::FreeList(ChunkList& list) {
    for (OutChunk* c = list.head; c != nullptr;) {
        OutChunk* next = c->next;
        FreeChunk(c);
        c = next;
    }
    list = ChunkList{};
}

}  // namespace lyr
