// log_ring.h: the log task's queue, a ring of record slots in static storage.
//
// Producers (any task) claim the next position with one fetch_add, write
// their record into the position's slot and publish it with one release
// store; the log task alone reads the slots in position order and gives
// each back by moving its own head. The log task never writes a slot, so a
// slot's lines go from the producer that filled it to the log task and back
// without the log task's stores in between, and the two sides' counters
// stand on lines of their own. Positions are never reset: a restarted log
// task goes on from where the previous one stopped.
#ifndef LYR_LOGGING_LOG_RING_H
#define LYR_LOGGING_LOG_RING_H

#include <atomic>
#include <cstdint>

#include "logging/log_record.h"

namespace lyr {

// A slot the producer gave up after its claim (the log system stopped in
// between): the log task passes over it.
constexpr uint8_t kLogKindSkip = 0xfe;

// One slot: the header of a record and, for a text of up to kInlineMax
// bytes, the text and its NUL; a longer text travels in a LyrAllocMem block
// (`record`), which the log task frees after writing it.
struct alignas(64) LogSlot {
    static constexpr uint32_t kInlineMax = 239;
    static constexpr uint8_t kToScreen = 1;
    static constexpr uint8_t kToFile = 2;

    std::atomic<uint32_t> published;  // position + 1 once the record is complete
    uint16_t length;                  // text bytes
    uint8_t kind;
    uint8_t outputs;  // kToScreen | kToFile
    LogRecord* record;
    char text[kInlineMax + 1];

    const char* Text() const { return record != nullptr ? record->Text() : text; }
};
static_assert(sizeof(LogSlot) == 256, "a slot is four cache lines");

class LogRing {
public:
    static constexpr uint32_t kSlots = 2048;

    constexpr LogRing() = default;
    LogRing(const LogRing&) = delete;
    LogRing& operator=(const LogRing&) = delete;

    // Producer side. Claim takes the next position (its order is the order
    // in which the log task reads the records). SlotFor returns its slot
    // once the log task has given the slot's previous record back, looking
    // then yielding while it has not (only when producers got kSlots - 1
    // records ahead of the log task). Publish hands the filled slot over.
    uint32_t Claim() { return tail_.fetch_add(1, std::memory_order_seq_cst); }
    LogSlot& SlotFor(uint32_t pos);
    void Publish(LogSlot& slot, uint32_t pos) { slot.published.store(pos + 1, std::memory_order_release); }
    // Asks for the first two lines of position `pos`'s slot for writing, so
    // that they are this core's when its record is written: the log task
    // read them last, and a store to a line another core shares waits for
    // the other copy to go, holding up every later store and locked
    // instruction of the producer.
    void PrepareSlot(uint32_t pos) const {
        const char* line = reinterpret_cast<const char*>(&slots_[pos % kSlots]);
        asm volatile("prefetchw %0" : : "m"(*line));
        asm volatile("prefetchw %0" : : "m"(*(line + 64)));
    }

    // Positions claimed so far (the end of what the log task may read).
    uint32_t Claimed() const { return tail_.load(std::memory_order_acquire); }

    // Log task side. Head is the next position to read; Next waits (looking,
    // then yielding) until its slot is published and returns it; Release
    // gives it back and moves on to the next position.
    uint32_t Head() const { return head_.load(std::memory_order_relaxed); }
    const LogSlot& Next();
    // True once position `pos` (claimed or not) is published. The log task
    // looks at a position ahead this way while its line stays in its cache
    // until the producer writes it.
    bool Published(uint32_t pos) const {
        return slots_[pos % kSlots].published.load(std::memory_order_acquire) == pos + 1;
    }
    // Asks for the first line of a later claimed position's slot ahead of
    // its reading: the line comes from the producer's core.
    void Prefetch(uint32_t pos) const { __builtin_prefetch(&slots_[pos % kSlots], 0, 3); }
    void Release() { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

private:
    LogSlot& At(uint32_t pos) { return slots_[pos % kSlots]; }

    alignas(64) std::atomic<uint32_t> tail_{0};
    // A value head_ had lately, on the producers' line: a slot free against
    // it is free against the newer one too, so producers read the log
    // task's line only when the ring may really be full. Stored with
    // release after an acquire load of head_, so that a producer that
    // relies on it is ordered after the log task's reads of the slot.
    std::atomic<uint32_t> headSeen_{0};
    alignas(64) std::atomic<uint32_t> head_{0};
    alignas(64) LogSlot slots_[kSlots] = {};
};

}  // namespace lyr

#endif  // LYR_LOGGING_LOG_RING_H
