#include "net/daemon_watch.h"

#include <cstring>
#include <new>

#include "net/node_table.h"
#include "os/atomic_field.h"

namespace lyr {

namespace {

uint64_t KeyOf(uint32_t slot, uint32_t generation) { return uint64_t{generation} << 32 | slot; }

}  // namespace

DaemonWatch::~DaemonWatch() { Close(); }

bool DaemonWatch::Open(uint32_t maxNodes) {
    Close();
    slotCount_ = maxNodes + kFirstNodeSlot;
    slots_ = new (std::nothrow) Slot[slotCount_];
    if (slots_ == nullptr || !set_.Open()) {
        Close();
        return false;
    }
    return true;
}

void DaemonWatch::Close() {
    set_.Close();
    delete[] slots_;
    delete[] owner_;
    slots_ = nullptr;
    owner_ = nullptr;
    slotCount_ = 0;
    ownerCap_ = 0;
}

uint32_t DaemonWatch::OwnerOf(int fd) const {
    return static_cast<uint32_t>(fd) < ownerCap_ ? owner_[fd] : kNoOwner;
}

bool DaemonWatch::SetOwner(int fd, uint32_t slot) {
    const auto n = static_cast<uint32_t>(fd);
    if (n >= ownerCap_) {
        if (slot == kNoOwner) return true;
        uint32_t cap = ownerCap_ == 0 ? 1024 : ownerCap_;
        while (cap <= n) cap *= 2;
        auto* grown = new (std::nothrow) uint32_t[cap];
        if (grown == nullptr) return false;
        for (uint32_t i = 0; i < cap; ++i) grown[i] = i < ownerCap_ ? owner_[i] : kNoOwner;
        delete[] owner_;
        owner_ = grown;
        ownerCap_ = cap;
    }
    owner_[n] = slot;
    return true;
}

void DaemonWatch::SyncSlot(uint32_t slot, int fd, uint32_t generation) {
    Slot& s = slots_[slot];
    if (s.fd == fd && s.generation == generation) return;
    if (s.fd != -1) {
        // Only the owner lets go: a number closed and taken by another slot
        // meanwhile is that slot's watch now.
        if (OwnerOf(s.fd) == slot) {
            set_.Unwatch(s.fd);
            SetOwner(s.fd, kNoOwner);
        }
        s.fd = -1;
    }
    if (fd == -1) return;
    const uint32_t previous = OwnerOf(fd);
    // That slot's socket was closed (which ended its watch) and its number
    // given to this one.
    if (previous != kNoOwner && previous != kHandshakeOwner && previous != slot) slots_[previous].fd = -1;
    // Not watched now: the next pass tries again.
    if (!SetOwner(fd, slot)) return;
    if (!set_.Watch(fd, KeyOf(slot, generation))) {
        SetOwner(fd, kNoOwner);
        return;
    }
    s.fd = fd;
    s.generation = generation;
    s.parked = false;
}

bool DaemonWatch::WatchHandshake(int fd) {
    if (fd < 0 || OwnerOf(fd) != kNoOwner || !SetOwner(fd, kHandshakeOwner)) return false;
    if (set_.Watch(fd, KeyOf(kHandshakeOwner, static_cast<uint32_t>(fd)))) return true;
    SetOwner(fd, kNoOwner);
    return false;
}

void DaemonWatch::ForgetHandshake(int fd) {
    if (OwnerOf(fd) != kHandshakeOwner) return;
    set_.Unwatch(fd);
    SetOwner(fd, kNoOwner);
}

void DaemonWatch::Forget(int fd) {
    const uint32_t slot = OwnerOf(fd);
    if (slot == kNoOwner || slot == kHandshakeOwner) return;
    set_.Unwatch(fd);
    SetOwner(fd, kNoOwner);
    slots_[slot].fd = -1;
    slots_[slot].parked = false;
}

void DaemonWatch::SetParked(uint32_t slot, bool parked) {
    Slot& s = slots_[slot];
    if (s.fd == -1 || s.parked == parked) return;
    if (!set_.Arm(s.fd, KeyOf(slot, s.generation), !parked)) return;
    s.parked = parked;
    if (!parked) unparked_ = true;
}

void DaemonWatch::Park(uint32_t node) {
    if (slots_ != nullptr && node >= 1 && kFirstNodeSlot + node - 1 < slotCount_)
        SetParked(kFirstNodeSlot + node - 1, true);
}

bool DaemonWatch::Sync(bool (*held)(uint32_t id), bool (*otherReader)(uint32_t id)) {
    if (slots_ == nullptr) return false;
    CNodePool& pool = NodePool();
    SyncSlot(kListenSlot, pool.listenSock.load(), 0);
    SyncSlot(kLoopbackSlot, pool.localOutSock.load(std::memory_order_relaxed), 0);
    const uint32_t nodes = slotCount_ - kFirstNodeSlot;
    bool parked = false;
    unparked_ = false;
    for (uint32_t id = 1; id <= nodes && id <= pool.maxNodeNum; ++id) {
        const NodeInfo& n = pool.nodes[id - 1];
        const uint32_t slot = kFirstNodeSlot + id - 1;
        int fd = -1;
        uint32_t generation = 0;
        if (n.used.load(std::memory_order_acquire) != 0 && n.recvEnable.load() != 0) {
            fd = n.sock.load(std::memory_order_relaxed);
            generation = n.generation.load();
        }
        SyncSlot(slot, fd, fd == -1 ? 0 : generation);
        if (slots_[slot].fd == -1) continue;
        SetParked(slot, held(id) || otherReader(id));
        parked = parked || slots_[slot].parked;
    }
    return parked;
}

DaemonWatch::ReadySocket DaemonWatch::Ready(int i) const {
    const uint64_t key = set_.ReadyKey(i);
    const auto slot = static_cast<uint32_t>(key);
    const auto generation = static_cast<uint32_t>(key >> 32);
    if (slot == kHandshakeOwner) return ReadySocket{Kind::kHandshake, static_cast<int>(generation), 0, 0};
    const int fd = slot < slotCount_ ? slots_[slot].fd : -1;
    if (slot == kListenSlot) return ReadySocket{Kind::kListen, fd, 0, 0};
    if (slot == kLoopbackSlot) return ReadySocket{Kind::kLoopback, fd, 0, 0};
    return ReadySocket{Kind::kNode, fd, slot - kFirstNodeSlot + 1, generation};
}

}  // namespace lyr
