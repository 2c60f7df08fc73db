#include "core/app_state.h"

#include <atomic>

#include "core/main_records.h"
#include "core/platform_global.h"
#include "os/atomic_field.h"
#include "os/mailbox.h"

namespace lyr {

namespace {

// One cache line per application: each application task takes its
// history lock and reads its quit mark for every record, and neighbouring
// applications' tasks must not take that line from each other.
struct alignas(64) AppSlot {
    std::atomic<CApp*> running{nullptr};
    std::atomic<uint32_t> quitRequested{0};
    FavouredLock historyLock;
};

constinit AppSlot g_slots[LYR_MAX_APP_NUM];
// Indexed by the id itself, with entry 0 as the spare set, whereas g_slots is indexed by id - 1.
constinit AppCounters g_counters[LYR_MAX_APP_NUM + 1];

AppSlot* SlotOf(uint16_t appId) {
    if (appId < 1 || appId > LYR_MAX_APP_NUM) return nullptr;
    return &g_slots[appId - 1];
}

}  // namespace

AppCounters& CountersOf(uint16_t appId) {
    return appId >= 1 && appId <= LYR_MAX_APP_NUM ? g_counters[appId] : g_counters[0];
}

uint32_t AppIncome(CApp* app, uint16_t appId) {
    LyrMbHandle mb = AtomicLoad(app->mailWrite, std::memory_order_acquire);
    // Unsigned wrap-around makes negative adjustments work: 10 claimed plus 0xffffffff (-1) gives
    // 9.
    return static_cast<uint32_t>(Mailbox::Claimed(mb)) + CountersOf(appId).inComeAdjust.load(std::memory_order_relaxed);
}

bool AppWaitingFull(CApp* app, uint16_t appId, LyrMbHandle mb) { return AppWaitingRoom(app, appId, mb, 1) == 0; }

uint32_t AppWaitingRoom(CApp* app, uint16_t appId, LyrMbHandle mb, uint32_t want) {
    AppCounters& c = CountersOf(appId);
    uint32_t limit = app->maxWaiting;
    uint32_t adjust = c.inComeAdjust.load(std::memory_order_relaxed);
    uint32_t seen = c.processedSeen.load(std::memory_order_relaxed);
    // Record k of the run is refused when k records more than wait now
    // reach the limit: all fit while waiting + want <= limit.
    if (static_cast<uint32_t>(Mailbox::ClaimedBound(mb)) + adjust - seen + want <= limit) return want;
    uint32_t in = static_cast<uint32_t>(Mailbox::Claimed(mb)) + adjust;
    if (in - seen + want <= limit) return want;
    const uint32_t atRest = c.processedAtRest.load(std::memory_order_relaxed);
    if (in - atRest + want <= limit) {
        if (static_cast<int32_t>(atRest - seen) > 0) c.processedSeen.store(atRest, std::memory_order_relaxed);
        return want;
    }
    uint32_t done = c.processed.load(std::memory_order_relaxed);
    c.processedSeen.store(done, std::memory_order_relaxed);
    // Nothing waiting: one record always goes in, even at a limit of 0.
    if (in <= done) {
        const uint32_t room = limit > 0 ? limit : 1;
        return room < want ? room : want;
    }
    const uint32_t waiting = in - done;
    if (waiting >= limit) return 0;
    return limit - waiting < want ? limit - waiting : want;
}

FavouredLock& HistoryLock(uint16_t appId) {
    static constinit FavouredLock spare;
    AppSlot* s = SlotOf(appId);
    return s != nullptr ? s->historyLock : spare;
}

bool AppRunsInCaller(CApp* app, uint16_t appId) {
    AppSlot* s = SlotOf(appId);
    return s != nullptr && s->running.load(std::memory_order_relaxed) == app && TaskOfMainRecords() == app;
}

void AppTaskStarted(CApp* app, uint16_t appId) {
    // The task's mailboxes carry record addresses; their reader prefetches
    // the records ahead of the one it handles.
    Mailbox::BlocksAreAddresses(AtomicLoad(app->mailRead, std::memory_order_acquire));
    Mailbox::BlocksAreAddresses(app->bakRead);
    if (AppSlot* s = SlotOf(appId)) s->running.store(app, std::memory_order_release);
}

void AppTaskEnded(CApp* app) {
    for (AppSlot& s : g_slots) {
        // Set anew for each slot, because a failed exchange overwrites it with the slot's content.
        CApp* expected = app;
        s.running.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
}

bool AppTaskRunning(const CApp* app) {
    for (const AppSlot& s : g_slots) {
        if (s.running.load(std::memory_order_acquire) == app) return true;
    }
    return false;
}

void AppQuitRequest(uint16_t appId) {
    if (AppSlot* s = SlotOf(appId)) s->quitRequested.store(1, std::memory_order_release);
}

bool AppQuitRequested(uint16_t appId) {
    AppSlot* s = SlotOf(appId);
    return s != nullptr && s->quitRequested.load(std::memory_order_relaxed) != 0;
}

void AppQuitClear(uint16_t appId) {
    if (AppSlot* s = SlotOf(appId)) s->quitRequested.store(0, std::memory_order_release);
}

void AppTableClear(uint16_t appId, CApp* app) {
    if (appId < 1 || appId > LYR_MAX_APP_NUM) return;
    CApp* expected = app;
    AtomicCompareExchange(PlatformGlobal().appTable[appId - 1], expected, static_cast<CApp*>(nullptr),
                          std::memory_order_acq_rel, std::memory_order_acquire);
}

}  // namespace lyr
