// The post daemon: the one task that reads from the network. Each pass
// waits (DaemonWatch) on the listen socket, the loop-back receiver and every
// node socket up to maxNodeNum,
// accepts the connections waiting (up to kAcceptsPerPass), reads once from
// every ready node (a chunk of up to 64 KB, delivering every message it
// completes) and serves the loop-back receiver; then it closes the
// descriptors that deletions retired.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/call_reply.h"
#include "core/platform_global.h"
#include "net/daemon_watch.h"
#include "net/frame_assembler.h"
#include "net/node_handshakes.h"
#include "net/node_link.h"
#include "net/net_internal.h"
#include "net/node_tcp.h"
#include "net/node_counters.h"
#include "net/node_table.h"
#include "net/node_trace.h"
#include "core/message.h"
#include "net/wire_codec.h"
#include "os/os_internal.h"
#include "os/poll_set.h"
#include "os/tcp.h"

namespace lyr {

namespace {

constexpr size_t kRecvChunk = 64 * 1024;
// Connections taken per pass: a burst of connects is accepted in a few
// passes instead of one pass each, while the nodes' reads still get their
// turn in between.
constexpr int kAcceptsPerPass = 64;
// How long the daemon keeps looking at its sockets before it sleeps, when
// its previous wait was no longer than this: an answer to what was just
// sent then costs no wake-up.
constexpr uint32_t kPollSpinUs = 200;

thread_local bool t_isPostDaemon = false;
// This task handed a LyrSend its reply, or found a node's data taken by
// another reader already: a LyrSend exchange is under way (read in the
// post daemon's loop).
thread_local bool t_callerExchange = false;

// NodeMsgRcv is exported and may in principle be called from another task
// than the post daemon; the lock keeps the shared chunk buffer whole.
constinit Mutex g_rxLock;
}  // namespace

Mutex& NodeRxLock() { return g_rxLock; }

namespace {
alignas(64) constinit uint8_t g_rxChunk[kRecvChunk] GUARDED_BY(NodeRxLock()) = {};

// Records of a lossless node that its application could not take yet,
// oldest first. While a node has any, the daemon does not read it, so TCP
// slows its sender down; one chunk completes at most this many records.
constexpr uint32_t kHeldMax = kRecvChunk / LYR_WIRE_HEADER_LEN + 2;
struct HeldRecords {
    CMessage** ring = nullptr;
    uint32_t head = 0;
    uint32_t count = 0;
    uint32_t generation = 0;
};
HeldRecords* g_held = nullptr;  // one per node id, made on first use
uint32_t g_heldNodes = 0;
// Nodes with held records; read by a LyrSend caller under g_rxLock (see
// g_callerNode).
constinit std::atomic<uint32_t> g_heldTotal{0};

HeldRecords* HeldOf(uint32_t id) {
    if (g_held == nullptr) {
        g_heldNodes = NodePool().maxNodeNum;
        g_held = new (std::nothrow) HeldRecords[g_heldNodes];
        if (g_held == nullptr) return nullptr;
    }
    return id >= 1 && id <= g_heldNodes ? &g_held[id - 1] : nullptr;
}

bool HasHeld(uint32_t id) { return g_held != nullptr && id >= 1 && id <= g_heldNodes && g_held[id - 1].count > 0; }

// Keeps `rec` behind the node's held records; false when it cannot.
bool Hold(uint32_t id, uint32_t generation, CMessage* rec) {
    HeldRecords* h = HeldOf(id);
    if (h == nullptr) return false;
    if (h->ring == nullptr) h->ring = new (std::nothrow) CMessage*[kHeldMax];
    if (h->ring == nullptr || h->count >= kHeldMax) return false;
    if (h->count == 0) {
        h->head = 0;
        h->generation = generation;
        ++g_heldTotal;
    }
    h->ring[(h->head + h->count++) % kHeldMax] = rec;
    return true;
}

void ReleaseHeld(HeldRecords& h) {
    for (; h.count > 0; --h.count, h.head = (h.head + 1) % kHeldMax) LyrFreeMem(h.ring[h.head]);
    --g_heldTotal;
}

// Hands held records on while their applications have room; records of a
// node deleted meanwhile are released.
void RetryHeld() {
    for (uint32_t i = 0; g_heldTotal > 0 && i < g_heldNodes; ++i) {
        HeldRecords& h = g_held[i];
        if (h.count == 0) continue;
        NodeInfo* n = NodePool().GetNode(i + 1);
        if (n == nullptr || n->generation.load() != h.generation) {
            ReleaseHeld(h);
            continue;
        }
        while (h.count > 0 && DeliverFromNodeUnlessFull(h.ring[h.head], i + 1)) {
            h.head = (h.head + 1) % kHeldMax;
            if (--h.count == 0) --g_heldTotal;
        }
    }
}

void FreeAllHeld() {
    for (uint32_t i = 0; g_held != nullptr && i < g_heldNodes; ++i) {
        if (g_held[i].count > 0) ReleaseHeld(g_held[i]);
        delete[] g_held[i].ring;
    }
    delete[] g_held;
    g_held = nullptr;
    g_heldNodes = 0;
    g_heldTotal = 0;
}

// What one chunk completed, in stream order: a record, or (record null) a
// header whose length was refused. The chunk is decoded first and handed on
// after, so that the node's counters are added once per chunk and count
// every record before any of them reaches its application, and so that the
// decoding writes the new records without a locked instruction in between
// (each of those waits for the stores before it).
struct RxFrame {
    CMessage* rec;
    uint16_t length;
    uint8_t aliasLen;
};

class ChunkFrames final : public FrameSink {
public:
    // `mayHold` false: a reader that found the node not lossless, whose
    // records then go on as those of a node that is not.
    ChunkFrames(uint32_t id, NodeInfo& node, RxFrame* frames, uint32_t cap, bool mayHold)
        : id_(id), node_(node), frames_(frames), cap_(cap), mayHold_(mayHold) {}

