// How LyrInit and LyrQuit reach the node layer.
#include "net/net_lifecycle.h"

#include "core/platform_global.h"
#include "net/dispatch_pool.h"
#include "net/net_internal.h"
#include "net/node_tcp.h"
#include "net/node_table.h"
#include "os/task_list.h"
#include "os/tcp.h"

namespace lyr {

namespace {

// Descriptors besides the node sockets: mailboxes need none, but log files,
// the loop-back pair, listeners and the host's own files do.
constexpr uint64_t kSpareDescriptors = 256;

// Whether the post daemon of this run was started (start-up and shutdown
// only, under the platform's initLock).
constinit bool g_postDaemonStarted = false;

void CloseLoopback() {
    CNodePool& pool = NodePool();
    {
        MutexLock hold(pool.notifyLock);
        if (pool.localINSock != -1) {
            SockClose(pool.localINSock);
            pool.localINSock = -1;
        }
    }
}

}  // namespace

int NodeTableCreate(uint32_t maxNodeNum, uint32_t dispatchQueueLen) {
    if (!NodePool().Create(maxNodeNum, dispatchQueueLen)) return 0;
    RaiseDescriptorLimit(NodePool().maxNodeNum + kSpareDescriptors);
    return 1;
}

int DispatchStart() { return DispatchSysInit(); }

int LoopbackPairCreate() {
    CNodePool& pool = NodePool();
    int sender = -1;
    int receiver = -1;
    if (!MakeLoopbackPair(&sender, &receiver)) return 0;
    {
        MutexLock hold(pool.notifyLock);
        pool.localINSock = sender;
    }
    pool.localOutSock = receiver;
    return 1;
}

int PostDaemonStart() {
    uint32_t id = 0;
    LyrTaskHandle t = LyrTaskCreate(PostDaemon, "LyrPostDaemon", 70, 262144, 0, 0, &id);
    if (t == nullptr) return 0;
    g_postDaemonStarted = true;
    TaskRegistry().Add(t, id, "LyrPostDaemon");
    return 1;
}

int NodePoolStart() {
    if (!NodePool().ResetRecords()) return 0;
    return NodeManagerStart();
}

void LoopbackSenderClose() {
    CloseLoopback();
    g_postDaemonStarted = false;
}

void DispatchStop() { DispatchSysExit(); }

void NetUndoStart() {
    // Closing the sender ends a running post daemon, which closes the
    // receiver; without one, the receiver is closed here.
    CloseLoopback();
    CNodePool& pool = NodePool();
    if (!g_postDaemonStarted && pool.localOutSock != -1) {
        SockClose(pool.localOutSock);
        pool.localOutSock = -1;
    }
    g_postDaemonStarted = false;
    DispatchSysExit();
}

}  // namespace lyr
