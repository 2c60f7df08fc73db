// semaphore.h: the counting semaphore behind LyrSem* handles.
//
// A count with a real maximum and a futex that takers sleep on. Not owned:
// any task may give. Handles come from call_gate.h, so a deleted or stale
// handle is refused, and a semaphore deleted while other tasks are inside a
// call stays alive until the last of them has left.
#ifndef LYR_OS_SEMAPHORE_H
#define LYR_OS_SEMAPHORE_H

#include <atomic>
#include <cstdint>

#include "lyr.h"
#include "os/call_gate.h"

namespace lyr {

class Semaphore {
public:
    // Null when `maximum` is 0, `initial` exceeds it, or memory runs out.
    static LyrSemHandle Create(uint32_t initial, uint32_t maximum);
    // Takes one count, waiting at most `ms` milliseconds (negative: without
    // limit; 0: not at all). false on time-out, for a null or deleted
    // handle, and when the semaphore is deleted during the wait.
    static bool Take(LyrSemHandle h, int64_t ms);
    // Gives one count back and wakes one taker. false at the maximum count
    // and for a null or deleted handle.
    static bool Give(LyrSemHandle h);
    // Deletes the semaphore; tasks waiting on it wake and fail. false for a
    // null or already deleted handle.
    static bool Delete(LyrSemHandle h);

    Semaphore() = default;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    Semaphore* nextFree = nullptr;
    uint16_t generation = 0;
    Semaphore* nextAll = nullptr;

private:
    static Semaphore* Decode(LyrSemHandle h);
    static void Finish(Semaphore* sem);
    bool TryTake();

    CallGate gate_;
    std::atomic<uint32_t> count_{0};
    std::atomic<uint32_t> waiters_{0};
    // Bumped by every give and by delete; takers sleep on it.
    std::atomic<uint32_t> wakeSeq_{0};
    uint32_t max_ = 0;
};

}  // namespace lyr

#endif  // LYR_OS_SEMAPHORE_H
