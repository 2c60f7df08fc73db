/*
 * Keeps the table of TCP nodes and carries each node from registration to the closing of its
 * socket. Regist fills a free record and stamps it with a generation; writers pin the socket by
 * that generation, ConnCheck finds silent peers, and NodeDelete informs the registered instances,
 * retires the socket and frees the record. A retired socket is shut down at once but closed later,
 * by CloseRetired or by the last writer to unpin it, so its number cannot be reused under a
 * writer. One table lock guards records, pins and the retired list, and methods ending in Locked
 * expect it to be held. Create has to succeed before a node can be registered, and CloseAllSockets
 * belongs before ReleaseRecords, which frees only memory.
 */
#include "net/node_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "net/dispatch_pool.h"
#include "net/node_link.h"
#include "net/node_counters.h"
#include "os/os_internal.h"
#include "os/tcp.h"

namespace lyr {

namespace {

// Constant-initialized, so the pool and its lock are usable even from constructors of other static
// objects.
constinit CNodePool g_nodePool;
constinit std::atomic<uint32_t> g_maxRecvInterval{0};
constinit std::atomic<uint32_t> g_maxSendInterval{0};

// Both the receiver and the sender of the heartbeat that ConnCheck posts.
constexpr uint32_t kNodeManInstId = 0x007A0001;

}  // namespace

CNodePool& NodePool() { return g_nodePool; }
Mutex& NodeTableLock() { return g_nodePool.tableLock; }
std::atomic<uint32_t>& MaxRecvInterval() { return g_maxRecvInterval; }
std::atomic<uint32_t>& MaxSendInterval() { return g_maxSendInterval; }

DottedIp::DottedIp(uint32_t netAddr) {
    const auto* b = reinterpret_cast<const uint8_t*>(&netAddr);
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// Forgets the socket and the link without closing either, so a caller that still owns them must
// retire them first. The address, the message counts and the generation stay, which is why LastIp
// can answer for a deleted node.
void CNodePool::FreeStateLocked(NodeInfo& n) {
    n.used.store(0);
    n.recvEnable.store(0);
    n.sock.store(-1);
    n.link = nullptr;
    for (int i = 0; i < kDiscSlots; ++i) {
        n.discApp[i] = 0;
        n.discInst[i] = kFreeDiscInst;
    }
    n.discCBNum = 0;
    n.hbTick = 0;
    n.hbMiss = 0;
    n.hbAlive = 0;
    n.deleting = 0;
}

// Makes the table once. A later call with valid arguments returns 1 and keeps the first size and
// queue length: after 64, asking for 128 still leaves 64 records. Returns 0, with nothing kept, on
// a bad count or when memory runs out.
int CNodePool::Create(uint32_t count, uint32_t queueLen) {
    if (count == 0 || count > kMaxNodeNum || queueLen == 0 || queueLen > kMaxNodeNum) return 0;
    MutexLock hold(NodeTableLock());
    if (nodes != nullptr) return 1;
    auto* records = new (std::nothrow) NodeInfo[count]();
    // Every live node socket may wait retired once, plus a margin for
    // sockets the dispatch task keeps pinned.
    uint32_t cap = 2 * count + 16;
    // Two parallel arrays: entry i of one is the descriptor, entry i of the other its link. For 64
    // nodes each has 144 entries.
    auto* retired = static_cast<int*>(std::calloc(cap, sizeof(int)));
    auto* retiredLinks = static_cast<NodeLink**>(std::calloc(cap, sizeof(NodeLink*)));
    // Any of the three may have failed; releasing a null pointer does nothing, so one path covers
    // every combination.
    if (records == nullptr || retired == nullptr || retiredLinks == nullptr) {
        delete[] records;
        std::free(retired);
        std::free(retiredLinks);
        return 0;
    }
    maxNodeNum = count;
    DispatchPool().maxMsgWaiting = queueLen;
    retired_ = retired;
    retiredLinks_ = retiredLinks;
    retiredCap_ = cap;
    nodes = records;
    for (uint32_t i = 0; i < count; ++i) {
        NodeInfo& n = nodes[i];
        // A free record needs -1 as its socket, since 0 is a real descriptor number, and the free
        // mark in its registration slots.
        ClearRecordLocked(n);
    }
    return 1;
}

// Goes further than FreeStateLocked: it also wipes the address and the counts, for a table that
// starts afresh rather than for one node that went away.
void CNodePool::ClearRecordLocked(NodeInfo& n) {
    FreeStateLocked(n);
    n.ipAddr = 0;
    n.msgRecv.store(0, std::memory_order_relaxed);
    n.msgSend.store(0, std::memory_order_relaxed);
    n.discTime = 0;
    n.discHBs = 0;
    n.checkEnable = 1;
}

// Descriptors and links still held in the records or the retired list would be lost here, as
// nothing is closed. The generation counter keeps running, so a number remembered from the old
// table does not match the first nodes of the next one.
void CNodePool::ReleaseRecords() {
    MutexLock hold(NodeTableLock());
    delete[] nodes;
    std::free(retired_);
    std::free(retiredLinks_);
    nodes = nullptr;
    retired_ = nullptr;
    retiredLinks_ = nullptr;
    retiredCount_ = 0;
    retiredWaiting_.store(0, std::memory_order_relaxed);
    retiredCap_ = 0;
    maxNodeNum = 0;
    regCursor = 0;
}

// Prepares the existing records for another run without reallocating them. Returns 0 if there is
// no table.
int CNodePool::ResetRecords() {
    MutexLock rx(NodeRxLock());  // taken before the table's, as by the readers
    MutexLock hold(NodeTableLock());
    if (nodes == nullptr) return 0;
    listenPort = 0;
    sendTrace.store(0, std::memory_order_relaxed);
    rcvTrace.store(0, std::memory_order_relaxed);
    losslessDefault = 0;
    for (uint32_t i = 0; i < maxNodeNum; ++i) {
        NodeInfo& n = nodes[i];
        ClearRecordLocked(n);
        // The post daemon gave back every partial record when it ended;
        // what is left points into pools of an earlier run.
        std::memset(&n.rx, 0, sizeof(n.rx));
        // No registration has generation 0, so this matches none of those to come.
        n.rxGeneration = 0;
    }
    return 1;
}

// Hands out ids in turn rather than the lowest free one, so a freed id is not reused at once while
// others are free. On 0 neither the socket nor the link has been stored and both remain the
// caller's.
int CNodePool::Regist(uint32_t ip, int sock, uint32_t* outId, uint16_t interval, uint8_t count, NodeLink* link) {
    MutexLock hold(NodeTableLock());
    if (nodes == nullptr || outId == nullptr) return 0;
    for (uint32_t tries = 0; tries < maxNodeNum; ++tries) {
        // Wraps from the last id to 1: with 4 records, cursor 3 gives 4 and cursor 4 gives 1. The
        // starting value 0 also gives 1.
        regCursor = (regCursor % maxNodeNum) + 1;
        NodeInfo& n = nodes[regCursor - 1];
        if (n.used != 0) continue;
        n.recvEnable.store(1);
        n.ipAddr = ip;
        n.sock.store(sock);
        n.link = link;
        n.msgSend.store(0, std::memory_order_relaxed);
        n.msgRecv.store(0, std::memory_order_relaxed);
        n.discTime = interval;
        n.hbTick = 0;
        n.discHBs = count;
        n.hbMiss = 0;
        n.checkEnable = 1;
        // Counts as heard from, so the first interval to run out brings an echo and not a miss.
        n.hbAlive = 1;
        n.deleting = 0;
        n.lossless = losslessDefault.load();
        // Skips 0 when the counter wraps, because NodeDelete takes generation 0 to mean whichever
        // node holds the id.
        if (++nextGeneration_ == 0) nextGeneration_ = 1;
        n.generation.store(nextGeneration_);
        // The counters belong to the id, so without this the new peer would inherit those of the
        // previous one.
        NodeCountersReset(regCursor);
        // Last, for the readers that go without the lock (the post daemon).
        n.used.store(1, std::memory_order_release);
        // A partly received message of the previous peer is given back by
        // the post daemon when it first serves this registration.
        *outId = regCursor;
        return 1;
    }
    return 0;
}

// Takes over the descriptor and its link. The shutdown wakes tasks blocked on the socket, while
// the number stays taken until the close, so a writer still using it cannot hit a newer
// connection.
void CNodePool::RetireLocked(int fd, NodeLink* link) {
    SocketShutdown(fd);
    if (retiredCount_ < retiredCap_) {
        retiredLinks_[retiredCount_] = link;
        retired_[retiredCount_++] = fd;
        // A copy of the count that can be read without the table lock.
        retiredWaiting_.store(retiredCount_, std::memory_order_release);
        return;
    }
    // Cannot happen with the capacity chosen in Create; closing here is the
    // lesser evil than leaking the descriptor.
    NodeLinkDestroy(link);
    SockClose(fd);
}

// Finds the session for a descriptor, even after its node was deleted. The id alone is not enough,
// as it may already belong to a new peer; then the descriptor is looked up among the retired ones,
// where its number is still unique.
NodeLink* CNodePool::LinkOf(uint32_t id, int fd) {
    // Free records hold -1, so this value would match one of them.
    if (fd == -1) return nullptr;
    MutexLock hold(NodeTableLock());
    if (ValidId(id) && nodes[id - 1].sock == fd) return nodes[id - 1].link;
    for (uint32_t i = 0; i < retiredCount_; ++i)
        if (retired_[i] == fd) return retiredLinks_[i];
    return nullptr;
}

std::string CNodePool::PeerNameOf(uint32_t id) {
    if (!ValidId(id)) return std::string();
    MutexLock hold(NodeTableLock());
    const NodeInfo& n = nodes[id - 1];
    // The name is copied before the lock is released, since the link may be destroyed right after.
    return n.used != 0 && n.link != nullptr ? n.link->peerName : std::string();
}

// Works in two locked halves with the callbacks between them, outside the lock. Meanwhile the
// record stays used, so Regist cannot take it, and the deleting flag turns away a second deletion
// and new registrations. Returns 1 only to the caller that did the deletion.
int CNodePool::NodeDelete(uint32_t id, uint32_t reason, uint32_t generation) {
    if (!ValidId(id)) return 0;
    uint16_t apps[kDiscSlots];
    uint16_t insts[kDiscSlots];
    uint8_t num = 0;
    {
        MutexLock hold(NodeTableLock());
        NodeInfo& n = nodes[id - 1];
        if (n.used == 0 || n.deleting != 0) return 0;
        // A caller acting on an old failure must not remove the new peer that has since been given
        // the same id.
        if (generation != 0 && n.generation != generation) return 0;
        n.deleting = 1;
        num = n.discCBNum;
        if (num > kDiscSlots) num = kDiscSlots;
        std::memcpy(apps, n.discApp, sizeof(apps));
        std::memcpy(insts, n.discInst, sizeof(insts));
    }
    for (uint8_t i = 0; i < num; ++i) NodeDiscCallBack(id, apps[i], insts[i]);
    uint8_t r = static_cast<uint8_t>(reason & 0xff);
    {
        MutexLock hold(NodeTableLock());
        NodeInfo& n = nodes[id - 1];
        if (n.sock != -1) RetireLocked(n.sock, n.link);
        discTimes.fetch_add(1, std::memory_order_relaxed);
        switch (r) {
        case NODE_DISC_CONNECHO:
            discByConnEcho.fetch_add(1, std::memory_order_relaxed);
            break;
        case NODE_DISC_SENDFAIL:
            discBySendFail.fetch_add(1, std::memory_order_relaxed);
            break;
        case NODE_DISC_RECVFAIL:
            discByRecvFail.fetch_add(1, std::memory_order_relaxed);
            break;
        case NODE_DISC_APP:
            discByApp.fetch_add(1, std::memory_order_relaxed);
            break;
        default:
            break;
        }
        // Comes after RetireLocked, which needs the socket and link that this clears.
        FreeStateLocked(n);
        n.discTime = 1;
        n.discHBs = 3;
    }
    LyrPrintf(1, 0, "[lyr]: node(%u) discon.reason is %u.\n", id, static_cast<unsigned>(r));
    // Wakes the post daemon, so that it stops waiting on the retired socket and can close it.
    SockChangeNotify();
    return 1;
}

// The acquire load pairs with the release store in Regist, so a caller that sees the record used
// also sees its fields. Nothing holds the node after the return: it may be deleted or its record
// reused while the pointer is in hand.
NodeInfo* CNodePool::GetNode(uint32_t id) {
    if (!ValidId(id)) return nullptr;
    NodeInfo* n = &nodes[id - 1];
    return n->used.load(std::memory_order_acquire) != 0 ? n : nullptr;
}

// Socket and generation are read under one lock and so belong to the same registration. The socket
// may be -1 with a return of 1, as after CloseAllSockets.
int CNodePool::GetSock(uint32_t id, int* outSock, uint32_t* outGeneration) {
    if (!ValidId(id) || outSock == nullptr) return 0;
    MutexLock hold(NodeTableLock());
    NodeInfo& n = nodes[id - 1];
    if (n.used == 0) return 0;
    *outSock = n.sock;
    if (outGeneration != nullptr) *outGeneration = n.generation;
    return 1;
}

uint32_t CNodePool::LastIp(uint32_t id) {
    if (!ValidId(id)) return 0;
    MutexLock hold(NodeTableLock());
    return nodes[id - 1].ipAddr;
}

// Restarts the current interval and forgets earlier misses, so the new values apply from now. An
// interval of 0 turns the check off for this node.
int CNodePool::SetHBParam(uint32_t id, uint16_t interval, uint8_t count) {
    if (!ValidId(id)) return 0;
    MutexLock hold(NodeTableLock());
    NodeInfo& n = nodes[id - 1];
    if (n.used == 0) return 0;
    n.discTime = interval;
    n.hbTick = 0;
    n.discHBs = count;
    n.hbMiss = 0;
    return 1;
}

uint32_t CNodePool::IsCheckEnable(uint32_t id) {
    if (!ValidId(id)) return 0;
    const NodeInfo& n = nodes[id - 1];
    return n.used == 1 ? n.checkEnable.load() : 0u;
}

void CNodePool::EnableCheck(uint32_t id) {
    if (!ValidId(id)) return;
    MutexLock hold(NodeTableLock());
    if (nodes[id - 1].used != 0) nodes[id - 1].checkEnable = 1;
}

void CNodePool::DisableCheck(uint32_t id) {
    if (!ValidId(id)) return;
    MutexLock hold(NodeTableLock());
    if (nodes[id - 1].used != 0) nodes[id - 1].checkEnable = 0;
}

void CNodePool::MarkAlive(uint32_t id) {
    if (!ValidId(id)) return;
    MutexLock hold(NodeTableLock());
    nodes[id - 1].hbAlive = 1;
}

// Each call is one tick. With discTime 5, discHBs 3 and a peer that is never marked alive, tick 5
// uses up the initial alive mark and sends an echo, ticks 10 and 15 count misses 1 and 2 with an
// echo each, and tick 20 reaches miss 3 and deletes the node.
void CNodePool::ConnCheck() {
    if (nodes == nullptr) return;
    for (uint32_t i = 1; i <= maxNodeNum; ++i) {
        enum class Act { kNone, kEcho, kNoSocket, kSilent } act = Act::kNone;
        uint32_t generation = 0;
        {
            MutexLock hold(NodeTableLock());
            NodeInfo& n = nodes[i - 1];
            if (n.used == 0 || n.discTime == 0) continue;
            // Taken together with the verdict: if the node is replaced once the lock is released,
            // NodeDelete sees another generation and leaves the new one alone.
            generation = n.generation;
            if (n.sock == -1) {
                act = Act::kNoSocket;
            } else if (++n.hbTick >= n.discTime) {
                n.hbTick = 0;
                if (n.hbAlive != 0) {
                    n.hbAlive = 0;
                    n.hbMiss = 0;
                    act = Act::kEcho;
                } else if (++n.hbMiss < n.discHBs) {
                    act = Act::kEcho;
                } else {
                    n.hbMiss = 0;
                    act = Act::kSilent;
                }
            }
        }
        // Acted on without the lock, because a post may wait and NodeDelete takes the lock itself.
        switch (act) {
        case Act::kNone:
            break;
        case Act::kEcho:
            if (LyrPost(kNodeManInstId, LYR_NETBRAECHO, nullptr, 0, i, kNodeManInstId, 0, 2000) == 0)
                CountersOfNode(i).heartbeatsSent.fetch_add(1, std::memory_order_relaxed);
            break;
        case Act::kNoSocket:
            LyrLog(1, "Lyr: connection with node %d (%s) had errors, delete it.\n", static_cast<int>(i),
                   DottedIp(LastIp(i)).text);
            NodeDelete(i, NODE_DISC_SENDFAIL, generation);
            break;
        case Act::kSilent:
            LyrLog(1, "Lyr: connection daemon checked node %d (%s) disconnect, delete it.\n", static_cast<int>(i),
                   DottedIp(LastIp(i)).text);
            NodeDelete(i, NODE_DISC_CONNECHO, generation);
            break;
        }
    }
}

// Registers an instance to be told when the node goes: append adds to the list, otherwise the
// instance replaces the whole list. Returns 0 when registered, 1 when the list is full or already
// has it, 8 for a bad id or app, and 7 when the node is gone, in which case the disconnect message
// is posted at once.
int CNodePool::DiscRegister(uint32_t id, uint16_t app, uint16_t inst, bool append) {
    if (!ValidId(id) || app == 0 || app > LYR_MAX_APP_NUM) return 8;
    {
        MutexLock hold(NodeTableLock());
        NodeInfo& n = nodes[id - 1];
        if (append) {
            if (n.discCBNum + 1 >= kDiscSlots) {
                LyrPrintf(1, 0, "Lyr: Callback instance number has reached maximum.\n");
                return 1;
            }
            for (uint8_t i = 0; i < n.discCBNum; ++i) {
                if (n.discApp[i] == app && n.discInst[i] == inst) {
                    LyrPrintf(1, 0, "Lyr: curr inst(%d:%d) has already been registered.\n", app, inst);
                    return 1;
                }
            }
        }
        // A node being deleted has already taken its list: registering there
        // would never be answered, so it counts as gone.
        if (n.used != 0 && n.deleting == 0) {
            if (append) {
                n.discApp[n.discCBNum] = app;
                n.discInst[n.discCBNum] = inst;
                ++n.discCBNum;
            } else {
                for (int i = 1; i < kDiscSlots; ++i) {
                    n.discApp[i] = 0;
                    n.discInst[i] = kFreeDiscInst;
                }
                n.discCBNum = 1;
                n.discApp[0] = app;
                n.discInst[0] = inst;
            }
            return 0;
        }
    }
    LyrU32 content = id;
    LyrPost(LYR_MAKE_ID(app, inst), LYR_DISCONNECT, &content, sizeof(content), 0, 0xFFFB, 0, 2000);
    return 7;
}

// Checks the node and pins its socket in one locked step, so no deletion can close it in between.
// A slot holds one pin at a time, and each success needs an UnpinSendSock for the same slot.
int CNodePool::PinSendSock(uint32_t id, uint32_t generation, int slot) {
    if (!ValidId(id)) return -1;
    MutexLock hold(NodeTableLock());
    NodeInfo& n = nodes[id - 1];
    if (n.used == 0 || n.generation != generation || n.sock == -1 || sendingFd_[slot] != -1) return -1;
    sendingFd_[slot] = n.sock;
    return n.sock;
}

// As PinSendSock, but picks the slot itself and never takes slot 0. It also returns -1 when the
// other slots are all busy, with the node still there.
int CNodePool::PinSendSockAnySlot(uint32_t id, uint32_t generation, int* slot) {
    if (!ValidId(id)) return -1;
    MutexLock hold(NodeTableLock());
    NodeInfo& n = nodes[id - 1];
    if (n.used == 0 || n.generation != generation || n.sock == -1) return -1;
    for (int i = 1; i < kPinSlots; ++i) {
        if (sendingFd_[i] != -1) continue;
        sendingFd_[i] = n.sock;
        *slot = i;
        return n.sock;
    }
    return -1;
}

// Several writers may pin the same descriptor, each in its own slot. Passing -1 as the exception
// leaves no slot out.
bool CNodePool::PinnedLocked(int fd, int except) const {
    for (int i = 0; i < kPinSlots; ++i)
        if (i != except && sendingFd_[i] == fd) return true;
    return false;
}

// Releases the pin. If the socket was retired meanwhile and no other slot pins it, it can now be
// closed: by the post daemon after a notification, or right here once the daemon is gone.
void CNodePool::UnpinSendSock(int slot) {
    bool waiting = false;
    int closeNow = -1;
    NodeLink* closeLink = nullptr;
    {
        MutexLock hold(NodeTableLock());
        for (uint32_t i = 0; i < retiredCount_; ++i) {
            if (retired_[i] != sendingFd_[slot]) continue;
            if (PinnedLocked(retired_[i], slot)) break;  // another writer closes it
            waiting = true;
            if (closerGone_) {
                closeNow = retired_[i];
                closeLink = retiredLinks_[i];
                --retiredCount_;
                retired_[i] = retired_[retiredCount_];
                retiredLinks_[i] = retiredLinks_[retiredCount_];
            }
            break;
        }
        sendingFd_[slot] = -1;
    }
    if (closeNow != -1) {
        NodeLinkDestroy(closeLink);
        SockClose(closeNow);
    } else if (waiting) {
        // The post daemon skipped this descriptor while it was pinned.
        SockChangeNotify();
    }
}

void CNodePool::CloserStarted() {
    MutexLock hold(NodeTableLock());
    closerGone_ = false;
}

// Closes every retired socket that no writer has pinned, in batches of up to 64 so that the
// closing happens outside the lock. With 100 unpinned entries the first round takes 64 and keeps
// 36, and the second takes those and returns.
void CNodePool::CloseRetired(BeforeClose beforeClose, void* ctx) {
    int closing[64];
    NodeLink* closingLinks[64];
    for (;;) {
        uint32_t n = 0;
        {
            MutexLock hold(NodeTableLock());
            uint32_t keep = 0;
            for (uint32_t i = 0; i < retiredCount_; ++i) {
                int fd = retired_[i];
                if (!PinnedLocked(fd, -1) && n < 64) {
                    closingLinks[n] = retiredLinks_[i];
                    closing[n++] = fd;
                } else {
                    // Entries that stay move to the front; keep never passes i, so no unread entry
                    // is overwritten.
                    retiredLinks_[keep] = retiredLinks_[i];
                    retired_[keep++] = fd;
                }
            }
            retiredCount_ = keep;
            retiredWaiting_.store(keep, std::memory_order_release);
        }
        for (uint32_t i = 0; i < n; ++i) {
            // Called while the descriptor is still open, so the caller can drop it before the
            // system gives the number to another socket.
            if (beforeClose != nullptr) beforeClose(ctx, closing[i]);
            // Out of the wait, not yet closed: the session goes first.
            NodeLinkDestroy(closingLinks[i]);
            SockClose(closing[i]);
        }
        // A batch that is not full means that only pinned entries were left behind, so another
        // round would not help.
        if (n < 64) return;
    }
}

// Retires the socket of every record but leaves the records used, with socket -1, so later
// attempts to pin fail.
void CNodePool::CloseAllSockets() {
    {
        MutexLock hold(NodeTableLock());
        for (uint32_t i = 0; nodes != nullptr && i < maxNodeNum; ++i) {
            if (nodes[i].sock != -1) {
                RetireLocked(nodes[i].sock, nodes[i].link);
                nodes[i].sock.store(-1);
                nodes[i].link = nullptr;
            }
        }
        // From now on the dispatch task closes what it had pinned.
        closerGone_ = true;
    }
    // Runs after closerGone_ is set: a socket still pinned now is skipped here and closed by its
    // last UnpinSendSock. Entries leave the list under the lock, so the two never close the same
    // one.
    CloseRetired();
}

}  // namespace lyr
