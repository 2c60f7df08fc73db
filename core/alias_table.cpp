// The alias hash table of CAppTemplate: N bucket heads and N overflow slots
// inside the application object. Only instance numbers are filed; the alias
// bytes live in the instances and every lookup compares against them.
#include <cstring>

#include "lyr.h"
#include "os/atomic_field.h"

namespace {

constexpr uint16_t kFree = 0xffff;
constexpr LyrU32 kEnd = 0xffff;

void MakeEmpty(AliasEntry& e) {
    e.instNo = kFree;
    e.home = 0;
    e.next = kEnd;
}

// The hash takes every byte as a signed 8-bit value. The bucket is the hash
// AND (N - 1), a mask and not a remainder: with N = 10 only buckets 0, 1, 8
// and 9 are reachable. Peers and saved tables rely on this placement.
LyrU32 BucketOf(const AliasTableRef& t, const char* alias, uint8_t len) {
    uint32_t h = 0;
    for (uint8_t i = 0; i < len; ++i) {
        h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(alias[i])));
    }
    return h & static_cast<uint32_t>(t.n - 1);
}

bool HoldsAlias(CInstance* inst, const char* alias, uint8_t len) {
    return inst != nullptr && lyr::AtomicLoad(inst->aliasLen, std::memory_order_acquire) == len &&
           std::memcmp(inst->aliasBuf, alias, len) == 0;
}

// Counts the steps of one chain walk; more than N steps means the chain is
// corrupted into a cycle, reported with the operation's text.
class Walk {
public:
    Walk(const AliasTableRef& t, const char* cycleText) : n_(t.n), text_(cycleText) {}
    // False (after the text) once the walk has taken more than N steps, and
    // for an index that is neither the end nor a slot.
    bool Step(LyrU32 idx) {
        if (idx >= n_) return false;
        if (++steps_ > n_) {
            LyrPrintf(1, 0, text_, static_cast<int>(steps_));
            return false;
        }
        return true;
    }

private:
    LyrU32 n_;
    const char* text_;
    LyrU32 steps_ = 0;
};

// Moves every chain entry after `target` one place towards it and frees the
// last overflow slot. The chain is checked whole before anything moves, so
// a corrupted chain is left as it was.
bool CloseUp(const AliasTableRef& t, AliasEntry* target, const char* cycleText) {
    Walk check(t, cycleText);
    for (LyrU32 idx = target->next; idx != kEnd; idx = t.overflow[idx].next) {
        if (!check.Step(idx)) return false;
    }
    AliasEntry* prev = target;
    LyrU32 idx = target->next;
    for (;;) {
        prev->instNo = t.overflow[idx].instNo;
        prev->home = t.overflow[idx].home;
        if (t.overflow[idx].next == kEnd) break;
        prev = &t.overflow[idx];
        idx = t.overflow[idx].next;
    }
    prev->next = kEnd;
    MakeEmpty(t.overflow[idx]);
    --*t.overflowCount;
    return true;
}

// Files `instNo` under bucket `b`: in the head when it is free, else in the
// lowest free overflow slot linked at the end of the chain. 0 when every
// overflow slot is taken or the chain is corrupted.
int FileEntry(const AliasTableRef& t, uint16_t instNo, LyrU32 b) {
    AliasEntry& head = t.buckets[b];
    if (head.instNo == kFree) {
        head = AliasEntry{instNo, b, kEnd};
        return 1;
    }
    LyrU32 slot = kEnd;
    for (LyrU32 i = 0; i < t.n; ++i) {
        if (t.overflow[i].instNo == kFree) {
            slot = i;
            break;
        }
    }
    if (slot == kEnd) return 0;
    AliasEntry* last = &head;
    Walk walk(t, "SetInstAlias() return Cycle as dwCycTime=%d\n");
    for (LyrU32 idx = head.next; idx != kEnd; idx = t.overflow[idx].next) {
        if (!walk.Step(idx)) return 0;
        last = &t.overflow[idx];
    }
    t.overflow[slot] = AliasEntry{instNo, b, kEnd};
    last->next = slot;
    ++*t.overflowCount;
    return 1;
}

}  // namespace