    void OnFrame(CMessage* rec) override {
        rec->srcnode = id_;
        rec->dstnode = 0;
        ++records_;
        bytes_ += WireFrameSize(*rec);
        Append(RxFrame{rec, 0, 0});
    }

    void OnLengthError(uint16_t length, uint8_t aliasLen) override { Append(RxFrame{nullptr, length, aliasLen}); }

    // Counts the records and hands every entry on, in order.
    void DeliverAll() {
        if (records_ > 0) {
            node_.msgRecv.fetch_add(records_, std::memory_order_relaxed);
            CountersOfNode(id_).bytesIn.fetch_add(bytes_, std::memory_order_relaxed);
        }
        const bool trace = NodePool().rcvTrace.load(std::memory_order_relaxed) != 0;
        const bool lossless = mayHold_ && node_.lossless.load(std::memory_order_relaxed) != 0;
        if (!trace) {
            DeliverRuns(lossless);
        } else {
            for (uint32_t i = 0; i < count_; ++i) {
                if (frames_[i].rec == nullptr) {
                    ReportLengthError(frames_[i].length, frames_[i].aliasLen);
                    continue;
                }
                if (trace) TraceNodeMessage("\nLyr: message received from node %d\n", id_, frames_[i].rec);
                DeliverOne(frames_[i].rec, lossless);
            }
        }
        count_ = 0;
        records_ = 0;
        bytes_ = 0;
    }

private:
    void Append(const RxFrame& f) {
        // A chunk completes at most cap_ frames; should it ever complete
        // more, what came before goes on first.
        if (count_ == cap_) DeliverAll();
        frames_[count_++] = f;
    }

