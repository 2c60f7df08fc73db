// call_gate.h: lifetime of the OS objects behind mailbox and semaphore
// handles.
//
// A handle is the object's address with the object's generation in the top
// 16 bits. Objects are never given back to the heap: once closed and idle
// they go to a free list and come back with the next generation, so a stale
// handle always reaches readable memory and is refused by the generation
// check instead of crashing or reaching the object's next life.
//
// Every call on a handle is bracketed by CallGate::Enter and Exit. The gate
// word holds the generation, the flags and the number of calls inside; the
// call that leaves a closed gate idle (or the close itself, when nobody is
// inside) finishes the object exactly once.
#ifndef LYR_OS_CALL_GATE_H
#define LYR_OS_CALL_GATE_H

#include <atomic>
#include <cstdint>
#include <new>

#include "os/sync.h"

namespace lyr {

class CallGate {
public:
    static constexpr uint64_t kClosed = 1;    // this end was closed
    static constexpr uint64_t kPeerGone = 2;  // the other end was closed
    static constexpr uint64_t kDone = 4;      // finished; nothing may use it
    static constexpr uint64_t kCall = 8;      // one call inside
    static constexpr int kGenerationShift = 48;
    static constexpr uint64_t kCallMask = ((uint64_t{1} << kGenerationShift) - 1) & ~(kCall - 1);

    constexpr CallGate() = default;
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

    // Counts a call in and returns the word as the call found it. The call
    // may use the object only when Usable(word, generation) holds, and must Exit in
    // every case.
    uint64_t Enter() { return word_.fetch_add(kCall, std::memory_order_seq_cst); }
    static bool Usable(uint64_t word, uint16_t generation, uint64_t refuse = kClosed | kDone) {
        return Generation(word) == generation && (word & refuse) == 0;
    }
    // Counts a call out. true when the caller must finish the object: the
    // gate is closed, nobody is inside and nobody has finished it yet.
    bool Exit() {
        uint64_t now = word_.fetch_sub(kCall, std::memory_order_seq_cst) - kCall;
        // Compare-and-swap from the exact word seen: it fails when another
        // call has come in or finished the object, or a new generation began.
        while ((now & (kClosed | kDone)) == kClosed && (now & kCallMask) == 0) {
            if (word_.compare_exchange_weak(now, now | kDone, std::memory_order_seq_cst)) return true;
        }
        return false;
    }
    // Sets kClosed (or kPeerGone). Call inside Enter/Exit; the Exit that
    // follows finishes the object. true when this call set the flag.
    bool SetFlag(uint64_t flag) { return (word_.fetch_or(flag, std::memory_order_seq_cst) & flag) == 0; }
    uint64_t Load() const { return word_.load(std::memory_order_seq_cst); }

    // Starts generation `generation`, clearing the flags and keeping the count of
    // stale calls that may be passing through.
    void Renew(uint16_t generation) {
        uint64_t old = word_.load(std::memory_order_relaxed);
        uint64_t next;
        do {
            next = (uint64_t{generation} << kGenerationShift) | (old & kCallMask);
        } while (!word_.compare_exchange_weak(old, next, std::memory_order_seq_cst, std::memory_order_relaxed));
    }

    static uint16_t Generation(uint64_t word) { return static_cast<uint16_t>(word >> kGenerationShift); }

private:
    std::atomic<uint64_t> word_{0};
};

// A CallGate for a handle that many tasks use at once (a mailbox's write
// end): the calls inside are counted on one of several cache lines chosen
// by the calling thread, so concurrent callers do not fight over one
// counter. Same contract as CallGate; finishing sums the shards, which only
// happens once the gate is closed.
class ShardedGate {
public:
    static constexpr int kShards = 16;

    constexpr ShardedGate() = default;
    ShardedGate(const ShardedGate&) = delete;
    ShardedGate& operator=(const ShardedGate&) = delete;

