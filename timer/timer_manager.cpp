/*
 * Files armed timers by expiry, relative ones in wheel slots and absolute ones in a sorted list,
 * and posts them when they fall due. A record comes from NewNodeLocked, may move to finer slots
 * through CascadeLocked, and leaves by UnlinkLocked followed by GiveBackLocked. InsertLocked
 * measures distance from curJiffy_, the next jiffy to process, so the position must be right
 * before a timer is filed. Methods ending in Locked expect lock_ to be held by the caller.
 */
#include "timer/timer_manager.h"

#include <new>

namespace lyr {

namespace {

// ((expireMs - 1) / 100) + 1 with signed division: expireMs / 100 rounded up
// for positive values.
uint64_t JiffyOf(const TimerNode* n) {
    const int64_t ms = static_cast<int64_t>(n->expireMs);
    // 1250 ms gives jiffy 13 and 1200 gives 12. Zero gives 1, since -1 / 100 truncates to 0;
    // unsigned, 0 - 1 would wrap to a huge value.
    return static_cast<uint64_t>((ms - 1) / 100 + 1);
}

// Links `n` just before `head`. With a list's sentinel that is the tail; AddAbsTimer passes an
// inner node to insert in the middle.
void LinkTail(TimerLink* head, TimerLink* n) {
    n->prev = head->prev;
    n->next = head;
    head->prev->next = n;
    head->prev = n;
}

// Moves every node of `from` to `to` (unlinked before), keeping their order.
void Splice(TimerLink* from, TimerLink* to) {
    to->next = to->prev = to;
    if (from->next == from) return;
    to->next = from->next;
    to->prev = from->prev;
    to->next->prev = to;
    to->prev->next = to;
    from->next = from->prev = from;
}

}  // namespace

// Widens the 32-bit tick to 64 bits: a tick below the last one means a wrap. After 4294967290, a
// tick of 5 returns 4294967301. It must run at least once per wrap period, or a wrap goes
// unnoticed.
uint64_t CTimerManager::ClockLocked() {
    const uint32_t tick = env_->tick();
    if (tick < lastTick_) clockOffset_ += uint64_t{1} << 32;
    lastTick_ = tick;
    return clockOffset_ + tick;
}

TimerNode* CTimerManager::NewNodeLocked() {
    void* p = stack_().GetStack();
    if (!p) return nullptr;
    activeNum_.fetch_add(1, std::memory_order_relaxed);
    return new (p) TimerNode{};
}

void CTimerManager::ShowAddLocked(TimerNode* node) {
    if (showCount_ >= kShowMax) return;
    showList_[showCount_] = node;
    // showIdx is the position plus one, so that 0 can mean "not registered".
    node->showIdx = static_cast<uint16_t>(++showCount_);
}

// `level` and `slot` name the slot a cascade is emptying, or are -1 when there is none. The
// distance picks the level, but the slot comes from bits of the absolute expiry jiffy. At
// curJiffy_ 10, jiffy 265 is 255 ahead and goes to level 1 slot 9; jiffy 266 is 256 ahead and goes
// to level 2 slot 1.
void CTimerManager::InsertLocked(TimerNode* node, int level, int slot) {
    const uint64_t e = JiffyOf(node);
    const int64_t idx = static_cast<int64_t>(e - curJiffy_);
    int toLevel;
    int toSlot;
    // Already overdue: the slot of its own jiffy has been passed and would come round only 256
    // jiffies later, so it joins the slot processed next.
    if (idx < 0) {
        toLevel = 1;
        toSlot = static_cast<int>(curJiffy_ & 255);
    } else if (idx < 256) {
        toLevel = 1;
        toSlot = static_cast<int>(e & 255);
    } else if (idx < (int64_t{1} << 14)) {
        toLevel = 2;
        toSlot = static_cast<int>((e >> 8) & 63);
    } else if (idx < (int64_t{1} << 20)) {
        toLevel = 3;
        toSlot = static_cast<int>((e >> 14) & 63);
    } else if (idx < (int64_t{1} << 26)) {
        toLevel = 4;
        toSlot = static_cast<int>((e >> 20) & 63);
    } else if (idx <= int64_t{0xffffffff}) {
        toLevel = 5;
        toSlot = static_cast<int>((e >> 26) & 63);
    } else {
        // Beyond the wheel's reach: linked to itself, it counts as armed (and
        // can be killed) but never fires.
        node->next = node->prev = node;
        ShowAddLocked(node);
        return;
    }
    // A cascade must never refile a timer into the slot it is emptying.
    if (toLevel > 1 && toLevel == level && toSlot == slot) toSlot = (toSlot + 1) & 63;
    LinkTail(SlotOf(toLevel, toSlot), node);
    ShowAddLocked(node);
}

void CTimerManager::UnlinkLocked(TimerNode* node) {
    if (node->showIdx != 0) {
        const int i = node->showIdx - 1;
        // The last entry fills the gap, which keeps the registry dense but not in arming order. If
        // the node is itself the last, it is written back to its own place, so clearing the place
        // and showIdx must come afterwards.
        TimerNode* last = showList_[--showCount_];
        showList_[i] = last;
        last->showIdx = static_cast<uint16_t>(i + 1);
        showList_[showCount_] = nullptr;
        node->showIdx = 0;
    }
    if (node->next) {
        node->prev->next = node->next;
        node->next->prev = node->prev;
    }
    // Null links mark a record as not armed; KillTimerNodeLocked relies on this.
    node->next = node->prev = nullptr;
}

// The node must be unlinked already. It is reset before it goes back, because the pool may hand it
// out again from then on.
void CTimerManager::GiveBackLocked(TimerNode* node) {
    *node = TimerNode{};
    stack_().ReturnStack(node);
    activeNum_.fetch_sub(1, std::memory_order_relaxed);
}

void CTimerManager::Start() {
    MutexLock hold(lock_);
    curJiffy_ = ClockLocked() / kJiffyMs;
    // Timers armed before the start were filed against the old position.
    TimerLink all;
    all.next = all.prev = &all;
    // Everything is gathered before anything is refiled, so no timer is met twice. Unlinking also
    // drops the registry entry, which InsertLocked then adds anew.
    for (int level = 5; level >= 1; --level) {
        const int slots = level == 1 ? kLevel1Slots : kLevelNSlots;
        for (int s = 0; s < slots; ++s) {
            TimerLink* head = SlotOf(level, s);
            while (head->next != head) {
                TimerNode* n = static_cast<TimerNode*>(head->next);
                UnlinkLocked(n);
                LinkTail(&all, n);
            }
        }
    }
    while (all.next != &all) {
        TimerNode* n = static_cast<TimerNode*>(all.next);
        UnlinkLocked(n);
        InsertLocked(n, -1, -1);
    }
}

TimerNode* CTimerManager::AddRelTimer(uint16_t appId, uint16_t instId, uint32_t timerId, uint32_t ms, uint32_t param) {
    MutexLock hold(lock_);
    const uint64_t now = ClockLocked();
    TimerNode* n = NewNodeLocked();
    if (!n) return nullptr;
    n->appId = appId;
    n->instId = instId;
    n->timerId = timerId;
    n->param = param;
    n->intervalMs = ms;
    n->expireMs = now + ms;
    InsertLocked(n, -1, -1);
    return n;
}

TimerNode* CTimerManager::AddAbsTimer(uint16_t appId, uint16_t instId, uint32_t timerId, int64_t absTime,
                                      uint32_t param) {
    MutexLock hold(lock_);
    TimerNode* n = NewNodeLocked();
    if (!n) return nullptr;
    n->appId = appId;
    n->instId = instId;
    n->timerId = timerId;
    n->param = param;
    n->absTime = absTime;
    // Stops at the first strictly later timer, so equal times queue behind each other: a new
    // 1000010 goes after an existing 1000010 and before 1000020.
    TimerLink* at = absList_.next;
    while (at != &absList_ && static_cast<TimerNode*>(at)->absTime - absTime <= 0) at = at->next;
    LinkTail(at, n);  // in front of `at`
    ShowAddLocked(n);
    return n;
}

bool CTimerManager::KillTimerNodeLocked(uint16_t appId, uint16_t instId, uint32_t timerId, TimerNode* node) {
    if (!node || !node->next || !node->prev) return false;
    // A record may have been reused for another timer since the handle was stored, so all three
    // numbers must match.
    if (node->appId != appId || node->instId != instId || node->timerId != timerId) return false;
    UnlinkLocked(node);
    GiveBackLocked(node);
    killedNum_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool CTimerManager::KillTimerNode(uint16_t appId, uint16_t instId, uint32_t timerId, TimerNode* node) {
    if (!node) return false;
    MutexLock hold(lock_);
    return KillTimerNodeLocked(appId, instId, timerId, node);
}

// The list is sorted, so the first match is the earliest. These kills do not count in killedNum_.
int CTimerManager::KillAbsTimerById(uint16_t appId, uint16_t instId, uint32_t timerId) {
    MutexLock hold(lock_);
    for (TimerLink* at = absList_.next; at != &absList_; at = at->next) {
        TimerNode* n = static_cast<TimerNode*>(at);
        if (n->appId == appId && n->instId == instId && n->timerId == timerId) {
            UnlinkLocked(n);
            GiveBackLocked(n);
            return 1;
        }
    }
    return 0;
}

// Redistributes one slot's timers by their remaining distance. The returned slot tells RunTimers
// whether this level has come round to 0 and the next one is due.
int CTimerManager::CascadeLocked(int level, int slot) {
    TimerLink moving;
    Splice(SlotOf(level, slot), &moving);
    while (moving.next != &moving) {
        TimerNode* n = static_cast<TimerNode*>(moving.next);
        UnlinkLocked(n);
        InsertLocked(n, level, slot);
    }
    return slot;
}

// Posts one due timer. Each failure moves the expiry on by the interval plus 101 ms, so a 200 ms
// timer retries every 301 ms; failures 1 to 100 are rescheduled and the 101st drops it. The event
// carries only the low 16 bits of the number (65537 posts 1), while forget gets the full number.
void CTimerManager::ExpireLocked(TimerNode* node) {
    const uint16_t appId = node->appId;
    const uint16_t instId = node->instId;
    const uint32_t timerId = node->timerId;
    const uint32_t param = node->param;
    UnlinkLocked(node);
    if (appId >= 1 && appId <= 512) env_->processed(appId);
    if (env_->post(appId, instId, static_cast<uint16_t>(timerId), param) != 0) {
        if (++node->ttl <= kMaxRetries) {
            node->expireMs += uint64_t{node->intervalMs} + 101;
            InsertLocked(node, -1, -1);
            reorderNum_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        env_->forget(appId, instId, timerId, node);
        GiveBackLocked(node);
        droppedNum_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    env_->forget(appId, instId, timerId, node);
    GiveBackLocked(node);
}

void CTimerManager::RunTimers() {
    MutexLock hold(lock_);
    int64_t now = static_cast<int64_t>(ClockLocked() / kJiffyMs);
    for (int step = 0; step < kMaxCatchUp && now >= static_cast<int64_t>(curJiffy_); ++step) {
        // Runs every 256 jiffies, before the slot is processed, since a cascaded timer may be due
        // in this very jiffy. The chain goes up a level only while the lower one is at slot 0:
        // jiffy 512 cascades level 2 slot 2 and stops, jiffy 16384 cascades level 2 slot 0 and
        // then level 3 slot 1.
        if ((curJiffy_ & 255) == 0 && CascadeLocked(2, (curJiffy_ >> 8) & 63) == 0 &&
            CascadeLocked(3, (curJiffy_ >> 14) & 63) == 0 && CascadeLocked(4, (curJiffy_ >> 20) & 63) == 0) {
            CascadeLocked(5, (curJiffy_ >> 26) & 63);
        }
        const int s = static_cast<int>(curJiffy_ & 255);
        // Advanced before expiry, so that a retry already overdue during catch-up is filed in the
        // next slot, not the one just handled.
        ++curJiffy_;
        // Take the slot's list out first: a failed post rescheduled exactly
        // 256 jiffies ahead lands in this slot again and must wait its round.
        TimerLink due;
        Splice(&tv1_[s], &due);
        while (due.next != &due) ExpireLocked(static_cast<TimerNode*>(due.next));
        now = static_cast<int64_t>(ClockLocked() / kJiffyMs);
    }
}

void CTimerManager::CheckAbsTimers() {
    MutexLock hold(lock_);
    const int64_t now = env_->calendarNow();
    TimerLink* at = absList_.next;
    while (at != &absList_) {
        TimerNode* n = static_cast<TimerNode*>(at);
        if (n->absTime - now > 0) break;
        // Step on first: giving the node back clears its links. A failed post leaves the node in
        // place and the loop goes on to the next one.
        at = at->next;
        if (env_->post(n->appId, n->instId, static_cast<uint16_t>(n->timerId), n->param) == 0) {
            UnlinkLocked(n);
            GiveBackLocked(n);
        }
    }
}

void CTimerManager::EmptyListLocked(TimerLink* head) {
    while (head->next != head) {
        TimerNode* n = static_cast<TimerNode*>(head->next);
        UnlinkLocked(n);
        GiveBackLocked(n);
    }
}

void CTimerManager::ClearTimers() {
    MutexLock hold(lock_);
    for (int s = 0; s < kLevelNSlots; ++s) {
        for (int level = 5; level >= 2; --level) EmptyListLocked(SlotOf(level, s));
    }
    for (auto& slot : tv1_) EmptyListLocked(&slot);
    EmptyListLocked(&absList_);
    // Timers beyond the wheel's reach are in no list but still registered.
    while (showCount_ > 0) {
        // UnlinkLocked lowers showCount_, which is what ends this loop.
        TimerNode* n = showList_[showCount_ - 1];
        UnlinkLocked(n);
        GiveBackLocked(n);
    }
}

uint64_t CTimerManager::CurJiffy() {
    MutexLock hold(lock_);
    return curJiffy_;
}

int CTimerManager::ShowCount() {
    MutexLock hold(lock_);
    return showCount_;
}

void CTimerManager::Locate(const TimerNode* node, int* level, int* slot) {
    MutexLock hold(lock_);
    *level = 0;
    *slot = -1;
    if (!node->next || node->next == node) return;
    const TimerLink* at = node->next;
    // Follows the circular list until it meets a slot's sentinel, whose address gives level and
    // slot. An absolute timer's list has no such sentinel, so the walk returns to the node and
    // level stays 0.
    for (int guard = 0; guard < (1 << 24) && at != node; ++guard, at = at->next) {
        if (at >= &tv1_[0] && at < &tv1_[kLevel1Slots]) {
            *level = 1;
            *slot = static_cast<int>(at - &tv1_[0]);
            return;
        }
        for (int l = 0; l < 4; ++l) {
            if (at >= &tvn_[l][0] && at < &tvn_[l][kLevelNSlots]) {
                *level = l + 2;
                *slot = static_cast<int>(at - &tvn_[l][0]);
                return;
            }
        }
    }
}

}  // namespace lyr