    // The records between length errors go on as runs, each application's
    // run with one mailbox entry. A lossless node's run stops at the first
    // record its application has no room for; that one and the rest are
    // held, in order (what the hold cannot take meets the drop rule).
    void DeliverRuns(bool lossless) {
        CMessage* run[kRunMax];
        uint32_t n = 0;
        auto flush = [&] {
            if (!lossless) {
                DeliverRunFromNode(run, n, id_);
            } else {
                uint32_t taken = n == 0 || HasHeld(id_) ? 0 : DeliverRunFromNodeUnlessFull(run, n, id_);
                for (; taken < n; ++taken)
                    if (!Hold(id_, node_.generation.load(), run[taken])) DeliverFromNode(run[taken], id_);
            }
            n = 0;
        };
        for (uint32_t i = 0; i < count_; ++i) {
            CMessage* rec = frames_[i].rec;
            if (rec == nullptr || n == kRunMax) flush();
            if (rec == nullptr) {
                ReportLengthError(frames_[i].length, frames_[i].aliasLen);
                continue;
            }
            if (rec->type == MSGT_CALL_REPLY) t_callerExchange = true;
            run[n++] = rec;
        }
        flush();
    }
    static constexpr uint32_t kRunMax = 256;

    void DeliverOne(CMessage* rec, bool lossless) {
        if (rec->type == MSGT_CALL_REPLY) t_callerExchange = true;
        if (!lossless) {
            DeliverFromNode(rec, id_);
            return;
        }
        // In order: once one record waits, the rest of the chunk waits behind it.
        if (!HasHeld(id_) && DeliverFromNodeUnlessFull(rec, id_)) return;
        if (!Hold(id_, node_.generation.load(), rec)) DeliverFromNode(rec, id_);
    }

    void ReportLengthError(uint16_t length, uint8_t aliasLen) {
        LyrPrintf(1, 1,
                  "Lyr: NodeMsgRcv() encountered length error, message from node%d (%s), "
                  "length=%d, alias length=%d.\n",
                  static_cast<int>(id_), DottedIp(NodePool().LastIp(id_)).text, length, aliasLen);
    }

