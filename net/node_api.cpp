// The exported node functions: thin adapters over the node table and the
// socket back end.
#include <atomic>

#include "core/platform_global.h"
#include "net/net_internal.h"
#include "net/node_counters.h"
#include "net/node_link.h"
#include "net/node_tcp.h"
#include "net/node_table.h"
#include "os/tcp.h"
#include "os/atomic_field.h"

// Puts checks on ids and arguments in front of the node pool, the socket helpers and the message
// post, and turns their outcome into return codes. Ids start at 1, so id n is nodes[n - 1] and 0
// is free to mean failure. Functions here that read a record's address or use its socket hold
// tableLock, so that a deletion cannot come in between. A new listener or connection is stored in
// the pool first and announced through SockChangeNotify second, because the post daemon must find
// it there when it wakes and rebuilds its set.
static_assert(sizeof(NodeAddr) == 12, "NodeAddr is a packed 12-byte record");

using namespace lyr;

namespace lyr {

namespace {
// No other data is published through this flag, so relaxed order is enough; a nonzero value counts
// as on.
constinit std::atomic<uint32_t> g_statusMsgOut{0};
}

bool StatusMsgOut() { return g_statusMsgOut.load(std::memory_order_relaxed) != 0; }

}  // namespace lyr

namespace {

// The application number sits in the upper 16 bits, where delivery looks for it: 0x007A0001 >> 16
// = 0x7A, with instance 1 below.
constexpr LyrU32 kNodeManInstId = 0x007A0001;
constexpr LyrU32 kPlatformSrcId = 0xFFFB;

// Where the platform's listening sockets are bound (LyrSetListenAddr).
constinit std::atomic<LyrU32> g_listenAddr{0};

// Checks the range alone: an id can pass here with no node registered under it.
bool CheckIdPrinted(LyrU32 id) {
    if (NodePool().ValidId(id)) return true;
    LyrPrintf(1, 0, "Lyr: Node ID %d invalid.\n", static_cast<int>(id));
    return false;
}

}  // namespace