int CApp::AliasTableReset(const AliasTableRef& t) {
    for (LyrU32 i = 0; i < t.n; ++i) {
        MakeEmpty(t.buckets[i]);
        MakeEmpty(t.overflow[i]);
    }
    *t.overflowCount = 0;
    return 1;
}

int CApp::AliasTableSet(CApp* app, const AliasTableRef& t, uint16_t instNo, const char* alias, uint8_t len) {
    // Everything that can refuse is checked before the entry is filed, so a
    // refusal leaves the table as it was.
    if (alias == nullptr || len == 0 || len > t.maxAliasLen) return 0;
    CInstance* inst = app->InstanceAt(instNo);
    if (inst == nullptr) return 0;
    CInstance* holder = AliasTableFind(app, t, alias, len);
    if (holder != nullptr && holder != inst) return 0;
    if (instNo != CInstance::DAEMON && FileEntry(t, instNo, BucketOf(t, alias, len)) == 0) return 0;
    std::memcpy(inst->aliasBuf, alias, len);
    // Published after the bytes, so that a reader that sees the length sees them.
    lyr::AtomicStore(inst->aliasLen, len, std::memory_order_release);
    return 1;
}

CInstance* CApp::AliasTableFind(CApp* app, const AliasTableRef& t, const char* alias, uint8_t len) {
    if (alias == nullptr || len == 0 || len > t.maxAliasLen) return nullptr;
    CInstance* daemon = app->InstanceAt(CInstance::DAEMON);
    if (HoldsAlias(daemon, alias, len)) return daemon;
    const AliasEntry& head = t.buckets[BucketOf(t, alias, len)];
    if (head.instNo != kFree) {
        CInstance* inst = app->InstanceAt(head.instNo);
        if (HoldsAlias(inst, alias, len)) return inst;
    }
    Walk walk(t, "FindInstByAlias() return Cycle as dwCycTime=%d\n");
    for (LyrU32 idx = head.next; idx != kEnd; idx = t.overflow[idx].next) {
        if (!walk.Step(idx)) return nullptr;
        if (t.overflow[idx].instNo == kFree) continue;
        CInstance* inst = app->InstanceAt(t.overflow[idx].instNo);
        if (HoldsAlias(inst, alias, len)) return inst;
    }
    return nullptr;
}

int CApp::AliasTableClear(const AliasTableRef& t, uint16_t instNo, const char* alias, uint8_t len) {
    if (alias == nullptr || len > t.maxAliasLen || instNo == CInstance::DAEMON) return 0;
    AliasEntry& head = t.buckets[BucketOf(t, alias, len)];
    if (head.instNo == instNo) {
        if (head.next == kEnd) {
            MakeEmpty(head);
            return 1;
        }
        return CloseUp(t, &head, "ClearInstAlias(1) return Cycle as dwCycTime=%d\n") ? 1 : 0;
    }
    AliasEntry* prev = &head;
    LyrU32 idx = head.next;
    Walk walk(t, "ClearInstAlias(2) return Cycle as dwCycTime=%d\n");
    for (; idx != kEnd; idx = t.overflow[idx].next) {
        if (!walk.Step(idx)) return 0;
        if (t.overflow[idx].instNo == instNo) break;
        prev = &t.overflow[idx];
    }
    if (idx == kEnd) return 0;
    AliasEntry& found = t.overflow[idx];
    if (found.next == kEnd) {
        prev->next = kEnd;
        MakeEmpty(found);
        --*t.overflowCount;
        return 1;
    }
    return CloseUp(t, &found, "ClearInstAlias(3) return Cycle as dwCycTime=%d\n") ? 1 : 0;
}