    uint32_t id_;
    NodeInfo& node_;
    RxFrame* frames_;
    uint32_t cap_;
    bool mayHold_;
    uint32_t count_ = 0;
    uint32_t records_ = 0;
    uint64_t bytes_ = 0;
};

// The frames of the chunk in g_rxChunk (NodeMsgRcv).
constinit RxFrame g_rxFrames[kHeldMax] GUARDED_BY(NodeRxLock()) = {};

// Registers one accepted connection as a node (in secure mode: hands it to
// its handshake, which registers it once done). `first` is the accept the
// wait reported ready; later ones take only connections already waiting.
// False when nothing more is waiting.
bool AcceptNode(bool first, NodeHandshakes& handshakes, DaemonWatch& watch) {
    CNodePool& pool = NodePool();
    uint32_t peer = 0;
    const int listenFd = pool.listenSock.load();
    int fd = first ? TcpAccept(listenFd, &peer) : TcpAcceptPending(listenFd, &peer);
    if (fd < 0) {
        if (first || errno != EAGAIN) LyrLog(1, "Lyr : PostDaemon accept sock connect fail\n");
        return false;
    }
    SetNodeSockOptions(fd, SockOptTexts::kAccepted);
    if (NodeTlsContext() != nullptr) {
        handshakes.Admit(fd, peer, watch);
        return true;
    }
    uint32_t id = 0;
    if (pool.Regist(peer, fd, &id, 10, 3)) {
        LyrLog(1, "Lyr: client %s accepted on port %d, the nodeid = %d\n", DottedIp(peer).text, pool.listenPort,
               static_cast<int>(id));
    } else {
        LyrLog(1, "Lyr: client %s accepted but regist to node pool failed, will be closed.\n", DottedIp(peer).text);
        SockClose(fd);
    }
    return true;
}

void ReportUnknownNode(uint32_t id) {
    LyrLog(255, "Lyr: Node %d (%s) not exist but message received.\n", static_cast<int>(id),
           DottedIp(NodePool().LastIp(id)).text);
    PlatformGlobal().dwGloFailPostApp.fetch_add(1, std::memory_order_relaxed);
}

void QuitCleanup() {
    CNodePool& pool = NodePool();
    MutexLock hold(NodeRxLock());  // no LyrSend caller reads meanwhile
    int listen;
    {
        MutexLock hold(NodeTableLock());
        listen = pool.listenSock;
        pool.listenSock.store(-1);
    }
    if (listen != -1) SockClose(listen);
    pool.CloseAllSockets();
    // Partial messages go back to their pools, which LyrQuit destroys.
    for (uint32_t i = 0; pool.nodes != nullptr && i < pool.maxNodeNum; ++i) pool.nodes[i].rx.Reset();
    FreeAllHeld();
    if (pool.localOutSock != -1) {
        SockClose(pool.localOutSock);
        pool.localOutSock = -1;
    }
}

// Reads exactly `n` bytes from the loop-back receiver.
bool RecvExactly(int sock, void* buf, uint32_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        LyrU32 got = 0;
        if (!SockRecv(sock, p, n, &got) || got == 0) return false;
        p += got;
        n -= got;
    }
    return true;
}

// kAgain: the daemon's further read of a node whose last read filled the
// whole chunk; nothing there is no failure and no sign of another reader.
enum class RecvWait { kBlock, kNotWhileCallerReads, kNoWait, kAgain };
// Reads of one node per readiness at most, while each fills the chunk: a
// stream costs one wait per this many chunks, and other nodes still get
// their turn between.
constexpr int kReadsPerTurn = 8;

// The node whose socket a LyrSend caller reads while it waits for its reply
// (0: none). At most one LyrSend waits at a time. The daemon leaves that
// socket out of its wait meanwhile, and reads it no more once it is set:
// both check it under g_rxLock, so one reader at a time sees the stream and
// the frame assembler, and a frame is never split between them. Both read
// without waiting, since the other may have taken what the wait reported.
constinit std::atomic<uint32_t> g_callerNode{0};

// The bytes read (0: nothing, the read failed, or a secure node, whose
// reader goes on by itself).
LyrU32 ReceiveChunk(int sock, uint32_t nodeId, NodeInfo& node, RecvWait wait, bool mayHold) REQUIRES(NodeRxLock());
void ReceiveSecure(int sock, uint32_t nodeId, NodeInfo& node, uint32_t generation, RecvWait wait, bool mayHold)
    REQUIRES(NodeRxLock());

// False when the node was left alone because a LyrSend caller reads it.
bool ReceiveFromNode(int sock, uint32_t nodeId, RecvWait wait) {
    CNodePool& pool = NodePool();
    NodeInfo* n = pool.GetNode(nodeId);
    if (n == nullptr) {
        ReportUnknownNode(nodeId);
        return true;
    }
    MutexLock hold(NodeRxLock());
    // The node's socket is read by a LyrSend caller waiting for its reply.
    if (wait == RecvWait::kNotWhileCallerReads && g_callerNode.load(std::memory_order_relaxed) == nodeId) return false;
    LyrU32 got = ReceiveChunk(sock, nodeId, *n, wait, true);
    if (wait != RecvWait::kNotWhileCallerReads) return true;
    const uint32_t generation = n->generation.load();
    for (int i = 1; i < kReadsPerTurn && got == kRecvChunk; ++i) {
        if (n->generation.load() != generation || n->sock.load() != sock || HasHeld(nodeId) ||
            g_callerNode.load(std::memory_order_relaxed) == nodeId)
            break;
        got = ReceiveChunk(sock, nodeId, *n, RecvWait::kAgain, true);
    }
    return true;
}

// The node's stream failed or ended (err 0: an orderly close): deletes it
// with reason 3, unless another task deletes it on purpose already.
void ReceiveFailed(int sock, uint32_t nodeId, NodeInfo& node, uint32_t generation, int err, const std::string& linkText)
    REQUIRES(NodeRxLock()) {
    CNodePool& pool = NodePool();
    NodeInfo* n = &node;
    bool inBody = n->rx.phase() == FrameAssembler::Phase::kBody || n->rx.phase() == FrameAssembler::Phase::kSkip;
    n->rx.Reset();
    // Another task is deleting the node, or has deleted it, while this
    // read was under way: it shut the socket down on purpose, which is
    // no receive failure of this node.
    {
        MutexLock table(NodeTableLock());
        if (n->used == 0 || n->deleting != 0 || n->sock != sock || n->generation != generation) return;
    }
    if (!linkText.empty())
        LyrLog(1, "Lyr: node %d (%s) TLS %s\n", static_cast<int>(nodeId), DottedIp(pool.LastIp(nodeId)).text,
               linkText.c_str());
    else
        SockRecvReport(err);
    if (inBody)
        LyrPrintf(1, 1, "Lyr: node %d (%s) recv msg failed, will be deleted. SockErr=%d\n", static_cast<int>(nodeId),
                  DottedIp(pool.LastIp(nodeId)).text, err);
    else
        LyrPrintf(1, 1, "Lyr: node %d (%s) recv msg fail, will be deleted. SockErr=%d\n", static_cast<int>(nodeId),
                  DottedIp(pool.LastIp(nodeId)).text, err);
    // An orderly close leaves no error number (recv gave 0).
    if (pool.NodeDelete(nodeId, NODE_DISC_RECVFAIL, generation) != 0 && err == 0)
        pool.discByPeerClose.fetch_add(1, std::memory_order_relaxed);
}

// Feeds `got` bytes of g_rxChunk to the node's assembler and delivers what
// they complete: false when the node had to be deleted.
bool FeedChunk(uint32_t nodeId, NodeInfo& node, uint32_t generation, uint32_t got, bool mayHold)
    REQUIRES(NodeRxLock()) {
    CNodePool& pool = NodePool();
    ChunkFrames frames(nodeId, node, g_rxFrames, kHeldMax, mayHold);
    FrameAssembler::FeedResult fed = node.rx.Feed(g_rxChunk, got, frames);
    // What the chunk completed before an allocation failed is delivered too.
    frames.DeliverAll();
    if (fed != FrameAssembler::FeedResult::kAllocFailed) return true;
    // The chunk's remaining bytes are gone, so the stream is out of
    // step: the node cannot be kept.
    node.rx.Reset();
    LyrPrintf(1, 0, "Lyr: Node %d (%s) alloc memory failed.\n", static_cast<int>(nodeId),
              DottedIp(pool.LastIp(nodeId)).text);
    pool.NodeDelete(nodeId, NODE_DISC_RECVFAIL, generation);
    return false;
}

// One chunk from the node, delivered; with kBlock the receive waits for it,
// otherwise nothing there yet is no failure.
LyrU32 ReceiveChunk(int sock, uint32_t nodeId, NodeInfo& node, RecvWait wait, bool mayHold) REQUIRES(NodeRxLock()) {
    NodeInfo* n = &node;
    uint32_t generation = n->generation.load();
    if (n->rxGeneration != generation) {
        if (!n->rx.Idle()) {
            LyrLog(1, "Lyr: Found an corrupted node!\n");
            n->rx.Reset();
        }
        n->rxGeneration = generation;
    }
    if (NodeTlsContext() != nullptr) {
        ReceiveSecure(sock, nodeId, node, generation, wait, mayHold);
        return 0;
    }
    LyrU32 got = 0;
    int err = 0;
    uint32_t start = LyrTickGet();
    int ok = wait == RecvWait::kBlock ? SockRecvQuiet(sock, g_rxChunk, kRecvChunk, &got, &err)
                                      : SockRecvQuietNoWait(sock, g_rxChunk, kRecvChunk, &got, &err);
    if (!ok && (err == EAGAIN || err == EWOULDBLOCK) && wait != RecvWait::kBlock) {
        if (wait != RecvWait::kAgain) t_callerExchange = true;
        return 0;
    }
    uint32_t took = LyrTickGet() - start;

    if (took > MaxRecvInterval().load(std::memory_order_relaxed))
        MaxRecvInterval().store(took, std::memory_order_relaxed);
    if (!ok || got == 0) {
        ReceiveFailed(sock, nodeId, *n, generation, err, std::string());
        return 0;
    }
    return FeedChunk(nodeId, *n, generation, got, mayHold) ? got : 0;
}

// Reads of one secure node in one pass at most: OpenSSL may hold more than
// one readiness announces, so the reader goes on until the link is empty,
// but a node that keeps it busy longer is asked to be read again at the
// next pass, after the others.
constexpr int kSecureReadsPerPass = 16;

void ReceiveSecure(int sock, uint32_t nodeId, NodeInfo& node, uint32_t generation, RecvWait wait, bool mayHold)
    REQUIRES(NodeRxLock()) {
    NodeLink* link = NodePool().LinkOf(nodeId, sock);
    if (link == nullptr) return;
    NodeLinkTakeReadAsk(*link);
    for (int reads = 0; reads < kSecureReadsPerPass; ++reads) {
        size_t got = 0;
        uint32_t start = LyrTickGet();
        LinkRecv r = NodeLinkRecv(*link, g_rxChunk, kRecvChunk, &got);
        uint32_t took = LyrTickGet() - start;
        if (took > MaxRecvInterval().load(std::memory_order_relaxed))
            MaxRecvInterval().store(took, std::memory_order_relaxed);
        switch (r) {
        case LinkRecv::kData:
            if (!FeedChunk(nodeId, node, generation, static_cast<uint32_t>(got), mayHold)) return;
            // Its application has no room: the rest waits, as a plain
            // node's does in its socket (read again once the room is there).
            if (HasHeld(nodeId)) break;
            continue;
        case LinkRecv::kEmpty:
            if (reads == 0 && wait != RecvWait::kBlock) t_callerExchange = true;
            return;
        case LinkRecv::kClosed:
            ReceiveFailed(sock, nodeId, node, generation, 0, std::string());
            return;
        case LinkRecv::kFailed:
            ReceiveFailed(sock, nodeId, node, generation, ECONNRESET, link->session->FailureText());
            return;
        }
        break;
    }
    NodeLinkAskRead(*link);
}

// CallReplyWait's reader: what the node sent so far, read in the caller's
// task. A lossless node stays with the daemon (its held records are the
// daemon's), as does a node another reader is at.
void ReadForReply(uint32_t nodeId) {
    if (Quitting()) return;
    NodeInfo* n = NodePool().GetNode(nodeId);
    if (n == nullptr) return;
    MutexLock hold(NodeRxLock());
    // Only a node without held records anywhere, and not lossless now: the
    // daemon alone holds records, so none of this node's can be waiting
    // while the caller reads it (no new ones are made: the daemon leaves
    // the node alone meanwhile).
    if (n->lossless.load(std::memory_order_relaxed) != 0 || g_heldTotal.load() != 0) {
        g_callerNode.store(0, std::memory_order_relaxed);
        return;
    }
    g_callerNode.store(nodeId, std::memory_order_relaxed);
    int fd = n->sock.load(std::memory_order_relaxed);
    if (fd == -1 || n->used.load(std::memory_order_acquire) == 0 || n->recvEnable.load() == 0) return;
    ReceiveChunk(fd, nodeId, *n, RecvWait::kNoWait, false);
}

void ReadForReplyDone(uint32_t, bool got) {
    g_callerNode.store(0, std::memory_order_relaxed);
    // The caller sleeps: the daemon takes the node back at once rather than
    // at its next look.
    if (!got) SockChangeNotify();
}

constexpr CallReplyReader kReplyReader{&ReadForReply, &ReadForReplyDone};

}  // namespace

