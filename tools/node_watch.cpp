// node_watch.cpp: the node watcher of lyrhost.
#include "tools/node_watch.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lyr.h"
#include "os/byte_order.h"
#include "tools/cli_args.h"

namespace lyr::tools {

namespace {

// InstanceEntry takes LYR_POWERON only in this instance, so the scan timer starts in one instance
// and not in both.
constexpr uint16_t kScanner = 1;
// Instances are numbered from 1, so told is indexed by instance - 1, and Told turns away numbers
// outside 1 to kInstances.
constexpr uint16_t kInstances = 2;
constexpr LyrU32 kScanTimer = 1;
constexpr LyrS32 kScanMs = 100;

// What the watcher knows of one node id: the connection it registered for
// and how often each instance was told of its deletion.
struct Watched {
    // Told clears only this flag; ip and port stay, so that the "down" line can still print them.
    bool up = false;
    uint32_t ip = 0;
    uint16_t port = 0;
    uint32_t told[kInstances] = {};
};

// StartNodeWatch fills this before the application exists, and no lock guards it.
struct WatchState {
    uint32_t maxNodes = 0;
    uint16_t hbInterval = 10;
    uint8_t hbCount = 3;
    std::vector<Watched> nodes;  // index id - 1
    uint32_t toldTotal = 0;
    uint32_t duplicates = 0;
};

// Only the watcher's application task touches it.
WatchState g_watch;

uint64_t WallMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// The same instant as people read it: "2027-01-03 13:20:01.123 UTC".
std::string Readable(uint64_t ms) {
    time_t secs = static_cast<time_t>(ms / 1000);
    tm parts{};
    gmtime_r(&secs, &parts);
    char text[40];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    std::snprintf(text + n, sizeof text - n, ".%03u UTC", static_cast<unsigned>(ms % 1000));
    return text;
}

class WatchInstance : public CInstance {
public:
    void InstanceEntry(CMessage* const msg) override {
        if (msg->type == MSGT_TIMER && msg->event == kScanTimer) {
            Scan();
            SetTimer(kScanTimer, kScanMs, 0);
        } else if (msg->event == LYR_POWERON && GetInsID() == kScanner) {
            Scan();
            SetTimer(kScanTimer, kScanMs, 0);
        } else if (msg->event == LYR_DISCONNECT && msg->length == 4 && msg->srcnode == 0) {
            // Only this process's node table tells of a lost node.
            LyrU32 id = 0;
            std::memcpy(&id, msg->content, 4);
            Told(id);
        } else if (msg->event == kWatchListEvent && (msg->type == MSGT_CALL_SEND || msg->type == MSGT_INST_SEND)) {
            AnswerList(msg->srcnode);
        }
    }

private:
    static void Scan() {
        WatchState& w = g_watch;
        for (uint32_t id = 1; id <= w.maxNodes; ++id) {
            Watched& n = w.nodes[id - 1];
            // The table's copy of the address costs no system call; the
            // socket's ends are asked only for a node not yet known.
            uint32_t tableIp = LyrNodeIpGet(id);
            if (tableIp == 0 || (n.up && n.ip == tableIp)) continue;
            NodeAddr a{};
            if (LyrGetNodeAddr(id, &a) == 0) continue;
            // A node deleted and registered again between two looks has
            // another peer end; its predecessor's message is on its way.
            if (n.up && n.ip == a.peerIp && n.port == a.peerPort) continue;
            n = Watched{};
            n.up = true;
            n.ip = a.peerIp;
            n.port = a.peerPort;
            LyrSetHBParam(id, w.hbInterval, w.hbCount);
            for (uint16_t inst = 1; inst <= kInstances; ++inst) LyrNodeDiscCBRegQ(id, kWatchApp, inst);
            uint64_t now = WallMs();
            std::printf("lyrhost: node %" PRIu32 " up: %s:%u at %" PRIu64 " [%s]\n", id, DottedIp(n.ip).c_str(), n.port,
                        now, Readable(now).c_str());
            std::fflush(stdout);
        }
    }

