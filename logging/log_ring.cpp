#include "logging/log_ring.h"

#include "lyr.h"
#include "os/spin_wait.h"

namespace lyr {

namespace {

// Looks this many times before yielding the processor to the task it waits for.
constexpr int kLookRounds = 256;

template <class Ready>
void WaitUntilReady(Ready&& ready) {
    while (!SpinRounds(kLookRounds, ready)) LyrTaskDelay(0);
}

}  // namespace

LogSlot& LogRing::SlotFor(uint32_t pos) {
    // pos - head < kSlots: the record kSlots positions back has been given back.
    if (pos - headSeen_.load(std::memory_order_acquire) >= kSlots) {
        WaitUntilReady([&] {
            uint32_t head = head_.load(std::memory_order_acquire);
            headSeen_.store(head, std::memory_order_release);
            return pos - head < kSlots;
        });
    }
    return At(pos);
}

const LogSlot& LogRing::Next() {
    uint32_t pos = head_.load(std::memory_order_relaxed);
    LogSlot& slot = At(pos);
    // The position is claimed: its producer is between its claim and its
    // publication, a few stores away.
    WaitUntilReady([&] { return slot.published.load(std::memory_order_acquire) == pos + 1; });
    return slot;
}

}  // namespace lyr
