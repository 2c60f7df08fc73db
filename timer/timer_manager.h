// timer_manager.h: CTimerManager, the timing wheel and the absolute-timer
// list behind the timer service.
//
// Relative timers sit in a five-level hierarchical wheel (256 + 4 x 64
// slots) that advances in jiffies of 100 ms of the timer clock; absolute
// timers sit in a list sorted by calendar time. The manager reads its clocks
// and delivers its timeouts only through a TimerEnv, so tests drive it with
// made-up times and capture what it posts; the process-wide manager
// (timer_service.h) uses the platform's tick, LyrPostMsg and the
// application table.
//
// Any task or host thread may call every public operation; one lock guards
// all state. While holding it the manager may call the environment, which
// takes an instance's timer-list lock and then a pool lock: callers must
// never call into the manager while holding an instance's timer-list lock.
#ifndef LYR_TIMER_TIMER_MANAGER_H
#define LYR_TIMER_TIMER_MANAGER_H

#include <atomic>
#include <cstdint>

#include "mem/lyr_stack.h"
#include "os/sync.h"
#include "timer/timer_node.h"

namespace lyr {

// What the manager needs from the world. Every function is called with the
// manager's lock held.
struct TimerEnv {
    // The raw 32-bit millisecond tick (wraps after 49.7 days).
    uint32_t (*tick)();
    // The calendar time in seconds since 1970 (UTC).
    int64_t (*calendarNow)();
    // Posts a timeout (type MSGT_TIMER, 4-byte body `param`, dropped when the
    // target's queue is full). 0 delivered, 1 failed.
    int (*post)(uint16_t appId, uint16_t instId, uint16_t event, uint32_t param);
    // Counts one processed timer on the application (1..512), if it exists.
    void (*processed)(uint16_t appId);
    // Removes the instance's list entry for `timerNo` that holds `node`,
    // if the application and the instance exist. An entry the instance
    // made meanwhile for the same number (a new timer) stays.
    void (*forget)(uint16_t appId, uint16_t instId, uint32_t timerNo, const void* node);
};

class CTimerManager {
public:
    static constexpr int kLevel1Slots = 256;
    static constexpr int kLevelNSlots = 64;
    static constexpr int kShowMax = 255;
    static constexpr int kMaxCatchUp = 513;       // jiffies processed per pass at most
    static constexpr uint16_t kMaxRetries = 100;  // failed posts rescheduled before a drop
    static constexpr uint32_t kJiffyMs = 100;

    // `stack` supplies the timer records (TimerStack() in the platform).
    constexpr CTimerManager(const TimerEnv* env, CLyrStack& (*stack)()) : env_(env), stack_(stack) {
        for (auto& s : tv1_) s.next = s.prev = &s;
        for (auto& level : tvn_)
            for (auto& s : level) s.next = s.prev = &s;
        absList_.next = absList_.prev = &absList_;
    }
    CTimerManager(const CTimerManager&) = delete;
    CTimerManager& operator=(const CTimerManager&) = delete;

    // Sets the wheel's position from the clock and re-files timers armed
    // before, so that they keep their expiry. Used when the service starts.
    void Start();

    // Arms a relative timer of `ms` milliseconds (unsigned: 0xffffffff is
    // 49.7 days). Returns its handle, or null when no record could be had
    // (the pool has logged why).
    TimerNode* AddRelTimer(uint16_t appId, uint16_t instId, uint32_t timerId, uint32_t ms, uint32_t param);
    // Arms an absolute timer for calendar second `absTime`; equal times fire
    // in the order they were set. Handle or null.
    TimerNode* AddAbsTimer(uint16_t appId, uint16_t instId, uint32_t timerId, int64_t absTime, uint32_t param);
    // Kills the timer behind `node` if it is still armed with these numbers;
    // a null, fired, killed or reused handle does nothing. true when killed.
    bool KillTimerNode(uint16_t appId, uint16_t instId, uint32_t timerId, TimerNode* node);
    // Removes the earliest absolute timer with these numbers: 1, or 0 if none.
    int KillAbsTimerById(uint16_t appId, uint16_t instId, uint32_t timerId);

