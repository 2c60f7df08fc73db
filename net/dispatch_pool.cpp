#include "net/dispatch_pool.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/platform_global.h"
#include "net/node_table.h"
#include "net/node_trace.h"
#include "core/message.h"
#include "os/os_internal.h"
#include "os/task_list.h"
#include "os/spin_wait.h"
#include "os/tcp.h"

namespace lyr {

namespace {

constinit CDispatchPool g_dispatchPool;

// Records sent with one vectored write at most, and the bytes after which a
// run is cut (a run never mixes nodes, so cutting keeps the order).
constexpr uint32_t kMaxRun = 256;
constexpr size_t kMaxRunBytes = 256 * 1024;

// How long the task looks at an empty queue before it sleeps, when its
// previous wait was no longer than this: the next record of a quick
// exchange (a LyrSend's reply, the next request) then costs no wake-up,
// while a task that waits longer than that goes straight to sleep.
constexpr int64_t kQueueSpinNs = 200 * 1000;

size_t WireSize(const CMessage* m) {
    return LYR_WIRE_HEADER_LEN + static_cast<size_t>(m->length) + m->aliaslen;
}

// Writes every byte described by iov[0..count), advancing over short writes.
bool SendAll(int fd, IoSlice* iov, int count) {
    while (count > 0) {
        long sent = SendVector(fd, iov, count);
        if (sent < 0) return false;
        while (count > 0 && static_cast<size_t>(sent) >= iov->len) {
            sent -= static_cast<long>(iov->len);
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->base = static_cast<char*>(iov->base) + sent;
            iov->len -= static_cast<size_t>(sent);
        }
    }
    return true;
}

}  // namespace

CDispatchPool& DispatchPool() { return g_dispatchPool; }

int CDispatchPool::Start() {
    if (maxMsgWaiting == 0 || mbWrite.load() != nullptr) return 0;
    {
        MutexLock hold(counterLock);
        msgIncome = 0;
        msgWaitingTop = 0;
    }
    msgProcessed = 0;
    curSendNode = 0;
    LyrMbHandle r = nullptr;
    LyrMbHandle w = nullptr;
    if (!LyrCreateMailbox("LyrDispatchMailBox", maxMsgWaiting, sizeof(DispatchItem), &r, &w))
        return 0;
    mbRead = r;
    mbWrite.store(w);
    uint32_t id = 0;
    LyrTaskHandle t = LyrTaskCreate(DispatchTaskEntry, "LyrDispatchTask", 70, 40960, 0, 0, &id);
    if (t == nullptr) {
        mbWrite.store(nullptr);
        LyrCloseMailbox(r, w);
        mbRead = nullptr;
        return 0;
    }
    task = t;
    taskId = id;
    TaskRegistry().Add(t, id, "LyrDispatchTask");
    return 1;
}

void CDispatchPool::Stop() {
    posters_.fetch_add(1);
    LyrMbHandle w = mbWrite.load();
    if (w == nullptr) {
        posters_.fetch_sub(1);
        return;
    }
    auto* rec = static_cast<CMessage*>(LyrAllocMem(sizeof(CMessage)));
    if (rec != nullptr) {
        std::memset(rec, 0, sizeof(*rec));
        rec->event = LYR_QUIT;
        DispatchItem item{rec, 0, 0, DispatchItem::kQuit};
        if (!LyrSndMsg(w, &item, sizeof(item), 2000)) {
            LyrFreeMem(rec);
            std::printf("Lyr: send message to mailbox failed in LyrQuit().\n");
        }
    } else {
        std::printf("Lyr: send message to mailbox failed in LyrQuit().\n");
    }
    posters_.fetch_sub(1);
}

int CDispatchPool::NodeMsgPost(uint32_t node, CMessage* msg, uint32_t stamp) {
    posters_.fetch_add(1);
    LyrMbHandle w = mbWrite.load();
    {
        MutexLock hold(counterLock);
        ++msgIncome;
        uint32_t done = msgProcessed.load(std::memory_order_relaxed);
        if (msgIncome > done && msgIncome - done > msgWaitingTop) msgWaitingTop = msgIncome - done;
    }
    curSendNode.store(node, std::memory_order_relaxed);
    DispatchItem item{msg, node, stamp, DispatchItem::kMessage};
    bool ok = w != nullptr && LyrSndMsg(w, &item, sizeof(item), 2000);
    posters_.fetch_sub(1);
    if (!ok) {
        LyrFreeMem(msg);
        LyrLog(1, "Lyr: send message failed in CDispatchPool::NodeMsgPost().\n");
        MutexLock hold(counterLock);
        if (msgIncome > 0) --msgIncome;
        return 1;
    }
    if (NodeInfo* n = NodePool().GetNode(node); n != nullptr && AtomicLoad(n->regStamp) == stamp)
        AtomicAdd(n->msgSend, 1, std::memory_order_relaxed);
    return 0;
}

uint32_t CDispatchPool::TakeBatch(DispatchItem* items, uint32_t cap) {
    int64_t start = 0;
    queueSpin_.Spin(kQueueSpinNs, [this] { return LyrMBAvailMsgs(mbRead, sizeof(DispatchItem)) != 0; },
                    &start);
    LyrU32 got = 0;
    int rc = LyrRcvMsg(mbRead, -1, &items[0], sizeof(DispatchItem), &got);
    queueSpin_.Ended(start);
    if (!rc || got == 0) {
        LyrLog(1, "Lyr: dispatch task LyrRevMsg fail, ret=%d, lenrcv=%d.\n", rc,
               static_cast<int>(got));
        // A queue that keeps failing must not turn this task into a busy
        // loop that floods the log.
        LyrTaskDelay(100);
        return 0;
    }
    uint32_t n = 1;
    // Whatever is queued already comes without waiting.
    uint32_t ready = LyrMBAvailMsgs(mbRead, sizeof(DispatchItem));
    while (n < cap && ready > 0 && items[n - 1].kind != DispatchItem::kQuit) {
        got = 0;
        if (!LyrRcvMsg(mbRead, -1, &items[n], sizeof(DispatchItem), &got) || got == 0) break;
        ++n;
        --ready;
    }
    return n;
}

// Checks one record before it is sent: false when it was dropped (and freed).
bool CDispatchPool::CheckItem(DispatchItem& item) {
    CMessage* m = item.msg;
    CNodePool& pool = NodePool();
    if (m->length > LYR_MAX_MSG_LEN) {
        LyrLog(1,
               "Lyr: dispatch task to node %d (%s) message length error, message length=%d, "
               "alias length=%d.\n",
               static_cast<int>(m->dstnode), DottedIp(pool.LastIp(m->dstnode)).text, m->length,
               m->aliaslen);
        LyrFreeMem(m);
        return false;
    }
    if (item.node == 0 || item.node > pool.maxNodeNum) {
        LyrLog(1, "Lyr: system error: internal message to out dispatch queue\n");
        LyrLog(1, "pMsg srcnode(%d) dstnode(%d) dstid(%d) srcid(%d) type(%d) event(%d) length(%d)\n",
               static_cast<int>(m->srcnode), static_cast<int>(m->dstnode),
               static_cast<int>(m->dstid), static_cast<int>(m->srcid), m->type, m->event,
               m->length);
        LyrFreeMem(m);
        return false;
    }
    return true;
}

void CDispatchPool::SendRun(DispatchItem* items, uint32_t n) {
    CNodePool& pool = NodePool();
    uint32_t node = items[0].node;
    int fd = pool.PinSendSock(node, items[0].stamp);
    if (fd == -1) {
        for (uint32_t i = 0; i < n; ++i) {
            LyrFreeMem(items[i].msg);
            LyrLog(255, "Lyr: dispatch task to node %d (%s) not exists.\n", static_cast<int>(node),
                   DottedIp(pool.LastIp(node)).text);
            G().dwGloFailDispNode.fetch_add(1, std::memory_order_relaxed);
        }
        return;
    }
    static uint8_t headers[kMaxRun][LYR_WIRE_HEADER_LEN];  // dispatch task only
    static IoSlice iov[kMaxRun * 3];
    int count = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const CMessage* m = items[i].msg;
        WireHeaderEncode(*m, headers[i]);
        iov[count++] = IoSlice{headers[i], LYR_WIRE_HEADER_LEN};
        if (m->length > 0) iov[count++] = IoSlice{m->content, m->length};
        if (m->aliaslen > 0) iov[count++] = IoSlice{m->alias, m->aliaslen};
    }
    uint32_t start = LyrTickGet();
    bool ok = SendAll(fd, iov, count);
    int err = errno;
    uint32_t took = LyrTickGet() - start;
    pool.UnpinSendSock();
    if (took > MaxSendInterval().load(std::memory_order_relaxed))
        MaxSendInterval().store(took, std::memory_order_relaxed);
    for (uint32_t i = 0; i < n; ++i) LyrFreeMem(items[i].msg);
    if (ok) return;
    LyrLog(1, "Lyr: sock send error, errno %d\n", err);
    LyrLog(1, "Lyr:  Dispatchtask send message to node %d (%s) fail.\n", static_cast<int>(node),
           DottedIp(pool.LastIp(node)).text);
    LyrLog(1, "\nLyr: send errno = %d\n", err);
    pool.NodeDelete(node, NODE_DISC_SENDFAIL, items[0].stamp);
}

