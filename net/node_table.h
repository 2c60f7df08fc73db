// node_table.h: the node table, one record per possible node id.
//
// Who touches a node, and under what:
//
//   reads the socket   the post daemon (every node, one epoll wait,
//                      net/daemon_watch.h); a LyrSend caller reads the node
//                      its reply comes from while it waits (ReadForReply).
//                      One reader at a time: both read under NodeRxLock(),
//                      which guards `rx` and `rxGeneration`.
//   writes the socket  the node outbox's one sender at a time, named under
//                      the outbox's lock (net/node_outbox.h): the dispatch
//                      task, a poster sending the long run it made, or a
//                      poster sending its synchronous record into an
//                      empty outbox (net/node_send.cpp).
//   the record         fields that only change under NodeTableLock() say
//                      GUARDED_BY, and `make check-tsa` checks each use;
//                      fields read without the lock (`used`, `recvEnable`,
//                      `sock`, `generation`, `ipAddr`, `checkEnable`,
//                      `lossless`, the counters) are std::atomic, written
//                      under the lock (the counters by their one task).
//
// NodeTableLock() is never held while a message is posted or a socket is
// written; when both are taken, NodeRxLock() comes first.
//
// Socket closes: a task that deletes a node sets its `sock` to -1 under the
// lock and shuts the socket down, which wakes every reader and writer on it;
// the descriptor itself is retired to a list that only the post daemon
// closes, once the socket has left its wait and no writer holds it pinned.
// So no task ever uses a descriptor number that has been reused for another
// connection. A secure node's link (net/node_link.h) is retired with its
// descriptor and destroyed by the same close, after the daemon has taken
// the descriptor out of its wait and before it closes it.
#ifndef LYR_NET_NODE_TABLE_H
#define LYR_NET_NODE_TABLE_H

#include <atomic>
#include <cstdint>
#include <string>

#include "lyr.h"
#include "net/frame_assembler.h"
#include "os/atomic_field.h"
#include "os/sync.h"

namespace lyr {

constexpr uint32_t kMaxNodeNum = 10240;
constexpr int kDiscSlots = 32;
constexpr uint16_t kFreeDiscInst = 0xFFFB;

class CNodePool;
struct NodeLink;

// The node table's lock (CNodePool::tableLock), under the one name the
// thread-safety analysis checks: every record field it guards says so.
Mutex& NodeTableLock();
// Held by whoever reads a node's socket and feeds its frame assembler
// (post_daemon.cpp): one reader at a time sees a node's stream.
Mutex& NodeRxLock();

struct NodeInfo {
    // Written under NodeTableLock(); read without it by the post daemon,
    // the dispatch task, posters and the queries.
    std::atomic<uint32_t> used;
    std::atomic<uint32_t> recvEnable;
    std::atomic<uint32_t> ipAddr;  // network order; kept after deletion
    std::atomic<int32_t> sock;
    // The disconnect registrations and the heartbeat state: under the lock.
    uint16_t discApp[kDiscSlots] GUARDED_BY(NodeTableLock());
    uint16_t discInst[kDiscSlots] GUARDED_BY(NodeTableLock());
    uint8_t discCBNum GUARDED_BY(NodeTableLock());
    // Counted by the post daemon (msgRecv) and the posters (msgSend),
    // relaxed; cleared by Regist.
    std::atomic<uint32_t> msgRecv;
    std::atomic<uint32_t> msgSend;
    uint16_t discTime GUARDED_BY(NodeTableLock());  // heartbeat interval in ticks; 0 = no check
    uint16_t hbTick GUARDED_BY(NodeTableLock());
    // Written under the lock; IsCheckEnable reads it without.
    std::atomic<uint32_t> checkEnable;
    uint32_t hbAlive GUARDED_BY(NodeTableLock());
    uint8_t discHBs GUARDED_BY(NodeTableLock());
    uint8_t hbMiss GUARDED_BY(NodeTableLock());
    // The message being received, and the registration it was last fed for:
    // whoever reads the node's socket, under NodeRxLock() (the post daemon,
    // or a LyrSend caller reading its reply).
    FrameAssembler rx GUARDED_BY(NodeRxLock());
    uint32_t rxGeneration GUARDED_BY(NodeRxLock());
    // Changes with every Regist of the record (written under the lock,
    // read without), so that work queued for one peer never reaches the
    // next peer of the same id.
    std::atomic<uint32_t> generation;
    // Set under the lock by the NodeDelete that took the node; the node still
    // exists, but nobody else may delete it or register with it.
    uint32_t deleting GUARDED_BY(NodeTableLock());
    // Back-pressure instead of the drop rule for this node's inbound
    // records (LyrNodeLosslessSet); read by the post daemon.
    std::atomic<uint32_t> lossless;
    // The secure link over `sock` (net/node_link.h), null in plain mode;
    // retired with the socket. Readers and writers find it by LinkOf.
    NodeLink* link GUARDED_BY(NodeTableLock());
};

class CNodePool {
public:
    // Sizes the table once per process: 1, or 0 for a count or queue length
    // of 0 or above 10240 or when the records cannot be allocated. A later
    // call with valid sizes returns 1 and changes nothing.
    int Create(uint32_t count, uint32_t queueLen);
    // Frees the records and retired descriptors' list (a table that is not
    // used any more: library unload, tests). Safe twice.
    void ReleaseRecords();
    // Puts every record into the free state and clears the listen port and
    // trace switches (start of Start). 1, or 0 before Create.
    int ResetRecords();