bool InPostDaemon() { return t_isPostDaemon; }

namespace {
// Reads the secure links that asked to be read without readiness (OpenSSL
// may hold records it read ahead of the last readiness). True when one of
// them had to be left for later (its records wait for room, or a LyrSend
// caller reads it): the daemon then looks again in a millisecond rather
// than at once.
bool ReadAskedLinks() {
    CNodePool& pool = NodePool();
    bool left = false;
    for (uint32_t id = 1; id <= pool.maxNodeNum && NodeLinkReadsAsked(); ++id) {
        NodeInfo* n = pool.GetNode(id);
        if (n == nullptr || n->recvEnable.load() == 0) continue;
        const int fd = n->sock.load(std::memory_order_relaxed);
        NodeLink* link = pool.LinkOf(id, fd);
        if (link == nullptr || !link->readAsked.load()) continue;
        if (HasHeld(id) || !ReceiveFromNode(fd, id, RecvWait::kNotWhileCallerReads)) left = true;
    }
    return left;
}

// A node whose held records wait for room is not read meanwhile; the node
// a LyrSend caller reads is left to the caller while it reads.
bool NodeHeld(uint32_t id) { return HasHeld(id); }
bool CallerReads(uint32_t id) { return g_callerNode.load(std::memory_order_relaxed) == id; }
}  // namespace