void CDispatchPool::SendTraced(DispatchItem& item) {
    uint32_t node = item.node;
    if (NodePool().GetNode(node) == nullptr) {
        SendRun(&item, 1);  // drops it with the "not exists" text
        return;
    }
    LyrPrintf(1, 0, "Lyr : Start Send a massage to node %d\r\n", static_cast<int>(node));
    TraceNodeMessage("\nLyr: message send to node %d\n", node, item.msg);
    uint32_t failsBefore = AtomicLoad(NodePool().discBySendFail, std::memory_order_relaxed);
    SendRun(&item, 1);
    if (AtomicLoad(NodePool().discBySendFail, std::memory_order_relaxed) != failsBefore)
        LyrPrintf(1, 0, "Lyr : End Send a massage to node %d error\r\n", static_cast<int>(node));
    else
        LyrPrintf(1, 0, "Lyr : End Send a massage to node %d\r\n", static_cast<int>(node));
}

LyrMbHandle CDispatchPool::DrainAfterQuit() {
    LyrMbHandle w = mbWrite.exchange(nullptr);
    // Posters that saw the mailbox open finish their put; their records are
    // released here, never sent and never leaked.
    for (;;) {
        while (LyrMBAvailMsgs(mbRead, sizeof(DispatchItem)) > 0) {
            DispatchItem item{};
            LyrU32 got = 0;
            if (!LyrRcvMsg(mbRead, -1, &item, sizeof(item), &got) || got == 0) break;
            LyrFreeMem(item.msg);
        }
        if (posters_.load() == 0 && LyrMBAvailMsgs(mbRead, sizeof(DispatchItem)) == 0) break;
        LyrTaskDelay(1);
    }
    return w;
}

