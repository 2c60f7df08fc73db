// timer_node.h: the records of the timer service and of the instances'
// timer lists, both living in pool blocks (mem/mem_pools.h).
#ifndef LYR_TIMER_TIMER_NODE_H
#define LYR_TIMER_TIMER_NODE_H

#include <cstdint>

#include "mem/mem_pools.h"

namespace lyr {

// Links of a circular doubly linked list. Wheel slots and the absolute list
// are sentinels of this type; both links are null while a node is in no list.
struct TimerLink {
    TimerLink* next = nullptr;
    TimerLink* prev = nullptr;
};

// One timer; its address is the timer's handle. Pool memory stays readable
// after a timer has fired or been killed, so a kill by handle checks that the
// node is still linked and still carries the expected numbers.
struct TimerNode : TimerLink {
    uint64_t expireMs = 0;    // relative: expiry on the timer clock; absolute: 0
    uint16_t appId = 0;       // target application
    uint16_t instId = 0;      // target instance
    uint32_t timerId = 0;     // full timer number; the timeout's event is the low 16 bits
    uint32_t param = 0;       // the 4-byte body of the timeout
    uint32_t intervalMs = 0;  // relative: the length asked for; absolute: 0
    uint16_t ttl = 0;         // failed deliveries so far
    uint16_t showIdx = 0;     // 1 + index in the display registry, 0 when not shown
    int64_t absTime = 0;      // absolute: calendar seconds (UTC); relative: 0
};
static_assert(sizeof(TimerNode) <= kTimerNodePayload, "a timer record must fit its pool block");

// One entry of an instance's timer list: timer number -> handle.
struct InstTimerInfo {
    InstTimerInfo* next = nullptr;  // the following (older) entry
    uint32_t timerNo = 0;           // the number as the instance gave it
    TimerNode* handle = nullptr;
};
static_assert(sizeof(InstTimerInfo) <= kInstTimerNodePayload, "an instance timer entry must fit its pool block");

}  // namespace lyr

#endif  // LYR_TIMER_TIMER_NODE_H
