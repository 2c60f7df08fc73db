// Event and application descriptions.
#include "logging/event_desc.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "lyr.h"
#include "os/sync.h"

namespace lyr {

namespace {

// The valid event numbers 0 to 65534 index the table directly. 65535 is the one uint16_t value
// without a slot, and the range checks on events exist for it.
constexpr uint32_t kEventSlots = 65535;
constexpr uint32_t kAppSlots = LYR_MAX_APP_NUM;

// A stored text, with the link that keeps it on the retired list once a
// later description replaces it.
struct DescText {
    DescText* retiredNext;
    // First byte of a tail as long as the text needs: Store allocates offsetof(text) + length + 1,
    // so "abc" takes four bytes from here on. sizeof(DescText) says nothing about the real size.
    char text[1];
};

class DescRegistry {
public:
    // Takes no lock. The acquire load pairs with the exchange in Store, so whoever sees the
    // pointer also sees the finished text. The returned pointer stays readable after a
    // replacement, until ReleaseAll.
    const char* Event(uint16_t event) const {
        if (event >= kEventSlots) return nullptr;
        DescText* d = events_[event].load(std::memory_order_acquire);
        return d != nullptr ? d->text : nullptr;
    }

    void StoreEvent(const char* text, uint16_t event) {
        if (text == nullptr || event >= kEventSlots) return;
        Store(events_[event], text);
    }

    void StoreApp(const char* text, uint16_t appId) {
        // Application ids start at 1: id 1 uses slot 0 and id kAppSlots the last slot.
        if (text == nullptr || appId < 1 || appId > kAppSlots) return;
        Store(apps_[appId - 1], text);
    }

    // Frees current and retired texts alike, so no reader may still hold a pointer from Event.
    // Each slot is left null and the list empty, which makes a second call harmless.
    void ReleaseAll() {
        MutexLock hold(lock_);
        for (auto& slot : events_) Free(slot.exchange(nullptr));
        for (auto& slot : apps_) Free(slot.exchange(nullptr));
        while (retired_ != nullptr) {
            DescText* next = retired_->retiredNext;
            LyrFreeMem(retired_);
            retired_ = next;
        }
    }

    std::atomic<bool> open{false};

private:
    // The copy is completed before the lock is taken and before the pointer is published. If the
    // allocation gives null, the exchange still runs: the slot becomes empty and the old text is
    // retired.
    void Store(std::atomic<DescText*>& slot, const char* text) {
        size_t len = std::strlen(text);
        auto* d = static_cast<DescText*>(LyrAllocMem(static_cast<LyrU32>(offsetof(DescText, text) + len + 1)));
        if (d != nullptr) {
            d->retiredNext = nullptr;
            std::memcpy(d->text, text, len + 1);
        }
        // The lock serialises writers on the retired list; readers rely on the atomic slot alone.
        MutexLock hold(lock_);
        DescText* old = slot.exchange(d, std::memory_order_acq_rel);
        if (old != nullptr) {
            old->retiredNext = retired_;
            retired_ = old;
        }
    }

    static void Free(DescText* d) {
        if (d != nullptr) LyrFreeMem(d);
    }

    std::atomic<DescText*> events_[kEventSlots] = {};
    std::atomic<DescText*> apps_[kAppSlots] = {};
    Mutex lock_;
    DescText* retired_ GUARDED_BY(lock_) = nullptr;
};

// constinit guarantees initialisation at compile time, so the registry does not depend on the
// order in which static constructors run.
constinit DescRegistry g_registry;

struct SystemEvent {
    uint16_t number;
    const char* name;
};

constexpr SystemEvent kSystemEvents[] = {
    {LYR_CONFIRM, "LYR_CONFIRM"},
    {LYR_POWERON, "LYR_POWERON"},
    {LYR_SWITCHMASTER, "LYR_SWITCHMASTER"},
    {LYR_SWITCHSLAVE, "LYR_SWITCHSLAVE"},
    {LYR_OVERFLOW, "LYR_OVERFLOW"},
    {LYR_EXCEPTION_IND, "LYR_EXCEPTION_IND"},
    {LYR_INSNOTEXIST, "LYR_INSNOTEXIST"},
    {LYR_DISCONNECT, "LYR_DISCONNECT"},
    {LYR_BROADCASTACK, "LYR_BROADCASTACK"},
    {LYR_NODECLOSE, "LYR_NODECLOSE"},
    {LYR_NETBRAECHO, "LYR_NETBRAECHO"},
    {LYR_NETBRAECHOACK, "LYR_NETBRAECHOACK"},
    {LYR_QUIT, "LYR_QUIT"},
    {LYR_NETSTATEST, "LYR_NETSTATEST"},
    {LYR_NETSTATESTACK, "LYR_NETSTATESTACK"},
    {LYR_APPCONN_ACK, "LYR_APPCONN_ACK"},
};

}  // namespace

void StoreEventDesc(const char* text, uint16_t event) { g_registry.StoreEvent(text, event); }

// Each run stores fresh copies; names already present move to the retired list and stay allocated
// until DescRegistryClose.
void EnterSystemEventNames() {
    for (const SystemEvent& e : kSystemEvents) StoreEventDesc(e.name, e.number);
}

void DescRegistryOpen() { g_registry.open.store(true, std::memory_order_release); }

void DescRegistryClose() {
    // Cleared before the release, so that setters called from here on return without storing into
    // tables being emptied.
    g_registry.open.store(false, std::memory_order_release);
    g_registry.ReleaseAll();
}

}  // namespace lyr

extern "C" {

LYR_API void LyrAddEventDesc(const char* desc, uint16_t event) {
    if (!lyr::g_registry.open.load(std::memory_order_acquire)) return;
    lyr::g_registry.StoreEvent(desc, event);
}

LYR_API const char* LyrEventDesc(uint16_t event) { return lyr::g_registry.Event(event); }

LYR_API void LyrEventDescShow(uint16_t event) {
    // 65535 has no slot and gets its own message; a valid number without a text prints "(null)".
    if (event == 65535) {
        LyrPrintf(1, 0, "Event %4d not exist\n", static_cast<int>(event));
        return;
    }
    const char* desc = LyrEventDesc(event);
    LyrPrintf(1, 0, "Event %4d: %s\n", static_cast<int>(event), desc != nullptr ? desc : "(null)");
}

LYR_API void LyrAppDescAdd(uint16_t appId, const char* desc) {
    if (!lyr::g_registry.open.load(std::memory_order_acquire)) return;
    lyr::g_registry.StoreApp(desc, appId);
}

}  // extern "C"
