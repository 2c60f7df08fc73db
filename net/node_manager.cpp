// The node-manager application (122): the platform's one-second tick with
// the heartbeat check and the hourly banner, and the answers to the
// heartbeat echoes and pings of the node managers at the other ends.
#include <ctime>
#include <new>

#include "core/layer_hooks.h"
#include "core/platform_global.h"
#include "core/version.h"
#include "net/dispatch_pool.h"
#include "net/net_internal.h"
#include "net/node_counters.h"
#include "net/node_table.h"
#include "os/atomic_field.h"

namespace lyr {

namespace {

constexpr uint16_t kNodeManAppId = 122;
// The upper 16 bits are 0x7A = 122, the value of kNodeManAppId, so the two constants have to
// change together.
constexpr LyrU32 kNodeManInstId = 0x007A0001;
constexpr LyrU32 kTickTimer = 1;
constexpr LyrS32 kTickMs = 1000;
constexpr uint32_t kBannerTicks = 3600;
constexpr const char* kStars = "\n*********************************************************************\n";

class NodeManInstance final : public CInstance {
public:
    void InstanceEntry(CMessage* const msg) override {
        // One stalled node must not stop the heartbeats of the others.
        PostsDoNotWaitScope noWait;
        // Until power-on has been handled, every other message is dropped here, timers and echoes
        // included.
        if (CurState() == 0) {
            if (msg->event == LYR_POWERON) PowerOn();
            return;
        }
        if (msg->type == MSGT_TIMER) {
            if (msg->event == kTickTimer) {
                Tick();
                // Armed again only once Tick() has returned, so the next wait starts after the
                // work. Each tick has to do this itself, or the heartbeat checks would end with
                // it.
                ArmInstanceTimer(this, kTickTimer, kTickMs, 0);
            }
            return;
        }
        uint32_t from = msg->srcnode;
        CNodePool& pool = NodePool();
        switch (msg->event) {
        case LYR_NETBRAECHO:
            // Echoes are answered only for a node that has checking enabled; the ping below is
            // answered without that condition.
            if (pool.IsCheckEnable(from)) post(kNodeManInstId, LYR_NETBRAECHOACK, nullptr, 0, from);
            break;
        case LYR_NETBRAECHOACK:
            pool.MarkAlive(from);
            CountersOfNode(from).heartbeatsAnswered.fetch_add(1, std::memory_order_relaxed);
            break;
        case LYR_NETSTATEST:
            post(kNodeManInstId, LYR_NETSTATESTACK, nullptr, 0, from);
            break;
        case LYR_NETSTATESTACK:
            NodePingAnswered(from);
            LyrPrintf(1, 0, "Lyr: received ping ack message from node %d (%s)\n", static_cast<int>(from),
                      DottedIp(pool.LastIp(from)).text);
            break;
        default:
            break;
        }
    }

private:
    void PowerOn() {
        hourTick_ = 0;
        CNodePool& pool = NodePool();
        {
            // The six counters go to zero as one step for code that holds the same lock, which is
            // why relaxed stores are enough here.
            MutexLock hold(NodeTableLock());
            pool.discTimes.store(0, std::memory_order_relaxed);
            pool.discByConnEcho.store(0, std::memory_order_relaxed);
            pool.discByApp.store(0, std::memory_order_relaxed);
            pool.discBySendFail.store(0, std::memory_order_relaxed);
            pool.discByRecvFail.store(0, std::memory_order_relaxed);
            pool.discByPeerClose.store(0, std::memory_order_relaxed);
        }
        ArmInstanceTimer(this, kTickTimer, kTickMs, 0);
        // Without this step the first tick would be dropped by the state test in InstanceEntry,
        // and as a tick arms its successor, no other would follow.
        NextState(1);
    }

    void Tick() {
        // The count is raised before it is compared: ticks 1 to 3600 pass without a banner, the
        // 3,601st prints it and the count starts again from 0.
        if (++hourTick_ > kBannerTicks) {
            hourTick_ = 0;
            Banner();
        }
        NodePool().ConnCheck();
    }

    static void Banner() {
        LyrLog(1, "%s", kStars);
        char when[64] = {};
        time_t now = time(nullptr);
        // ctime_r writes at most 26 bytes and ends its text with a newline, so the format below
        // has none. On failure the text is made empty.
        if (ctime_r(&now, when) == nullptr) when[0] = '\0';
        LyrLog(1, "Lyr: current time and date:\t\t%s", when);
        LyrPrintf(1, 0, "Lyr version: %s  compile time: %s %s\n", VersionText(), BuildDate(), BuildTime());
        if (StatusMsgOut()) {
            LyrInstShowAll();
            ShowTimers();
            LyrNodeShow();
            LyrAppShow();
            LyrDispatchShow();
        }
        LyrLog(1, "%s", kStars);
    }

    uint32_t hourTick_ = 0;
};

using NodeManApp = CAppTemplate<NodeManInstance, 1, 0>;

}  // namespace

// Returns 1 once the application exists and its power-on message is posted, otherwise 0. The node
// table must have its size by now, because maxNodeNum is passed on to CreateApp.
int NodeManagerStart() {
    CNodePool& pool = NodePool();
    // The object outlives every run of the platform; the application is
    // started again on it by each LyrInit.
    if (pool.nodeManApp == nullptr) pool.nodeManApp = new (std::nothrow) NodeManApp();
    // The null test comes first, so a failed allocation ends in the same log line and CreateApp is
    // not called. If CreateApp fails, the object stays in the pool and the next call uses it
    // again.
    if (pool.nodeManApp == nullptr || pool.nodeManApp->CreateApp("LyrNodeMan", kNodeManAppId, 75,
                                                                 static_cast<uint16_t>(pool.maxNodeNum), 204800) != 0) {
        LyrLog(1, "Lyr: create app LyrNodeMan fail\n");
        return 0;
    }
    // Only this message takes the instance out of state 0, so a start whose post fails counts as
    // failed.
    if (LyrPost(kNodeManInstId, LYR_POWERON, nullptr, 0, 0, 0xFFFB, 0, 2000) != 0) {
        LyrLog(1, "Lyr: invoke LyrNodeMan fail\n");
        return 0;
    }
    return 1;
}

}  // namespace lyr
