// The poster's own write of a synchronous exchange's frame.
//
// A LyrSend and its reply are one record each way with the sender waiting:
// handing each to the dispatch task costs a task switch (or a task that
// keeps looking at its queue) on both nodes. When the node's outbox is
// empty and has no writer, the poster takes the writer turn and writes the
// frame itself.
//
// Order: an empty outbox with no writer means every frame posted to the
// node before this one is on the socket already; frames posted meanwhile
// are concurrent with this one and queue behind it in the outbox. What the
// socket does not take goes in front of them, and the turn passes to the
// dispatch task.
#include <cerrno>

#include "core/message.h"
#include "core/platform_global.h"
#include "net/dispatch_pool.h"
#include "net/node_table.h"
#include "net/wire_codec.h"
#include "os/os_internal.h"
#include "os/tcp.h"

namespace lyr {

void CDispatchPool::SendDirect(NodeOutbox& o, uint32_t node, const CMessage& msg, uint32_t generation) {
    CNodePool& pool = NodePool();
    uint8_t header[LYR_WIRE_HEADER_LEN];
    WireHeaderEncode(msg, header);
    IoSlice parts[3] = {{header, LYR_WIRE_HEADER_LEN}, {msg.content, msg.length}, {msg.alias, msg.aliaslen}};
    const size_t size = WireFrameSize(msg);
    size_t sent = 0;
    bool failed = false;
    int err = 0;
    // Another poster writing its own frame to another node holds the
    // direct pin: the task then sends this one.
    const int fd = pool.PinSendSock(node, generation, CNodePool::kDirectPin);
    if (fd != -1) {
        IoSlice rest[3] = {parts[0], parts[1], parts[2]};
        const uint32_t start = LyrTickGet();
        sent = SendWhatFits(fd, rest, 3, &failed);
        err = errno;
        pool.UnpinSendSock(CNodePool::kDirectPin);
        const uint32_t took = LyrTickGet() - start;
        if (took > MaxSendInterval().load(std::memory_order_relaxed))
            MaxSendInterval().store(took, std::memory_order_relaxed);
    }
    if (failed) {
        LyrLog(1, "Lyr: sock send error, errno %d\n", err);
        LyrLog(1, "Lyr:  Dispatchtask send message to node %d (%s) fail.\n", static_cast<int>(node),
               DottedIp(pool.LastIp(node)).text);
        LyrLog(1, "\nLyr: send errno = %d\n", err);
        pool.NodeDelete(node, NODE_DISC_SENDFAIL, generation);
        sent = size;  // the frame is done with; what others queued meanwhile is dropped by the task
    }
    if (sent > 0) msgProcessed.fetch_add(1, std::memory_order_relaxed);
    ChunkList rest;
    if (sent < size) {
        rest = o.CopyOut(parts, 3, sent);
        if (rest.empty()) {
            // Without memory for its rest the stream would stop in mid-frame.
            LyrLog(1, "Lyr:  Dispatchtask send message to node %d (%s) fail.\n", static_cast<int>(node),
                   DottedIp(pool.LastIp(node)).text);
            pool.NodeDelete(node, NODE_DISC_SENDFAIL, generation);
        }
    }
    bool schedule;
    {
        MutexLock hold(o.lock);
        if (!rest.empty()) {
            if (sent > 0) {
                // Counted as taken already (msgProcessed); for the limits
                // and the texts it is a frame on the socket.
                rest.records = 0;
                rest.tail->records = 0;
            }
            o.Prepend(rest);
        }
        schedule = !o.fill.empty();
        if (!schedule) o.writerTurn = false;
    }
    if (schedule) Schedule(node, generation);
}

}  // namespace lyr
