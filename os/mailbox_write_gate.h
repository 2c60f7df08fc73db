// mailbox_write_gate.h: the call gate of a mailbox's write end.
//
// The contract of CallGate (call_gate.h) for an end that many tasks use at
// once. A task that holds one of kOwnSlots slots of its own counts its calls
// in and out with plain stores on the slot's line in every gate: no locked
// instruction, which would make the writer wait for the lines of the record
// it has just built before it can go on (one task posting into one
// application: 5.7 -> 7.3 M records a second, bench/post_bench). The rare
// close pays instead: it sets its flag, then makes every task of the process
// pass a full barrier (ProcessBarrier), after which a count raised before is
// seen and a call that comes in later sees the flag. A call that leaves a
// closed gate fences before it looks whether it was the last. Tasks beyond
// the slots, and every task where the kernel has no such barrier, count on
// shared shards with locked instructions.
#ifndef LYR_OS_MAILBOX_WRITE_GATE_H
#define LYR_OS_MAILBOX_WRITE_GATE_H

#include <atomic>
#include <cstdint>

#include "os/call_gate.h"

namespace lyr {

// The calling task's own slot (0..kOwnSlots-1), taken on its first call and
// given back when it ends; -1 when it has none.
int MailboxWriterSlot();

class MailboxWriteGate {
public:
    static constexpr int kOwnSlots = 32;
    static constexpr int kShards = 16;

    constexpr MailboxWriteGate() = default;
    MailboxWriteGate(const MailboxWriteGate&) = delete;
    MailboxWriteGate& operator=(const MailboxWriteGate&) = delete;

    uint64_t Enter() {
        const int slot = MailboxWriterSlot();
        if (slot >= 0) {
            std::atomic<int64_t>& n = own_[slot].n;
            n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            // Pairs with the barrier of SetFlag: the count is seen by a
            // closer, or this call sees its flag.
            std::atomic_signal_fence(std::memory_order_seq_cst);
            return word_.load(std::memory_order_acquire);
        }
        shards_[Shard()].n.fetch_add(1, std::memory_order_seq_cst);
        return word_.load(std::memory_order_seq_cst);
    }
    bool Exit() {
        const int slot = MailboxWriterSlot();
        uint64_t word;
        if (slot >= 0) {
            std::atomic<int64_t>& n = own_[slot].n;
            // Release: what the call wrote is seen by whoever finds the count
            // down and finishes the object.
            n.store(n.load(std::memory_order_relaxed) - 1, std::memory_order_release);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            word = word_.load(std::memory_order_acquire);
            if ((word & (CallGate::kClosed | CallGate::kDone)) != CallGate::kClosed) return false;
            // Two calls leaving a closed gate at once: each sees the other's
            // count down, or is seen by the other.
            std::atomic_thread_fence(std::memory_order_seq_cst);
        } else {
            shards_[Shard()].n.fetch_sub(1, std::memory_order_seq_cst);
            word = word_.load(std::memory_order_seq_cst);
            if ((word & (CallGate::kClosed | CallGate::kDone)) != CallGate::kClosed) return false;
        }
        if (!Idle()) return false;
        // Fails when another call finished the object or a new generation
        // began since the word was read.
        return word_.compare_exchange_strong(word, word | CallGate::kDone, std::memory_order_seq_cst);
    }
    // Sets a flag; once it returns, every call inside is counted where
    // Idle sees it, and every later call sees the flag.
    bool SetFlag(uint64_t flag);
    uint64_t Load() const { return word_.load(std::memory_order_seq_cst); }
    // true when no call is inside at this moment.
    bool Idle() const {
        for (const Count& s : own_)
            if (s.n.load(std::memory_order_acquire) != 0) return false;
        for (const Count& s : shards_)
            if (s.n.load(std::memory_order_seq_cst) != 0) return false;
        return true;
    }
    void Renew(uint16_t generation) {
        word_.store(uint64_t{generation} << CallGate::kGenerationShift, std::memory_order_seq_cst);
    }

private:
    static int Shard() {
        static std::atomic<uint32_t> next{0};
        thread_local int shard = static_cast<int>(next.fetch_add(1, std::memory_order_relaxed) % kShards);
        return shard;
    }
    struct alignas(64) Count {
        std::atomic<int64_t> n{0};
    };
    alignas(64) std::atomic<uint64_t> word_{0};
    Count own_[kOwnSlots];
    Count shards_[kShards];
};

}  // namespace lyr

#endif  // LYR_OS_MAILBOX_WRITE_GATE_H
