// node_handshakes.h: accepted connections whose TLS handshake is under way.
//
// Post daemon only (one task owns it; no lock). In secure mode an accepted
// socket is admitted to the HandshakeGate and watched here; each readiness
// runs one handshake step. Only a finished handshake registers the socket
// as a node (with the session as its link); a refused handshake, a full
// gate or a deadline passed closes it, so a connection that does not prove
// who it is never takes a node slot.
#ifndef LYR_NET_NODE_HANDSHAKES_H
#define LYR_NET_NODE_HANDSHAKES_H

#include <cstdint>
#include <memory>

#include "net/daemon_watch.h"
#include "net/node_link.h"
#include "net/tls_handshake_gate.h"

namespace lyr {

class NodeHandshakes {
public:
    // With the process's bounds; false when its places cannot be made.
    bool Open();
    // Closes every connection still in its handshake (quit).
    void CloseAll(DaemonWatch& watch);
    bool Active() const { return gate_ != nullptr && gate_->InProgress() > 0; }

    // Takes the accepted socket `fd` from `peer` (network order): admits
    // it and runs its first step, or closes it (gate full, no session).
    void Admit(int fd, uint32_t peer, DaemonWatch& watch);
    // The socket `fd` is ready: one step of its handshake.
    void Step(int fd, DaemonWatch& watch);
    // Steps the handshakes that wait to write, and closes those past their
    // deadline.
    void Service(DaemonWatch& watch);
    // How long the daemon may wait: -1 without limit.
    int WaitMs();

private:
    struct Entry {
        int fd = -1;
        uint32_t peer = 0;
        bool wantsWrite = false;
        NodeLinkPtr link;
    };
    Entry* Find(int fd);
    void Run(Entry& e, DaemonWatch& watch);
    void Drop(Entry& e, DaemonWatch& watch, const char* why);
    void Register(Entry& e, DaemonWatch& watch);

    // The gate's clock: the 32-bit tick carried on in 64 bits by this task.
    uint64_t NowMs();

    std::unique_ptr<HandshakeGate> gate_;
    uint64_t nowMs_ = 0;
    uint32_t lastTick_ = 0;
    std::unique_ptr<Entry[]> entries_;  // gate capacity places; fd -1 when free
    uint32_t capacity_ = 0;
};

}  // namespace lyr

#endif  // LYR_NET_NODE_HANDSHAKES_H
