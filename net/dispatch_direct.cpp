// The poster's own write of a synchronous exchange's record.
//
// A LyrSend and its reply are one record each way with the sender waiting:
// handing each to the dispatch task costs a task switch (or a task that
// keeps looking at its queue) on both nodes. When nothing else waits for
// the node, the poster writes the frame itself.
//
// Order: the record's reservation is the node's only one (ReservedRecords),
// so every record put for the node before it has left already (the dispatch
// task takes a reservation back only once its record is on the socket or
// dropped); records put meanwhile are concurrent with this one and may go
// either side of it. WireLock keeps the bytes of different writers apart,
// and a frame the socket took only partly keeps the node to its poster
// (directOpen) until it is whole.
#include <cerrno>
#include <cstring>

#include "core/message.h"
#include "net/wire_codec.h"
#include "core/platform_global.h"
#include "net/dispatch_pool.h"
#include "net/node_link.h"
#include "net/node_table.h"
#include "os/atomic_field.h"
#include "os/os_internal.h"
#include "os/tcp.h"

namespace lyr {

namespace {

constinit Mutex g_wireLock;

// How long a partly sent frame waits for the socket between tries.
constexpr int kPartialWaitMs = 5;

// Writes what the socket takes now of the frame's pieces from `*done`
// bytes on; false when the socket failed (errno kept).
bool WriteSome(uint32_t node, int fd, const IoSlice* parts, int count, size_t* done) {
    IoSlice rest[3];
    std::memcpy(rest, parts, sizeof(IoSlice) * static_cast<size_t>(count));
    bool failed;
    *done += NodeLinkSendWhatFits(node, fd, rest, SkipBytes(rest, count, *done), &failed);
    return !failed;
}

}  // namespace

Mutex& WireLock() { return g_wireLock; }

bool CDispatchPool::SendDirect(NodeBacklog& b, uint32_t node, CMessage* msg, uint32_t generation) {
    CNodePool& pool = NodePool();
    if (!WireLock().TryLock()) return false;  // the dispatch task is writing: queue behind it
    int fd = -1;
    if (!b.directOpen) fd = pool.PinSendSock(node, generation, CNodePool::kDirectPin);
    if (fd == -1) {
        // The node is gone (the dispatch task drops the record with its
        // text) or another poster is finishing a frame.
        WireLock().Unlock();
        return false;
    }
    uint8_t header[LYR_WIRE_HEADER_LEN];
    WireHeaderEncode(*msg, header);
    IoSlice parts[3] = {{header, LYR_WIRE_HEADER_LEN}, {msg->content, msg->length}, {msg->alias, msg->aliaslen}};
    int count = 0;
    for (IoSlice& p : parts)
        if (p.len > 0) parts[count++] = p;
    const size_t size = WireFrameSize(*msg);
    size_t done = 0;
    uint32_t start = LyrTickGet();
    bool ok = WriteSome(node, fd, parts, count, &done);
    int err = ok ? 0 : errno;
    if (done == 0) {
        // Nothing went: the dispatch task sends it (or meets the same
        // failure and reports it with its own texts).
        WireLock().Unlock();
        pool.UnpinSendSock(CNodePool::kDirectPin);
        return false;
    }
    msgProcessed.fetch_add(1, std::memory_order_relaxed);
    if (done < size && ok) {
        // The socket is full in mid-frame: the node is this poster's until
        // the frame is whole, within the node's stall limit.
        b.directOpen = true;
        WireLock().Unlock();
        uint32_t limit = StallLimitMs(node);
        uint32_t lastProgress = LyrTickGet();
        while (ok && done < size && LyrTickGet() - lastProgress < limit) {
            WaitWritable(&fd, 1, kPartialWaitMs);
            size_t before = done;
            ok = WriteSome(node, fd, parts, count, &done);
            if (!ok) err = errno;
            if (done != before) lastProgress = LyrTickGet();
        }
        WireLock().Lock();
        b.directOpen = false;
    }
    WireLock().Unlock();
    uint32_t took = LyrTickGet() - start;
    if (took > MaxSendInterval().load(std::memory_order_relaxed))
        MaxSendInterval().store(took, std::memory_order_relaxed);
    pool.UnpinSendSock(CNodePool::kDirectPin);
    if (done < size) {
        // The stream stops in mid-frame: the node cannot be kept.
        if (ok) err = ETIMEDOUT;
        LyrLog(1, "Lyr: sock send error, errno %d\n", err);
        LyrLog(1, "Lyr:  Dispatchtask send message to node %d (%s) fail.\n", static_cast<int>(node),
               DottedIp(pool.LastIp(node)).text);
        LyrLog(1, "\nLyr: send errno = %d\n", err);
        pool.NodeDelete(node, NODE_DISC_SENDFAIL, generation);
    }
    b.Release(1, CostOf(*msg));
    LyrFreeMem(msg);
    return true;
}

}  // namespace lyr
