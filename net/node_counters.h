// node_counters.h: the per-node counters that monitoring reads (bytes each
// way, heartbeats, the last ping's round trip), apart from the node table so
// that reading them never takes tableLock. Every field is a relaxed atomic:
// the post daemon, the dispatch task and the node manager add to them, any
// task reads them.
#ifndef LYR_NET_NODE_COUNTERS_H
#define LYR_NET_NODE_COUNTERS_H

#include <atomic>
#include <cstdint>

namespace lyr {

inline constexpr uint32_t kNoRoundTrip = 0xFFFFFFFFu;

struct NodeCounters {
    std::atomic<uint64_t> bytesIn{0};
    std::atomic<uint64_t> bytesOut{0};
    std::atomic<uint32_t> heartbeatsSent{0};
    std::atomic<uint32_t> heartbeatsAnswered{0};
    std::atomic<uint64_t> pingSentNs{0};  // 0: no ping outstanding
    std::atomic<uint32_t> lastRttUs{kNoRoundTrip};
};

// The counters of node `id` (1..10240); other ids share one spare set.
NodeCounters& CountersOfNode(uint32_t id);
// Clears them for a new registration of the id (node table, Regist).
void NodeCountersReset(uint32_t id);
// Bytes of one message on the wire: the header, the content and the alias.
void NodeCountWireBytes(std::atomic<uint64_t>& counter, uint32_t contentLen, uint32_t aliasLen);
// The ping to the node leaves now; its answer sets the round trip.
void NodePingSent(uint32_t id);
void NodePingAnswered(uint32_t id);

}  // namespace lyr

#endif  // LYR_NET_NODE_COUNTERS_H
