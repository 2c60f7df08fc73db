// node_counters.cpp: the per-node monitoring counters.
#include "net/node_counters.h"

#include "lyr.h"
#include "net/node_table.h"
#include "os/os_internal.h"

namespace lyr {

namespace {

// Indexes a static array by node id, so a lookup needs no lock and a returned reference stays
// valid. A round trip passes through pingSentNs: sending stores the time, and the answer takes it
// out and turns the difference into lastRttUs.
NodeCounters g_counters[kMaxNodeNum + 1];  // [0] is the spare set

}  // namespace

NodeCounters& CountersOfNode(uint32_t id) { return g_counters[id >= 1 && id <= kMaxNodeNum ? id : 0]; }

// Fields are cleared one by one, so a concurrent reader may see old and new values together.
void NodeCountersReset(uint32_t id) {
    NodeCounters& c = CountersOfNode(id);
    c.bytesIn.store(0, std::memory_order_relaxed);
    c.bytesOut.store(0, std::memory_order_relaxed);
    c.heartbeatsSent.store(0, std::memory_order_relaxed);
    c.heartbeatsAnswered.store(0, std::memory_order_relaxed);
    c.pingSentNs.store(0, std::memory_order_relaxed);
    c.lastRttUs.store(kNoRoundTrip, std::memory_order_relaxed);
}

void NodeCountWireBytes(std::atomic<uint64_t>& counter, uint32_t contentLen, uint32_t aliasLen) {
    // Widened before the addition, so the sum cannot wrap at 32 bits.
    counter.fetch_add(LYR_WIRE_HEADER_LEN + uint64_t{contentLen} + aliasLen, std::memory_order_relaxed);
}

void NodePingSent(uint32_t id) {
    int64_t now = MonotonicNs();
    // 0 means no ping outstanding, so a clock reading of 0 or less becomes 1.
    CountersOfNode(id).pingSentNs.store(now > 0 ? static_cast<uint64_t>(now) : 1, std::memory_order_relaxed);
}

void NodePingAnswered(uint32_t id) {
    NodeCounters& c = CountersOfNode(id);
    // The exchange lets one answer claim the ping; a repeated one gets 0.
    uint64_t sent = c.pingSentNs.exchange(0, std::memory_order_relaxed);
    if (sent == 0) return;  // an answer to a ping of an earlier registration, or a repeated one
    int64_t now = MonotonicNs();
    uint64_t us = now > static_cast<int64_t>(sent) ? (static_cast<uint64_t>(now) - sent) / 1000 : 0;
    // 3,500,000 ns give 3500 us; a huge value is capped one below the no-round-trip mark.
    c.lastRttUs.store(us < kNoRoundTrip ? static_cast<uint32_t>(us) : kNoRoundTrip - 1, std::memory_order_relaxed);
}

}  // namespace lyr
