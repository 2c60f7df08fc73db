/*
 * Carries accepted sockets from Admit to a registered node or to a closed socket. Open makes a
 * gate, which counts and times the handshakes, and a table with one place for each slot of the
 * gate; a place whose fd is -1 is free. Admit fills a place and Run steps its session, called
 * again from Step when the socket is ready and from Service when the session waits to write. A
 * place is given up through Register on success or Drop on failure, and both take the socket out
 * of the gate and the watch before freeing the place.
 */
#include "net/node_handshakes.h"

#include <new>

#include "lyr.h"
#include "net/node_table.h"
#include "os/tcp.h"

namespace lyr {

uint64_t NodeHandshakes::NowMs() {
    const uint32_t tick = LyrTickGet();
    // The unsigned 32-bit difference stays right when the tick wraps: from 0xFFFFFFF0 to 0x10 it
    // adds 32.
    nowMs_ += static_cast<uint32_t>(tick - lastTick_);
    lastTick_ = tick;
    return nowMs_;
}

bool NodeHandshakes::Open() {
    lastTick_ = LyrTickGet();
    nowMs_ = 1;
    // The bounds are read only here, so a later NodeTlsSetHandshakeBounds takes effect at the next
    // Open.
    const HandshakeBounds bounds = NodeTlsHandshakeBounds();
    gate_.reset(new (std::nothrow) HandshakeGate(bounds.maxInProgress, bounds.deadlineMs));
    if (gate_ == nullptr || gate_->Capacity() == 0) {
        gate_.reset();
        return false;
    }
    // Sized from the gate's own capacity rather than the bound asked for, so that table and gate
    // hold the same number.
    capacity_ = gate_->Capacity();
    entries_.reset(new (std::nothrow) Entry[capacity_]);
    if (entries_ == nullptr) {
        // Without a gate, Active() is false and Admit refuses every socket; capacity 0 keeps the
        // loops off the null array.
        gate_.reset();
        capacity_ = 0;
        return false;
    }
    return true;
}

void NodeHandshakes::CloseAll(DaemonWatch& watch) {
    for (uint32_t i = 0; i < capacity_; ++i) {
        Entry& e = entries_[i];
        if (e.fd == -1) continue;
        gate_->Leave(e.fd);
        // The watch forgets the number before SockClose, since the system may give a closed number
        // to the next socket.
        watch.ForgetHandshake(e.fd);
        e.link.reset();
        SockClose(e.fd);
        e.fd = -1;
    }
}

// Find(-1) gives the first free place, or null when the table is full; callers looking for a real
// socket must not pass -1.
NodeHandshakes::Entry* NodeHandshakes::Find(int fd) {
    for (uint32_t i = 0; i < capacity_; ++i)
        if (entries_[i].fd == fd) return &entries_[i];
    return nullptr;
}

void NodeHandshakes::Admit(int fd, uint32_t peer, DaemonWatch& watch) {
    // The place is found before the gate is entered, so a full table refuses the socket with
    // nothing to undo in the gate.
    Entry* e = gate_ != nullptr ? Find(-1) : nullptr;
    if (e == nullptr || gate_->Enter(fd, NowMs()) != HandshakeGate::Admission::kAdmitted) {
        LyrLog(1, "Lyr: client %s refused: %u TLS handshakes in progress already\n", DottedIp(peer).text,
               static_cast<unsigned>(capacity_));
        SockClose(fd);
        return;
    }
    std::string text;
    e->link = NodeLinkOpen(fd, TlsRole::kServer, &text);
    if (e->link == nullptr || !watch.WatchHandshake(fd)) {
        LyrLog(1, "Lyr: client %s refused: TLS %s\n", DottedIp(peer).text,
               text.empty() ? "session: cannot watch the socket" : text.c_str());
        // Drop cannot serve here: e->fd is not set yet, so the gate is left by the local fd and
        // the place simply stays free.
        gate_->Leave(fd);
        e->link.reset();
        SockClose(fd);
        return;
    }
    // Claims the place: from here Find sees the socket, and Run may end in Register or Drop, which
    // both work from e.fd.
    e->fd = fd;
    e->peer = peer;
    e->wantsWrite = false;
    // The client's first flight may be there already.
    Run(*e, watch);
}

void NodeHandshakes::Step(int fd, DaemonWatch& watch) {
    if (Entry* e = Find(fd); e != nullptr && fd != -1) Run(*e, watch);
}

// After kDone or kFailed the place is free again and e.link is empty, so callers must not use the
// entry's session afterwards.
void NodeHandshakes::Run(Entry& e, DaemonWatch& watch) {
    switch (e.link->session->Handshake()) {
    case TlsStep::kWantRead:
        e.wantsWrite = false;
        return;
    case TlsStep::kWantWrite:
        e.wantsWrite = true;
        return;
    case TlsStep::kDone:
        Register(e, watch);
        return;
    case TlsStep::kFailed:
        break;
    }
    std::string why = e.link->session->FailureText();
    Drop(e, watch, why.c_str());
}

// The reason is logged first, while the link is alive; fd is cleared last because the steps before
// it need the number.
void NodeHandshakes::Drop(Entry& e, DaemonWatch& watch, const char* why) {
    LyrLog(1, "Lyr: client %s refused: TLS %s\n", DottedIp(e.peer).text, why);
    gate_->Leave(e.fd);
    watch.ForgetHandshake(e.fd);
    e.link.reset();
    SockClose(e.fd);
    e.fd = -1;
}

void NodeHandshakes::Register(Entry& e, DaemonWatch& watch) {
    CNodePool& pool = NodePool();
    gate_->Leave(e.fd);
    watch.ForgetHandshake(e.fd);
    // Socket and link move to locals and the place is freed before the pool is called, so neither
    // outcome below has to touch the table.
    const int fd = e.fd;
    e.fd = -1;
    NodeLinkPtr link = std::move(e.link);
    link->peerName = link->session->PeerName();
    // OpenSSL may have read the peer's first records with its last flight.
    NodeLinkAskRead(*link);
    uint32_t id = 0;
    // The pool gets a bare pointer while `link` still owns the object. Only success releases it;
    // on failure the reset destroys it, which also takes back the read asked for above, and then
    // the socket is closed.
    if (pool.Regist(e.peer, fd, &id, 10, 3, link.get())) {
        NodeLink* held = link.release();
        LyrLog(1, "Lyr: client %s accepted on port %d, the nodeid = %d\n", DottedIp(e.peer).text, pool.listenPort,
               static_cast<int>(id));
        LyrLog(1, "Lyr: node %d proved to be %s\n", static_cast<int>(id), held->peerName.c_str());
    } else {
        LyrLog(1, "Lyr: client %s accepted but regist to node pool failed, will be closed.\n", DottedIp(e.peer).text);
        link.reset();
        SockClose(fd);
    }
}

void NodeHandshakes::Service(DaemonWatch& watch) {
    if (!Active()) return;
    for (uint32_t i = 0; i < capacity_; ++i) {
        Entry& e = entries_[i];
        // A zero timeout makes this a mere test of writability, so one slow peer cannot hold up
        // the others.
        if (e.fd != -1 && e.wantsWrite && WaitWritable(&e.fd, 1, 0) > 0) Run(e, watch);
    }
    int expired[16];
    for (;;) {
        // Expired sockets come in batches of 16, and a short batch ends the loop: 20 expired give
        // 16, then 4; exactly 16 give 16, then 0.
        size_t n = gate_->TakeExpired(NowMs(), expired, 16);
        for (size_t k = 0; k < n; ++k) {
            Entry* e = Find(expired[k]);
            if (e == nullptr) continue;
            // Already out of the gate: Drop's Leave finds nothing.
            char why[64];
            std::snprintf(why, sizeof why, "handshake not done within %u ms",
                          static_cast<unsigned>(gate_->DeadlineMs()));
            Drop(*e, watch, why);
        }
        if (n < 16) break;
    }
}

int NodeHandshakes::WaitMs() {
    if (!Active()) return -1;
    // Service tests writability itself, so a handshake waiting to write needs the daemon back
    // soon: the wait is cut to 1 ms.
    for (uint32_t i = 0; i < capacity_; ++i)
        if (entries_[i].fd != -1 && entries_[i].wantsWrite) return 1;
    int64_t ms = gate_->MsToNextDeadline(NowMs());
    // A negative answer becomes -1, no limit; others are capped at one second: 3200 gives 1000,
    // 250 gives 250.
    return ms < 0 ? -1 : static_cast<int>(ms > 1000 ? 1000 : ms);
}

}  // namespace lyr
