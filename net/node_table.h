// node_table.h: the node table, one record per possible node id.
//
// Touched by every task: the post daemon registers accepted connections and
// reads the records without the lock to build its socket set; the dispatch
// task looks sockets up; the node manager walks the records every second;
// applications connect, disconnect and register for notifications. Records
// change only under tableLock, and tableLock is never held while a message
// is posted or a socket is written.
//
// Socket closes: a task that deletes a node sets its `sock` to -1 under the
// lock and shuts the socket down, which wakes every reader and writer on it;
// the descriptor itself is retired to a list that only the post daemon
// closes, once the socket has left its poll set and the dispatch task is not
// writing to it. So no task ever uses a descriptor number that has been
// reused for another connection.
//
// The fields that tasks read without the lock (`used`, `recvEnable`,
// `sock`, `generation`, `listenSock`, the message and disconnection counters)
// are written with the os/atomic_field.h helpers, and read with them
// wherever the lock is not held; the counters with the relaxed order.
#ifndef LYR_NET_NODE_TABLE_H
#define LYR_NET_NODE_TABLE_H

#include <atomic>
#include <cstdint>

#include "lyr.h"
#include "net/frame_assembler.h"
#include "os/atomic_field.h"
#include "os/sync.h"

namespace lyr {

constexpr uint32_t kMaxNodeNum = 10240;
constexpr int kDiscSlots = 32;
constexpr uint16_t kFreeDiscInst = 0xFFFB;

struct NodeInfo {
    uint32_t used;
    uint32_t recvEnable;
    uint32_t ipAddr;  // network order; kept after deletion
    int32_t sock;
    uint16_t discApp[kDiscSlots];
    uint16_t discInst[kDiscSlots];
    uint8_t discCBNum;
    uint32_t msgRecv;
    uint32_t msgSend;
    uint16_t discTime;  // heartbeat interval in ticks; 0 = no check
    uint16_t hbTick;
    uint32_t checkEnable;
    uint32_t hbAlive;
    uint8_t discHBs;
    uint8_t hbMiss;
    // The message being received. Post daemon only.
    FrameAssembler rx;
    // Changes with every Regist of the record, so that work queued for one
    // peer never reaches the next peer of the same id.
    uint32_t generation;
    // The registration rx was last fed for (post daemon only).
    uint32_t rxGeneration;
    // Set under the lock by the NodeDelete that took the node; the node still
    // exists, but nobody else may delete it or register with it.
    uint32_t deleting;
    // Back-pressure instead of the drop rule for this node's inbound
    // records (LyrNodeLosslessSet); read by the post daemon.
    uint32_t lossless;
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
    // 1 with the id stored, 0 when the table is full or missing.
    int Regist(uint32_t ip, int sock, uint32_t* outId, uint16_t interval, uint8_t count);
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

    // The dispatch task pins the socket it writes to, so that the post
    // daemon does not close it meanwhile. Pin returns the socket of the
    // registration `generation`, or -1 when that node is gone. Slot kDirectPin
    // is that of a poster writing its own record (one at a time: -1 while
    // another holds it).
    static constexpr int kDirectPin = 1;
    int PinSendSock(uint32_t id, uint32_t generation, int slot = 0);
    void UnpinSendSock(int slot = 0);
    // Post daemon: closes the retired descriptors that nobody uses any more.
    void CloseRetired();
    // Post daemon at quit: closes every node socket and retired descriptor;
    // a descriptor pinned meanwhile is closed by UnpinSendSock.
    void CloseAllSockets();
    // Post daemon at start: it closes retired descriptors again.
    void CloserStarted();

    bool ValidId(uint32_t id) const { return id >= 1 && id <= maxNodeNum; }
    // The peer address last registered under the id, 0 for an invalid id.
    uint32_t LastIp(uint32_t id);

    NodeInfo* nodes = nullptr;
    CApp* nodeManApp = nullptr;
    int listenSock = -1;
    int localINSock GUARDED_BY(notifyLock) = -1;
    // Set by the start-up and the post daemon, read by LyrNodeShow from any task.
    std::atomic<int> localOutSock{-1};
    Mutex tableLock;
    uint16_t listenPort = 0;
    uint16_t discTimes = 0;
    uint16_t discByConnEcho = 0;
    uint16_t discByApp = 0;
    uint16_t discByRecvFail = 0;
    uint16_t discBySendFail = 0;
    uint32_t sendTrace = 0;
    uint32_t rcvTrace = 0;
    // The lossless switch given to nodes registered from now on.
    uint32_t losslessDefault = 0;

    uint32_t maxNodeNum = 0;
    uint32_t regCursor GUARDED_BY(tableLock) = 0;

    // Serialises writers of localINSock and its close.
    Mutex notifyLock;

private:
    void RetireLocked(int fd) REQUIRES(tableLock);
    void FreeStateLocked(NodeInfo& n) REQUIRES(tableLock);
    // A free record with its counters cleared, as at start-up.
    void ClearRecordLocked(NodeInfo& n) REQUIRES(tableLock);

    uint32_t nextGeneration_ GUARDED_BY(tableLock) = 0;
    int* retired_ GUARDED_BY(tableLock) = nullptr;  // descriptors waiting for the post daemon's close
    uint32_t retiredCount_ GUARDED_BY(tableLock) = 0;
    uint32_t retiredCap_ GUARDED_BY(tableLock) = 0;
    int sendingFd_[2] GUARDED_BY(tableLock) = {-1, -1};  // pinned by the dispatch task, by a poster
    bool closerGone_ GUARDED_BY(tableLock) = false;      // the post daemon has ended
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