extern "C" {

LYR_API void LyrSetListenAddr(LyrU32 addr) { g_listenAddr.store(addr); }

LYR_API int CreateTcpNodeNoRegist(LyrU32, uint16_t port, int reuse) {
    return lyr::ListenOnAddress(g_listenAddr.load(), port, reuse);
}

LYR_API int LyrCreateTcpNode(LyrU32 addr, uint16_t port, int reuse) {
    CNodePool& pool = NodePool();
    {
        MutexLock hold(NodeTableLock());
        if (pool.listenSock != -1) {
            LyrLog(1, "Lyr: LyrCreateTcpNode() failed: create server node twice NOT allowed.\n");
            return -1;
        }
    }
    int fd = CreateTcpNodeNoRegist(addr, port, reuse);
    if (fd == -1) return -1;
    uint32_t ip = 0;
    uint16_t bound = port;
    // Port 0 asks the system for a free port; the listing shows the real one.
    if (port == 0) LocalAddress(fd, &ip, &bound);
    {
        MutexLock hold(NodeTableLock());
        if (pool.listenSock != -1) {
            SockClose(fd);
            LyrLog(1, "Lyr: LyrCreateTcpNode() failed: create server node twice NOT allowed.\n");
            return -1;
        }
        pool.listenSock.store(fd);
        pool.listenPort = bound;
    }
    SockChangeNotify();
    return fd;
}

LYR_API LyrU32 LyrConnectTcpNode(LyrU32 ip, uint16_t port, uint16_t hbInterval, uint8_t hbCount, LyrU32 timeoutMs,
                                 LyrU32* outLocalIp) {
    const uint32_t start = LyrTickGet();
    int fd = ConnectWithTimeout(ip, port, timeoutMs, outLocalIp);
    if (fd < 0) return 0;
    SetNodeSockOptions(fd, SockOptTexts::kConnected);
    NodeLinkPtr link;
    if (NodeTlsContext() != nullptr) {
        // Inside the connect's time-out; without one, within the handshake
        // deadline a server gives its clients.
        const uint32_t budget = timeoutMs != 0 ? timeoutMs : NodeTlsHandshakeBounds().deadlineMs;
        link = NodeLinkHandshake(fd, "LyrConnectTcpNode()", ip, port, start, budget);
        if (link == nullptr) {
            SockClose(fd);
            return 0;
        }
    }
    uint32_t id = 0;
    if (!NodePool().Regist(ip, fd, &id, hbInterval, hbCount, link.get())) {
        link.reset();
        SockClose(fd);
        LyrLog(1, "\nLyr: LyrConnectTcpNode() regist socket failed, close it.\n");
        return 0;
    }
    NodeLink* secured = link.release();
    LyrLog(1, "Lyr: connect to %s@%d OK, the nodeid = %d!\n", DottedIp(ip).text, port, static_cast<int>(id));
    if (secured != nullptr)
        LyrLog(1, "Lyr: node %d proved to be %s\n", static_cast<int>(id), secured->peerName.c_str());
    SockChangeNotify();
    return id;
}

LYR_API int LyrDisconnectTcpNode(LyrU32 nodeId) {
    if (!NodePool().ValidId(nodeId)) return 0;
    return NodePool().NodeDelete(nodeId, NODE_DISC_APP);
}

// Returns 1 when the wake-up was sent or the caller is the post daemon, 0 when the loop-back is
// closed or the send failed.
LYR_API int SockChangeNotify(void) {
    // The post daemon rebuilds its set on every pass: it need not (and, as
    // the loop-back's only reader, must not) wait on its own wake-up.
    if (InPostDaemon()) return 1;
    CNodePool& pool = NodePool();
    // Held over both the test and the send: the sender socket cannot be closed in between, and the
    // bytes of two headers cannot mix.
    MutexLock hold(pool.notifyLock);
    if (pool.localINSock == -1) return 0;
    static constexpr uint8_t kEmptyHeader[LYR_WIRE_HEADER_LEN] = {};
    return SockSend(pool.localINSock, kEmptyHeader, sizeof(kEmptyHeader)) ? 1 : 0;
}

LYR_API int LyrEnableBroadcastAck(void) { return 0; }

LYR_API LyrU32 LyrIsValidTcpNode(LyrU32 nodeId) {
    CNodePool& pool = NodePool();
    if (!pool.ValidId(nodeId)) return 0;
    return pool.nodes[nodeId - 1].used.load(std::memory_order_acquire);
}

LYR_API LyrU32 LyrNodeIpGet(LyrU32 nodeId) {
    CNodePool& pool = NodePool();
    if (!pool.ValidId(nodeId)) return 0;
    MutexLock hold(NodeTableLock());
    const NodeInfo& n = pool.nodes[nodeId - 1];
    return n.used != 0 ? n.ipAddr.load() : 0u;
}

LYR_API LyrU32 LyrNodeLastIpGet(LyrU32 nodeId) { return NodePool().LastIp(nodeId); }

LYR_API LyrU32 LyrNodeLocalIpGet(LyrU32 nodeId) {
    CNodePool& pool = NodePool();
    if (!pool.ValidId(nodeId)) return 0;
    MutexLock hold(NodeTableLock());
    const NodeInfo& n = pool.nodes[nodeId - 1];
    if (n.used == 0 || n.sock == -1) return 0;
    uint32_t ip = 0;
    uint16_t port = 0;
    return LocalAddress(n.sock, &ip, &port) ? ip : 0xFFFFFFFFu;
}

LYR_API int LyrGetNodeAddr(LyrU32 nodeId, NodeAddr* out) {
    CNodePool& pool = NodePool();
    if (out == nullptr || !pool.ValidId(nodeId)) return 0;
    // Under the lock, so that the socket cannot be retired meanwhile.
    MutexLock hold(NodeTableLock());
    const NodeInfo& n = pool.nodes[nodeId - 1];
    if (n.used == 0) return 0;
    NodeAddr a{};
    uint32_t lip = 0, pip = 0;
    uint16_t lport = 0, pport = 0;
    if (!LocalAddress(n.sock, &lip, &lport) || !PeerAddress(n.sock, &pip, &pport)) return 0;
    a.localIp = lip;
    a.localPort = lport;
    a.peerIp = pip;
    a.peerPort = pport;
    *out = a;
    return 1;
}

LYR_API int LyrSetHBParam(LyrU32 nodeId, uint16_t interval, uint8_t count) {
    return NodePool().SetHBParam(nodeId, interval, count);
}

LYR_API LyrU32 LyrIsNodeCheckEnable(LyrU32 nodeId) {
    if (!CheckIdPrinted(nodeId)) return 0;
    return NodePool().IsCheckEnable(nodeId);
}

LYR_API void LyrEnableNodeCheck(LyrU32 nodeId) {
    if (CheckIdPrinted(nodeId)) NodePool().EnableCheck(nodeId);
}

LYR_API void LyrDisableNodeCheck(LyrU32 nodeId) {
    if (CheckIdPrinted(nodeId)) NodePool().DisableCheck(nodeId);
}

// An id of 0 does nothing, an id above the table size tests each registered node, and an
// unregistered id within the table prints a text.
LYR_API void LyrNodeConnTest(LyrU32 nodeId) {
    CNodePool& pool = NodePool();
    if (nodeId == 0) return;
    if (nodeId > pool.maxNodeNum) {
        LyrPrintf(1, 0, "Lyr: this node is not exist, test all!\n");
        for (LyrU32 id = 1; id <= pool.maxNodeNum; ++id) {
            if (pool.GetNode(id) == nullptr) continue;
            // The send time is stored before the post; a quick answer would otherwise find no ping
            // outstanding and be ignored.
            NodePingSent(id);
            LyrPost(kNodeManInstId, LYR_NETSTATEST, nullptr, 0, id, kPlatformSrcId, 0, 2000);
            LyrTaskDelay(50);
        }
        return;
    }
    if (pool.GetNode(nodeId) != nullptr) {
        NodePingSent(nodeId);
        LyrPost(kNodeManInstId, LYR_NETSTATEST, nullptr, 0, nodeId, kPlatformSrcId, 0, 2000);
    } else {
        LyrPrintf(1, 0, "Lyr: this node is not an actived node!\n");
    }
}

LYR_API LyrU32 LyrStatusMsgOutSet(LyrU32 on) {
    lyr::g_statusMsgOut.store(on, std::memory_order_relaxed);
    return on;
}

LYR_API int LyrNodeLosslessSet(LyrU32 nodeId, LyrU32 on) {
    CNodePool& pool = NodePool();
    MutexLock hold(NodeTableLock());
    if (nodeId == 0) {
        pool.losslessDefault = on != 0 ? 1 : 0;
        return 1;
    }
    NodeInfo* n = pool.GetNode(nodeId);
    if (n == nullptr) return 0;
    n->lossless.store(on != 0 ? 1u : 0u, std::memory_order_relaxed);
    return 1;
}

// Differs from LyrNodeDiscCBRegQ in the last argument alone. For a node that is not there the
// result is nonzero, and the instance still gets its LYR_DISCONNECT notice.
LYR_API int LyrNodeDiscCBReg(LyrU32 nodeId, uint16_t appId, uint16_t instId) {
    return NodePool().DiscRegister(nodeId, appId, instId, false);
}

LYR_API int LyrNodeDiscCBRegQ(LyrU32 nodeId, uint16_t appId, uint16_t instId) {
    return NodePool().DiscRegister(nodeId, appId, instId, true);
}

LYR_API void NodeDiscCallBack(LyrU32 nodeId, uint16_t appId, uint16_t instId) {
    if (!NodePool().ValidId(nodeId) || appId == 0 || appId > LYR_MAX_APP_NUM) return;
    LyrPrintf(1, 0, "Lyr: post LYR_DISCONNECT message to apps: %d,%d for node: %d\n", appId, instId,
              static_cast<int>(nodeId));
    // The source fields of the post are 0, so the receiver learns which node was lost from these
    // four bytes, in host byte order.
    LyrU32 content = nodeId;
    // Not the dropping post: an instance that registered to learn of the
    // loss must learn of it even when its mailbox is full at that moment,
    // so the notice takes the room kept for replies, timers and quit.
    LyrPostMsg(LYR_MAKE_ID(appId, instId), LYR_DISCONNECT, &content, sizeof(content), 0, 0, 0, 0, MSGT_POST, 2000);
}

}  // extern "C"