void SvrFdSet(PollSet* set) {
    CNodePool& pool = NodePool();
    set->Clear();
    set->Add(pool.listenSock.load(), 0, 0);
    if (!set->Contains(pool.localOutSock)) set->Add(pool.localOutSock, 0, 0);
    for (uint32_t id = 1; id <= pool.maxNodeNum && set->Size() < LYR_MAX_FDSET_SIZE; ++id) {
        const NodeInfo& n = pool.nodes[id - 1];
        if (n.used.load(std::memory_order_acquire) == 0 || n.recvEnable.load() == 0 || HasHeld(id)) continue;
        if (g_callerNode.load(std::memory_order_relaxed) == id) continue;
        int fd = n.sock.load(std::memory_order_relaxed);
        if (fd == -1) continue;
        set->Add(fd, id, n.generation.load());
    }
}

}  // namespace lyr

using namespace lyr;

extern "C" {

LYR_API void NodeMsgRcv(int sock, LyrU32 nodeId) { ReceiveFromNode(sock, nodeId, RecvWait::kBlock); }

LYR_API int NodeMsgDispatch(int sock) {
    CNodePool& pool = NodePool();
    uint8_t raw[LYR_WIRE_HEADER_LEN] = {};
    bool ok = RecvExactly(sock, raw, sizeof(raw));
    CMessage head;
    LoopbackHeaderDecode(raw, &head);
    const uint16_t length = head.length;
    const uint32_t dstnode = head.dstnode;
    if (ok && length > LYR_MAX_MSG_LEN) return 1;
    RecordPtr relay;
    if (ok && dstnode != 0) {
        relay.reset(RecordAlloc(length, 0));
        ok = relay != nullptr;
    }
    if (ok && length > 0) {
        uint8_t scratch[512];
        uint8_t* body = relay != nullptr ? reinterpret_cast<uint8_t*>(relay->content) : nullptr;
        uint32_t left = length;
        while (ok && left > 0) {
            uint32_t k = body != nullptr ? left : (left < sizeof(scratch) ? left : sizeof(scratch));
            ok = RecvExactly(sock, body != nullptr ? body + (length - left) : scratch, k);
            left -= k;
        }
    }
    if (!ok) {
        SockClose(sock);
        if (pool.localOutSock == sock) pool.localOutSock = -1;
        return 1;
    }
    if (dstnode == 0) return 0;
    if (NodeTlsContext() != nullptr) {
        // Bytes written past the node's writer would break its TLS stream.
        LyrLog(1, "Lyr: dstNode %d: no relay to a secure node.\n", static_cast<int>(dstnode));
        PlatformGlobal().dwGloFailDispNode.fetch_add(1, std::memory_order_relaxed);
        return 1;
    }
    int fd = -1;
    if (!pool.GetSock(dstnode, &fd)) {
        LyrLog(255, "Lyr: dstNode %d (%s) not exists.\n", static_cast<int>(dstnode),
               DottedIp(pool.LastIp(dstnode)).text);
        PlatformGlobal().dwGloFailDispNode.fetch_add(1, std::memory_order_relaxed);
        return 1;
    }
    // The relayed frame carries no alias: only the content was read.
    head.aliaslen = 0;
    uint8_t wire[LYR_WIRE_HEADER_LEN];
    WireHeaderEncode(head, wire);
    SockSend(fd, wire, sizeof(wire));
    if (length > 0) SockSend(fd, relay->content, length);
    return 0;
}

LYR_API void PostDaemon(uintptr_t) {
    BlockSigpipe();
    t_isPostDaemon = true;
    CNodePool& pool = NodePool();
    pool.CloserStarted();
    DaemonWatch watch;
    if (!watch.Open(pool.maxNodeNum)) LyrLog(1, "Lyr: post daemon cannot make its socket set, errno %d\n", errno);
    NodeHandshakes handshakes;
    if (NodeTlsContext() != nullptr && !handshakes.Open())
        LyrLog(1, "Lyr: post daemon cannot make its handshake places, connections will be refused\n");
    SetCallReplyReader(&kReplyReader);
    bool asksLeft = false;
    for (;;) {
        if (Quitting()) {
            SetCallReplyReader(nullptr);
            handshakes.CloseAll(watch);
            watch.Close();
            QuitCleanup();
            return;
        }
        if (g_heldTotal > 0) RetryHeld();
        const bool parked = watch.Sync(&NodeHeld, &CallerReads);
        // While records wait for room, the daemon looks again every
        // millisecond; their nodes are not read meanwhile. While a LyrSend
        // caller reads a node, the daemon looks back every millisecond to
        // take that node again once the caller is done.
        // (The caller's end may come between the sync and the wait.)
        const bool timed = g_heldTotal > 0 || parked;
        // Handshakes wait at most to their deadline; links that asked to be
        // read are read without waiting.
        int limitMs = handshakes.WaitMs();
        if (NodeLinkReadsAsked()) limitMs = asksLeft ? 1 : 0;
        // A node a LyrSend caller has just given back is waited for without
        // the look before sleeping: the caller's next exchange would only
        // keep the daemon looking at traffic that the caller reads itself.
        // So is a node whose reply to a LyrSend the daemon has just handed
        // on, or whose data its caller took first: the caller's next reply
        // is the caller's to read (it looks for it anyway), and a daemon
        // that looks faster would keep racing it for every one.
        const bool callerExchange = watch.Unparked() || t_callerExchange;
        t_callerExchange = false;
        if (timed && (limitMs < 0 || limitMs > 1)) limitMs = 1;
        int ready = limitMs >= 0 ? watch.Wait(limitMs, 0) : watch.Wait(-1, callerExchange ? 0 : kPollSpinUs);
        handshakes.Service(watch);
        asksLeft = NodeLinkReadsAsked() && ReadAskedLinks();
        if (ready == 0 && limitMs >= 0) continue;
        if (ready <= 0) {
            LyrTaskDelay(100);
            continue;
        }
        int loopback = -1;
        for (int i = 0; i < ready; ++i) {
            const DaemonWatch::ReadySocket r = watch.Ready(i);
            if (r.kind == DaemonWatch::Kind::kListen && r.fd != -1 && r.fd == pool.listenSock.load()) {
                for (int k = 0; k < kAcceptsPerPass && AcceptNode(k == 0, handshakes, watch); ++k) {
                }
            } else if (r.kind == DaemonWatch::Kind::kLoopback && r.fd != -1 && r.fd == pool.localOutSock) {
                loopback = r.fd;
            } else if (r.kind == DaemonWatch::Kind::kHandshake) {
                handshakes.Step(r.fd, watch);
            }
        }
        for (int i = 0; i < ready; ++i) {
            const DaemonWatch::ReadySocket r = watch.Ready(i);
            if (r.kind != DaemonWatch::Kind::kNode || r.fd == -1) continue;
            NodeInfo* n = pool.GetNode(r.node);
            // A node deleted (and perhaps registered again) since the watch
            // was synced: its old socket is shut down and waits to be closed.
            if (n == nullptr || n->generation.load() != r.generation || n->sock.load(std::memory_order_relaxed) != r.fd)
                continue;
            // The node's reader is a LyrSend caller for now: its socket is
            // parked rather than reported again and again.
            if (!ReceiveFromNode(r.fd, r.node, RecvWait::kNotWhileCallerReads)) watch.Park(r.node);
        }
        if (loopback != -1) NodeMsgDispatch(loopback);
        // A LyrSend caller reads a node's socket under the lock: no
        // descriptor it may still hold is closed (and its number reused)
        // under it.
        if (pool.HasRetired()) {
            MutexLock hold(NodeRxLock());
            pool.CloseRetired([](void* w, int fd) { static_cast<DaemonWatch*>(w)->Forget(fd); }, &watch);
        }
    }
}

}  // extern "C"