    // Takes the next free id round-robin after the last one handed out.
    // 1 with the id stored, 0 when the table is full or missing. The record
    // takes `link` (a secure node's session) on success; on failure it
    // stays the caller's.
    int Regist(uint32_t ip, int sock, uint32_t* outId, uint16_t interval, uint8_t count, NodeLink* link = nullptr);
    // Deletes the node: tells its registered instances, retires its socket,
    // counts and prints the reason, frees the record and wakes the post
    // daemon. 1, or 0 when there was no such node or another task is
    // deleting it already. A non-zero `generation` deletes only that registration.
    int NodeDelete(uint32_t id, uint32_t reason, uint32_t generation = 0);

    // The record of an existing node, or null. No lock.
    NodeInfo* GetNode(uint32_t id);
    // 1 with the socket (and the registration generation) of an existing node,
    // read under the lock; 0 for an invalid id, a null pointer or no node.
    int GetSock(uint32_t id, int* outSock, uint32_t* outGeneration = nullptr);

    int SetHBParam(uint32_t id, uint16_t interval, uint8_t count);
    uint32_t IsCheckEnable(uint32_t id);
    void EnableCheck(uint32_t id);
    void DisableCheck(uint32_t id);
    // Marks an answer to a heartbeat (node manager).
    void MarkAlive(uint32_t id);
    // One heartbeat pass over every node (node manager's tick).
    void ConnCheck();
    // Prints the node listing.
    void Show();

    // Disconnect registrations (codes 0, 1, 7, 8).
    int DiscRegister(uint32_t id, uint16_t app, uint16_t inst, bool append);

    // A writer pins the socket it writes to, so that the post daemon does
    // not close it meanwhile. Pin returns the socket of the registration
    // `generation`, or -1 when that node is gone. Slot 0 is the dispatch
    // task's; posters writing their own frames take a free one of the
    // others (PinSendSockAnySlot: -1 also when none is free).
    static constexpr int kPinSlots = 16;
    int PinSendSock(uint32_t id, uint32_t generation, int slot = 0);
    int PinSendSockAnySlot(uint32_t id, uint32_t generation, int* slot);
    void UnpinSendSock(int slot = 0);
    // Post daemon: closes the retired descriptors that nobody uses any more,
    // calling `beforeClose(ctx, fd)` for each while it is still open (so the
    // daemon can take it out of its wait before its number may be reused).
    using BeforeClose = void (*)(void* ctx, int fd);
    void CloseRetired(BeforeClose beforeClose = nullptr, void* ctx = nullptr);
    // Whether descriptors wait to be closed: the daemon looks without a
    // lock before it takes the locks CloseRetired needs.
    bool HasRetired() const { return retiredWaiting_.load(std::memory_order_acquire) != 0; }
    // Post daemon at quit: closes every node socket and retired descriptor;
    // a descriptor pinned meanwhile is closed by UnpinSendSock.
    void CloseAllSockets();
    // Post daemon at start: it closes retired descriptors again.
    void CloserStarted();