    // One pass of the timer task: processes every due jiffy, at most 513.
    void RunTimers();
    // Posts every absolute timer that is due; failed posts stay for the next check.
    void CheckAbsTimers();
    // Gives every relative and absolute timer back (the platform quits).
    void ClearTimers();

    // The service lock, for callers that kill several timers in one step
    // with KillTimerNodeLocked: MutexLock hold(timers.ServiceLock()).
    Mutex& ServiceLock() RETURN_CAPABILITY(lock_) { return lock_; }
    // KillTimerNode for a caller that holds the service lock.
    bool KillTimerNodeLocked(uint16_t appId, uint16_t instId, uint32_t timerId, TimerNode* node) REQUIRES(lock_);

    // Calls fn(index from 1, node, timeleft) for every registry entry, under
    // the lock; timeleft is the low 32 bits of the expiry minus those of the
    // clock, as a signed value.
    template <class Fn>
    void ForEachShown(Fn&& fn) {
        MutexLock hold(lock_);
        const uint32_t now = static_cast<uint32_t>(ClockLocked());
        for (int i = 0; i < showCount_; ++i) {
            const TimerNode* n = showList_[i];
            fn(i + 1, *n, static_cast<int32_t>(static_cast<uint32_t>(n->expireMs) - now));
        }
    }

    // Counters; read without the lock, so they need not agree at one instant.
    int32_t ActiveNum() const { return activeNum_.load(std::memory_order_relaxed); }
    int32_t KilledNum() const { return killedNum_.load(std::memory_order_relaxed); }
    int32_t ReorderNum() const { return reorderNum_.load(std::memory_order_relaxed); }
    int32_t DroppedNum() const { return droppedNum_.load(std::memory_order_relaxed); }
    int32_t FreeNum() const { return stack_().FreeNum(); }

    // For tests and diagnostics, under the lock.
    uint64_t CurJiffy();
    int ShowCount();
    // Where an armed relative timer is filed: level 1..5 and slot, or level 0
    // for a timer placed nowhere (self-linked) or in no wheel list.
    void Locate(const TimerNode* node, int* level, int* slot);

private:
    uint64_t ClockLocked() REQUIRES(lock_);
    TimerNode* NewNodeLocked() REQUIRES(lock_);
    void InsertLocked(TimerNode* node, int level, int slot) REQUIRES(lock_);
    void ShowAddLocked(TimerNode* node) REQUIRES(lock_);
    void UnlinkLocked(TimerNode* node) REQUIRES(lock_);
    void GiveBackLocked(TimerNode* node) REQUIRES(lock_);
    int CascadeLocked(int level, int slot) REQUIRES(lock_);
    void ExpireLocked(TimerNode* node) REQUIRES(lock_);
    void EmptyListLocked(TimerLink* head) REQUIRES(lock_);
    TimerLink* SlotOf(int level, int slot) REQUIRES(lock_) { return level == 1 ? &tv1_[slot] : &tvn_[level - 2][slot]; }

    const TimerEnv* const env_;
    CLyrStack& (*const stack_)();
    Mutex lock_;
    int showCount_ GUARDED_BY(lock_) = 0;
    TimerNode* showList_[kShowMax] GUARDED_BY(lock_) = {};
    TimerLink absList_ GUARDED_BY(lock_);
    uint64_t clockOffset_ GUARDED_BY(lock_) = 0;
    uint32_t lastTick_ GUARDED_BY(lock_) = 0;
    uint64_t curJiffy_ GUARDED_BY(lock_) = 0;
    std::atomic<int32_t> activeNum_{0};
    std::atomic<int32_t> reorderNum_{0};
    std::atomic<int32_t> droppedNum_{0};
    std::atomic<int32_t> killedNum_{0};
    TimerLink tv1_[kLevel1Slots] GUARDED_BY(lock_);
    TimerLink tvn_[4][kLevelNSlots] GUARDED_BY(lock_);
};

}  // namespace lyr

#endif  // LYR_TIMER_TIMER_MANAGER_H