uint32_t CDispatchPool::HandleNext(DispatchItem* items, uint32_t n) {
    static DispatchItem run[kMaxRun];  // dispatch task only
    msgProcessed.fetch_add(1, std::memory_order_relaxed);
    if (!CheckItem(items[0])) return 1;
    if (AtomicLoad(NodePool().sendTrace, std::memory_order_relaxed) != 0) {
        SendTraced(items[0]);
        return 1;
    }
    // The run: this record and the following ones for the same
    // registration, as long as they pass their checks.
    uint32_t k = 0;
    size_t bytes = WireSize(items[0].msg);
    run[k++] = items[0];
    while (k < n && items[k].kind == DispatchItem::kMessage && items[k].node == run[0].node &&
           items[k].stamp == run[0].stamp && items[k].msg->length <= LYR_MAX_MSG_LEN &&
           bytes < kMaxRunBytes) {
        msgProcessed.fetch_add(1, std::memory_order_relaxed);
        bytes += WireSize(items[k].msg);
        run[k] = items[k];
        ++k;
    }
    SendRun(run, k);
    return k;
}

void CDispatchPool::ShutDown(DispatchItem& quit) {
    msgProcessed.fetch_add(1, std::memory_order_relaxed);
    LyrFreeMem(quit.msg);
    LyrMbHandle w = DrainAfterQuit();
    LyrCloseMailbox(mbRead, w);
    mbRead = nullptr;
    task = nullptr;
    taskId = 0;
}

void CDispatchPool::Run() {
    static DispatchItem items[kMaxRun];  // dispatch task only
    for (;;) {
        const uint32_t n = TakeBatch(items, kMaxRun);
        for (uint32_t i = 0; i < n;) {
            if (items[i].kind == DispatchItem::kQuit) {
                ShutDown(items[i]);
                return;
            }
            i += HandleNext(&items[i], n - i);
        }
    }
}

void CDispatchPool::Show() {
    LyrPrintf(1, 0, "current dipatchtask id %d\n", 0);
    LyrPrintf(1, 0, "current send message to node %d\n", static_cast<int>(curSendNode.load()));
    LyrPrintf(1, 0, "maxMsgWaiting %d\n", static_cast<int>(maxMsgWaiting));
    uint32_t income;
    uint32_t waitingTop;
    {
        MutexLock hold(counterLock);
        income = msgIncome;
        waitingTop = msgWaitingTop;
    }
    LyrPrintf(1, 0, "msgIncome %d\n", static_cast<int>(income));
    LyrPrintf(1, 0, "msgProcessed %d\n", static_cast<int>(msgProcessed.load()));
    LyrPrintf(1, 0, "msgWaitingTop %d\n", static_cast<int>(waitingTop));
}

}  // namespace lyr

extern "C" {

LYR_API int DispatchSysInit(void) { return lyr::DispatchPool().Start(); }

LYR_API void DispatchSysExit(void) { lyr::DispatchPool().Stop(); }

LYR_API void DispatchTaskEntry(uintptr_t) {
    lyr::BlockSigpipe();
    lyr::DispatchPool().Run();
}

LYR_API int LyrSockSend(int sock, const void* buf, LyrU32 length) {
    if (sock == -1 || buf == nullptr) return 0;
    LyrU32 sent = 0;
    while (sent < length) {
        lyr::IoSlice iov{const_cast<char*>(static_cast<const char*>(buf)) + sent, length - sent};
        long n = lyr::SendVector(sock, &iov, 1);
        if (n < 0) {
            LyrLog(1, "Lyr: sock send error, errno %d\n", errno);
            return 0;
        }
        sent += static_cast<LyrU32>(n);
    }
    return 1;
}

}  // extern "C"
