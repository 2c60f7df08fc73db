// daemon_watch.h: the sockets the post daemon waits on, kept in line with
// the node table.
//
// Post daemon only (one task owns it, so it takes no lock). Its wait covers
// the listen socket, the loop-back receiver and every node up to
// maxNodeNum that the daemon reads: no limit of its own. Before each wait,
// Sync compares each slot with the table and changes only what changed, so
// a pass costs one walk over the records and no call for the sockets that
// stay. A descriptor number may be closed and reused by another node
// between two passes; the owner of each watched number is kept, so that
// the stale slot lets go of it without touching the new owner's watch.
// Node sockets are closed by the daemon itself (retired sockets, after
// Forget), so Sync only ever takes an open socket out of the wait.
#ifndef LYR_NET_DAEMON_WATCH_H
#define LYR_NET_DAEMON_WATCH_H

#include <cstdint>

#include "os/event_set.h"

namespace lyr {

class DaemonWatch {
public:
    // What a ready socket is.
    enum class Kind { kListen, kLoopback, kNode, kHandshake };
    struct ReadySocket {
        Kind kind;
        int fd;
        uint32_t node;        // kNode: the node id
        uint32_t generation;  // kNode: the registration the socket was watched for
    };

    ~DaemonWatch();
    // For `maxNodes` node ids: false when the set cannot be made.
    bool Open(uint32_t maxNodes);
    void Close();
    // Brings the watch in line with the table: the listen socket, the
    // loop-back receiver and every existing, receiving node. A node for
    // which `held(id)` or `otherReader(id)` holds is parked (kept in the
    // set, not reported: cheaper than taking it out and back); it is
    // reported again once neither holds. True while some node is parked.
    bool Sync(bool (*held)(uint32_t id), bool (*otherReader)(uint32_t id));
    // Takes `fd` out of the wait before the daemon closes it (a retired
    // node socket), so that no later pass touches the number once another
    // socket may have it.
    void Forget(int fd);
    // Watches an accepted socket whose TLS handshake is under way (it is
    // reported as kHandshake), until ForgetHandshake; false when the kernel
    // refuses. Such a socket is no node's: Sync does not touch it.
    bool WatchHandshake(int fd);
    void ForgetHandshake(int fd);
    // Parks the node's socket until a Sync finds it free again (its reader
    // is another task for now).
    void Park(uint32_t node);
    // The last Sync gave a parked node back: its other reader has just
    // stopped reading it.
    bool Unparked() const { return unparked_; }
    // As EventSet::Wait; then Ready(i) for i below the result.
    int Wait(int timeoutMs, uint32_t spinUs) { return set_.Wait(timeoutMs, spinUs); }
    ReadySocket Ready(int i) const;
    // Sockets one wait covers at most.
    uint32_t Capacity() const { return slotCount_; }

private:
    struct Slot {
        int fd = -1;
        uint32_t generation = 0;
        bool parked = false;
    };
    static constexpr uint32_t kListenSlot = 0;
    static constexpr uint32_t kLoopbackSlot = 1;
    static constexpr uint32_t kFirstNodeSlot = 2;  // slot of node id 1
    static constexpr uint32_t kNoOwner = UINT32_MAX;
    static constexpr uint32_t kHandshakeOwner = UINT32_MAX - 1;  // the key's upper half is the descriptor

    void SyncSlot(uint32_t slot, int fd, uint32_t generation);
    void SetParked(uint32_t slot, bool parked);
    uint32_t OwnerOf(int fd) const;
    bool SetOwner(int fd, uint32_t slot);

    EventSet set_;
    Slot* slots_ = nullptr;
    uint32_t slotCount_ = 0;
    uint32_t* owner_ = nullptr;  // by descriptor number: the slot watching it
    uint32_t ownerCap_ = 0;
    bool unparked_ = false;
};

}  // namespace lyr

#endif  // LYR_NET_DAEMON_WATCH_H