    // The secure link of node `id` whose socket is `fd`, or of the retired
    // descriptor `fd`; null for a plain node. It lives while the caller
    // holds `fd` pinned (writers) or NodeRxLock() (readers).
    NodeLink* LinkOf(uint32_t id, int fd);
    // Who the peer of node `id` proved to be; empty for a plain node.
    std::string PeerNameOf(uint32_t id);

    bool ValidId(uint32_t id) const { return id >= 1 && id <= maxNodeNum; }
    // The peer address last registered under the id, 0 for an invalid id.
    uint32_t LastIp(uint32_t id);

    NodeInfo* nodes = nullptr;
    CApp* nodeManApp = nullptr;
    std::atomic<int> listenSock{-1};
    int localINSock GUARDED_BY(notifyLock) = -1;
    // Set by the start-up and the post daemon, read by LyrNodeShow from any task.
    std::atomic<int> localOutSock{-1};
    // Locked as NodeTableLock() wherever a guarded field is touched.
    Mutex tableLock;
    uint16_t listenPort = 0;
    // Counted by NodeDelete, read by the listing and the statistics.
    std::atomic<uint16_t> discTimes{0};
    std::atomic<uint16_t> discByConnEcho{0};
    std::atomic<uint16_t> discByApp{0};
    std::atomic<uint16_t> discByRecvFail{0};
    std::atomic<uint16_t> discBySendFail{0};
    // Of discByRecvFail: nodes whose peer closed its end (an orderly end,
    // not an error of the connection).
    std::atomic<uint16_t> discByPeerClose{0};
    std::atomic<uint32_t> sendTrace{0};
    std::atomic<uint32_t> rcvTrace{0};
    // The lossless switch given to nodes registered from now on.
    std::atomic<uint32_t> losslessDefault{0};

    // Set once by the first Create, read by every task.
    std::atomic<uint32_t> maxNodeNum{0};
    uint32_t regCursor GUARDED_BY(NodeTableLock()) = 0;

    // Serialises writers of localINSock and its close.
    Mutex notifyLock;

private:
    void RetireLocked(int fd, NodeLink* link) REQUIRES(NodeTableLock());
    void FreeStateLocked(NodeInfo& n) REQUIRES(NodeTableLock());
    // A free record with its counters cleared, as at start-up.
    void ClearRecordLocked(NodeInfo& n) REQUIRES(NodeTableLock());

    uint32_t nextGeneration_ GUARDED_BY(NodeTableLock()) = 0;
    int* retired_ GUARDED_BY(NodeTableLock()) = nullptr;  // descriptors waiting for the post daemon's close
    NodeLink** retiredLinks_ GUARDED_BY(NodeTableLock()) = nullptr;  // their links (null: plain)
    uint32_t retiredCount_ GUARDED_BY(NodeTableLock()) = 0;
    uint32_t retiredCap_ GUARDED_BY(NodeTableLock()) = 0;
    // Pinned by the dispatch task (0) and by posters (the others).
    int sendingFd_[kPinSlots] GUARDED_BY(NodeTableLock()) = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                              -1, -1, -1, -1, -1, -1, -1, -1};
    bool PinnedLocked(int fd, int except) const REQUIRES(NodeTableLock());
    bool closerGone_ GUARDED_BY(NodeTableLock()) = false;      // the post daemon has ended
    std::atomic<uint32_t> retiredWaiting_{0};  // retiredCount_, for HasRetired
};

CNodePool& NodePool();

// "%u.%u.%u.%u" of an address in network order.
struct DottedIp {
    explicit DottedIp(uint32_t netAddr);
    char text[16];
};

// The post daemon's and dispatch task's timing high-water marks: each is
// raised by its own task and read for the listing by any task.
std::atomic<uint32_t>& MaxRecvInterval();
std::atomic<uint32_t>& MaxSendInterval();

}  // namespace lyr

#endif  // LYR_NET_NODE_TABLE_H