    uint64_t Enter() {
        shards_[MyShard()].n.fetch_add(1, std::memory_order_seq_cst);
        return word_.load(std::memory_order_seq_cst);
    }
    bool Exit() {
        shards_[MyShard()].n.fetch_sub(1, std::memory_order_seq_cst);
        uint64_t word = word_.load(std::memory_order_seq_cst);
        if ((word & (CallGate::kClosed | CallGate::kDone)) != CallGate::kClosed) return false;
        if (!Idle()) return false;
        // Fails when another call finished the object or a new generation
        // began since the word was read.
        return word_.compare_exchange_strong(word, word | CallGate::kDone, std::memory_order_seq_cst);
    }
    bool SetFlag(uint64_t flag) { return (word_.fetch_or(flag, std::memory_order_seq_cst) & flag) == 0; }
    uint64_t Load() const { return word_.load(std::memory_order_seq_cst); }
    // true when no call is inside at this moment.
    bool Idle() const {
        for (const Shard& s : shards_)
            if (s.n.load(std::memory_order_seq_cst) != 0) return false;
        return true;
    }
    void Renew(uint16_t generation) {
        word_.store(uint64_t{generation} << CallGate::kGenerationShift, std::memory_order_seq_cst);
    }

private:
    static int MyShard() {
        static std::atomic<uint32_t> next{0};
        thread_local int shard = static_cast<int>(next.fetch_add(1, std::memory_order_relaxed) % kShards);
        return shard;
    }
    struct alignas(64) Shard {
        std::atomic<int64_t> n{0};
    };
    alignas(64) std::atomic<uint64_t> word_{0};
    Shard shards_[kShards];
};

// Handle <-> object address and generation. Objects are at least 8-byte
// aligned; the low bits below `lowMask` carry a small tag (mailbox end).
constexpr uintptr_t kHandleAddrMask = (uintptr_t{1} << CallGate::kGenerationShift) - 1;

inline uintptr_t MakeHandle(const void* obj, uint16_t generation, uintptr_t tag = 0) {
    return reinterpret_cast<uintptr_t>(obj) | tag | (uintptr_t{generation} << CallGate::kGenerationShift);
}
inline uint16_t HandleGeneration(uintptr_t h) { return static_cast<uint16_t>(h >> CallGate::kGenerationShift); }

// The free list of one kind of object. T has `T* nextFree`, `T* nextAll`
// and `uint16_t generation` members. Every object ever made stays on the pool's
// list of all objects: handles carry tagged addresses, and the plain ones
// here keep open objects visibly referenced (for leak checkers, too).
// Constant-initialised; usable at any time.
template <class T>
class ObjectPool {
public:
    constexpr ObjectPool() = default;

    // A recycled object or a new one, with its next generation in `generation`
    // (never 0). Null when memory runs out.
    T* Take() {
        T* obj = nullptr;
        {
            MutexLock hold(lock_);
            obj = free_;
            if (obj) free_ = obj->nextFree;
        }
        if (!obj) {
            obj = new (std::nothrow) T();
            if (!obj) return nullptr;
            MutexLock hold(lock_);
            obj->nextAll = all_;
            all_ = obj;
        }
        obj->nextFree = nullptr;
        if (++obj->generation == 0) obj->generation = 1;
        return obj;
    }
    void Give(T* obj) {
        MutexLock hold(lock_);
        obj->nextFree = free_;
        free_ = obj;
    }

private:
    Mutex lock_;
    T* free_ GUARDED_BY(lock_) = nullptr;
    T* all_ GUARDED_BY(lock_) = nullptr;
};

// Runs Exit on scope end and hands the object to `finish` when it was the
// last call out of a closed gate.
template <class T, void (*Finish)(T*), class Gate = CallGate>
class GateCall {
public:
    GateCall(T* obj, Gate& gate) : obj_(obj), gate_(gate), word_(gate.Enter()) {}
    ~GateCall() {
        if (gate_.Exit()) Finish(obj_);
    }
    GateCall(const GateCall&) = delete;
    GateCall& operator=(const GateCall&) = delete;
    uint64_t word() const { return word_; }

private:
    T* obj_;
    Gate& gate_;
    uint64_t word_;
};

}  // namespace lyr

#endif  // LYR_OS_CALL_GATE_H