    void Told(LyrU32 id) {
        WatchState& w = g_watch;
        uint16_t inst = GetInsID();
        if (id == 0 || id > w.maxNodes || inst < 1 || inst > kInstances) return;
        Watched& n = w.nodes[id - 1];
        uint32_t times = ++n.told[inst - 1];
        ++w.toldTotal;
        if (times > 1) ++w.duplicates;
        n.up = false;
        uint64_t now = WallMs();
        std::printf("lyrhost: node %" PRIu32 " down: %s:%u at %" PRIu64 ", instance %u told %" PRIu32
                    " time%s%s [%s]\n",
                    id, DottedIp(n.ip).c_str(), n.port, now, inst, times, times == 1 ? "" : "s",
                    times == 1 ? "" : " (DUPLICATE)", Readable(now).c_str());
        std::fflush(stdout);
    }

    // Reads the node table itself, not g_watch.nodes, so a node can be listed before Scan has seen
    // it. Only the two message counters come from the watcher's state.
    void AnswerList(uint32_t asker) {
        WatchState& w = g_watch;
        constexpr size_t kRoom = (LYR_MAX_MSG_LEN - kWatchListHead) / kWatchListEntry;
        std::vector<uint8_t> out(kWatchListHead);
        uint32_t total = 0;
        for (uint32_t id = 1; id <= w.maxNodes; ++id) {
            NodeAddr a{};
            if (id == asker || !LyrIsValidTcpNode(id) || LyrGetNodeAddr(id, &a) == 0) continue;
            ++total;
            // Continues instead of stopping, so total still counts nodes that no longer fit in the
            // message.
            if (total > kRoom) continue;
            size_t at = out.size();
            out.resize(at + kWatchListEntry);
            // An entry is the id at offset 0, the address at 4 and the port at 8, ten bytes
            // together. The address is copied unconverted.
            PutBe32(out.data(), at, id);
            std::memcpy(&out[at + 4], &a.peerIp, 4);
            PutBe16(out.data(), at + 8, a.peerPort);
        }
        PutBe32(out.data(), 0, total);
        PutBe32(out.data(), 4, w.toldTotal);
        PutBe32(out.data(), 8, w.duplicates);
        // The number of entries follows from the size: 46 bytes give (46 - 16) / 10 = 3. It is
        // smaller than total when the listing was cut.
        PutBe32(out.data(), 12, static_cast<uint32_t>((out.size() - kWatchListHead) / kWatchListEntry));
        SetSyncAck(out.data(), static_cast<uint16_t>(out.size()));
    }
};

CAppTemplate<WatchInstance, kInstances, 0> g_watchApp;

}  // namespace

bool StartNodeWatch(uint32_t maxNodes, uint16_t hbInterval, uint8_t hbCount) {
    g_watch.maxNodes = maxNodes;
    g_watch.hbInterval = hbInterval;
    g_watch.hbCount = hbCount;
    // Sized before CreateApp, because Scan and Told index it without checking its size.
    g_watch.nodes.assign(maxNodes, Watched{});
    // The queue holds a disconnect message for every node of a full table.
    uint16_t queue = static_cast<uint16_t>(maxNodes * kInstances + 64 > 60000 ? 60000 : maxNodes * kInstances + 64);
    // For 1000 nodes the queue length is 1000 * 2 + 64 = 2064; above 29968 nodes the cap of 60000
    // applies, which keeps the value within uint16_t.
    if (g_watchApp.CreateApp("LyrHostWatch", kWatchApp, 90, queue, 204800) != LYR_OK) {
        std::fprintf(stderr, "lyrhost: --watch: the watcher application did not start\n");
        return false;
    }
    // This message starts the first scan, which sets the timer; creating the application alone
    // does not post it.
    if (LyrPost(LYR_MAKE_ID(kWatchApp, kScanner), LYR_POWERON, nullptr, 0, 0, 0, 0, 2000) != LYR_OK) {
        std::fprintf(stderr, "lyrhost: --watch: the watcher did not take its first message\n");
        return false;
    }
    return true;
}

}  // namespace lyr::tools
