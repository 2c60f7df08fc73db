// The node listing. It reads the records without the lock: a node changing
// meanwhile may show half old, half new, and nothing is changed.
#include <atomic>
#include <string>

#include "core/platform_global.h"
#include "net/node_link.h"
#include "net/node_table.h"
#include "net/telnet_view.h"

namespace lyr {

namespace {

// Null until a reader is installed. The release store and the acquire load let the listing see
// whatever the installing task wrote before it handed over the pointer.
constinit std::atomic<TelnetViewReader> g_telnetView{nullptr};

TelnetView CurrentTelnetView() {
    // Loaded once, so the test and the call below use the same pointer even if it is replaced in
    // between. With no reader the sockets show as -1 and the port as 0.
    TelnetViewReader reader = g_telnetView.load(std::memory_order_acquire);
    return reader != nullptr ? reader() : TelnetView{-1, 0, -1};
}

// Compared, once per node, with the lines counted since the last pause. A node with an address, no
// peer line and no registrations counts 4, so the pause comes after the sixth such node: five give
// 20, which is not above the limit, six give 24.
constexpr uint32_t kLinesPerPause = 20;
constexpr LyrU32 kPauseMs = 20;

}  // namespace

void SetTelnetViewReader(TelnetViewReader reader) { g_telnetView.store(reader, std::memory_order_release); }

// Prints the process-wide values, then a block for each used record, then the disconnect totals.
// The locks taken here are held for copying and released before the copy is printed.
void CNodePool::Show() {
    CPlatformGlobal& g = PlatformGlobal();
    LyrPrintf(1, 0, "current max message waiting %d\n", static_cast<int>(g.maxWaitingMsg.load()));
    LyrPrintf(1, 0, "current max send interval %d\n",
              static_cast<int>(MaxSendInterval().load(std::memory_order_relaxed)));
    LyrPrintf(1, 0, "current max recv interval %d\n",
              static_cast<int>(MaxRecvInterval().load(std::memory_order_relaxed)));
    LyrPrintf(1, 0, "current max instance interval %d\n", static_cast<int>(g.maxProcTime.load()));
    LyrPrintf(1, 0, "current max node num = %d\n", static_cast<int>(maxNodeNum));
    // The post daemon's one wait covers every node, the listen socket and
    // the loop-back receiver.
    LyrPrintf(1, 0, "current max fdset size = %d\n", static_cast<int>(maxNodeNum) + 2);
    LyrPrintf(1, 0, "node server listen Sock = %d\n", listenSock.load());
    LyrPrintf(1, 0, "node server listen Port = %d\n", listenPort);
    int inSock;
    {
        MutexLock hold(notifyLock);
        inSock = localINSock;
    }
    LyrPrintf(1, 0, "node server localINSock = %d\n", inSock);
    LyrPrintf(1, 0, "node server localOutSock = %d\n", localOutSock.load());
    TelnetView telnet = CurrentTelnetView();
    LyrPrintf(1, 0, "telnetserver sock = %d\n", telnet.listenSock);
    LyrPrintf(1, 0, "telnetserver Port = %d\n", telnet.port);
    LyrPrintf(1, 0, "telnetserver client sock = %d\n", telnet.clientSock);
    // Indexed by the link mode; a value past the end falls back to entry 0, so the read stays
    // inside the array.
    static const char* const kModes[] = {"plain", "TLS certificate", "TLS PSK"};
    const uint32_t mode = NodeTlsMode();
    LyrPrintf(1, 0, "node link mode = %s\n", kModes[mode < 3 ? mode : 0]);

    int listed = 0;
    uint32_t lines = 0;
    // Ids start at 1, so a record sits at index id - 1. Without a table the loop is skipped and
    // the totals still print.
    for (uint32_t id = 1; nodes != nullptr && id <= maxNodeNum; ++id) {
        const NodeInfo& n = nodes[id - 1];
        if (n.used.load() == 0) continue;
        ++listed;
        LyrPrintf(1, 0, "node=%d,sock=%d,", static_cast<int>(id), n.sock.load());
        NodeAddr a{};
        if (LyrGetNodeAddr(id, &a)) {
            // The DottedIp temporary lives until the call ends, so its text can be passed straight
            // on.
            LyrPrintf(1, 0, "localAddr(%s@%d),", DottedIp(a.localIp).text, a.localPort);
            LyrPrintf(1, 0, "peerAddr(%s@%d)\n", DottedIp(a.peerIp).text, a.peerPort);
            lines += 2;
        }
        if (mode != 0) {
            // Returns a copy and takes the table lock itself, so it has to be called before that
            // lock is taken below.
            std::string peer = PeerNameOf(id);
            LyrPrintf(1, 0, "\tpeer=%s\n", peer.empty() ? "?" : peer.c_str());
            ++lines;
        }
        // Copied under the lock, printed after it: printing may wait for
        // the log queue.
        uint16_t apps[kDiscSlots], insts[kDiscSlots];
        uint8_t regs, discHBs;
        uint16_t discTime;
        {
            MutexLock hold(NodeTableLock());
            // Bounds both the copy here and the printing later to the size of the local arrays.
            regs = n.discCBNum < kDiscSlots ? n.discCBNum : static_cast<uint8_t>(kDiscSlots);
            discTime = n.discTime;
            discHBs = n.discHBs;
            for (uint8_t i = 0; i < regs; ++i) {
                apps[i] = n.discApp[i];
                insts[i] = n.discInst[i];
            }
        }
        LyrPrintf(1, 0, "\tmsgSend=%d,msgRecv=%d,discCBNum=%d,discTime=%d,discHBs=%d\n",
                  static_cast<int>(n.msgSend.load(std::memory_order_relaxed)),
                  static_cast<int>(n.msgRecv.load(std::memory_order_relaxed)), regs, discTime, discHBs);
        lines += 2;
        if (regs > 0) {
            LyrPrintf(1, 0, "Disconnect inform apps: ");
            for (uint8_t i = 0; i < regs; ++i) LyrPrintf(1, 0, "%d,%d ", apps[i], insts[i]);
            LyrPrintf(1, 0, "\n");
            lines += regs + 2u;
        }
        if (lines > kLinesPerPause) {
            LyrTaskDelay(kPauseMs);
            lines = 0;
        }
    }
    // The total can exceed the sum of the four reasons: NodeDelete counts a deletion for another
    // reason in the total alone.
    LyrPrintf(1, 0,
              "Total node num listed is %d\nTotal node disconnect times is %d\nnode disconnect by "
              "ConnEcho is %d\nnode disconnect by app is %d\nnode disconnect by send fail is "
              "%d\nnode disconnect by recv fail is %d\n",
              listed, discTimes.load(std::memory_order_relaxed), discByConnEcho.load(std::memory_order_relaxed),
              discByApp.load(std::memory_order_relaxed), discBySendFail.load(std::memory_order_relaxed),
              discByRecvFail.load(std::memory_order_relaxed));
}

}  // namespace lyr

extern "C" LYR_API void LyrNodeShow(void) { lyr::NodePool().Show(); }
