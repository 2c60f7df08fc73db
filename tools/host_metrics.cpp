// host_metrics.cpp: the platform's counters in the Prometheus text format.
#include "tools/host_metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>

#include "lyr.h"
#include "tools/cli_args.h"
#include "tools/host_process_metrics.h"

namespace lyr::tools {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Turns the platform's application, node and global counters into metric families and serves them
// over HTTP. On a scrape the exposer calls PlatformCollectable, which runs CollectPlatformMetrics;
// that passes one vector through three collectors, which build families with Family, fill them
// with Add and move them into it. HostMetrics owns both the exposer and the collectable. It has to
// be stopped before the platform quits, because a scrape calls into the platform.
constexpr LyrU32 kMaxNodesScraped = 10240;

// Several workers, so that a client that connects and sends nothing holds
// one of them and not the endpoint; each waits at most this long for a
// request before it closes the connection.
constexpr const char* kWorkers = "4";
constexpr const char* kRequestTimeoutMs = "5000";

// Why ADDR:PORT cannot be listened on, as the system says it ("Address
// already in use"); empty when a socket of our own can bind it, or the
// address is not IPv4.
std::string BindError(const std::string& addrPort) {
    std::string::size_type colon = addrPort.rfind(':');
    if (colon == std::string::npos) return "";
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (inet_pton(AF_INET, addrPort.substr(0, colon).c_str(), &sa.sin_addr) != 1) return "";
    int port = std::atoi(addrPort.c_str() + colon + 1);
    if (port <= 0 || port > 65535) return "";
    sa.sin_port = htons(static_cast<uint16_t>(port));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    std::string why;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) why = std::strerror(errno);
    close(fd);
    return why;
}

MetricFamily Family(const char* name, const char* help, MetricType type) {
    MetricFamily f;
    f.name = name;
    f.help = help;
    f.type = type;
    return f;
}

// Stores the value in the member that matches the family's type, since the exposition text is
// written from that member. A third metric type would land in the gauge here and needs its own
// branch. Labels come by value, so a caller can reuse one list for several families.
void Add(MetricFamily& f, std::vector<ClientMetric::Label> labels, double value) {
    ClientMetric m;
    m.label = std::move(labels);
    if (f.type == MetricType::Counter) {
        m.counter.value = value;
    } else {
        m.gauge.value = value;
    }
    f.metric.push_back(std::move(m));
}

void CollectApps(std::vector<MetricFamily>& out) {
    std::vector<LyrAppStats> apps(LYR_MAX_APP_NUM);
    // The buffer starts at full size and is then cut to the count the call returns, so the loop
    // below meets no blank entries.
    apps.resize(LyrAppStatsGet(apps.data(), static_cast<LyrU32>(apps.size())));
    auto delivered =
        Family("lyr_app_delivered_total", "Records the application's task has handled.", MetricType::Counter);
    auto dropped =
        Family("lyr_app_dropped_total", "Posts refused because the application's queue was full.", MetricType::Counter);
    auto waiting =
        Family("lyr_app_waiting", "Records posted to the application and not yet handled.", MetricType::Gauge);
    for (const LyrAppStats& a : apps) {
        std::vector<ClientMetric::Label> l{{"app", std::to_string(a.appId)}, {"name", a.name}};
        Add(delivered, l, a.delivered);
        Add(dropped, l, a.dropped);
        Add(waiting, l, a.waiting);
    }
    out.push_back(std::move(delivered));
    out.push_back(std::move(dropped));
    out.push_back(std::move(waiting));
}

void CollectNodes(std::vector<MetricFamily>& out) {
    // Room for 10240 nodes equals the upper limit of --nodes, so a full table fits; raise the two
    // together.
    std::vector<LyrNodeStats> nodes(kMaxNodesScraped);
    nodes.resize(LyrNodeStatsGet(nodes.data(), static_cast<LyrU32>(nodes.size())));
    auto msgs =
        Family("lyr_node_messages_total", "Messages exchanged with the node, by direction.", MetricType::Counter);
    auto bytes =
        Family("lyr_node_bytes_total", "Wire bytes (header, content, alias) exchanged with the node, by direction.",
               MetricType::Counter);
    auto hbSent = Family("lyr_node_heartbeats_sent_total", "Heartbeat echoes sent to the node.", MetricType::Counter);
    auto hbAnswered =
        Family("lyr_node_heartbeats_answered_total", "Heartbeat echoes the node answered.", MetricType::Counter);
    auto rtt = Family("lyr_node_ping_round_trip_seconds", "Round trip of the last answered ping of the node.",
                      MetricType::Gauge);
    for (const LyrNodeStats& n : nodes) {
        std::string id = std::to_string(n.nodeId), peer = DottedIp(n.peerIp);
        Add(msgs, {{"node", id}, {"peer", peer}, {"direction", "in"}}, n.msgsIn);
        Add(msgs, {{"node", id}, {"peer", peer}, {"direction", "out"}}, n.msgsOut);
        Add(bytes, {{"node", id}, {"peer", peer}, {"direction", "in"}}, static_cast<double>(n.bytesIn));
        Add(bytes, {{"node", id}, {"peer", peer}, {"direction", "out"}}, static_cast<double>(n.bytesOut));
        Add(hbSent, {{"node", id}, {"peer", peer}}, n.heartbeatsSent);
        Add(hbAnswered, {{"node", id}, {"peer", peer}}, n.heartbeatsAnswered);
        // A node without an answered ping gets no sample, where a zero would read as an instant
        // answer. Otherwise microseconds become seconds: 2500 gives 0.0025.
        if (n.lastRttUs != LYR_STATS_NO_RTT) Add(rtt, {{"node", id}, {"peer", peer}}, n.lastRttUs / 1e6);
    }
    // The list holds pointers so that the families can be moved out; a braced list of the families
    // themselves would hold copies.
    for (auto* f : {&msgs, &bytes, &hbSent, &hbAnswered, &rtt}) out.push_back(std::move(*f));
}

void CollectPlatform(std::vector<MetricFamily>& out) {
    LyrPlatformStats s{};
    if (LyrPlatformStatsGet(&s) == 0) return;
    auto disc = Family("lyr_node_disconnects_total", "Nodes deleted, by reason.", MetricType::Counter);
    static const char* const kReasons[] = {nullptr, "heartbeat", "send_failed", "receive_failed", "application"};
    // A peer that closed its end is no receive failure here, though the
    // platform's own listing counts it as one.
    const LyrU32 closed = s.disconnects[LYR_STATS_DISC_PEER_CLOSED];
    s.disconnects[NODE_DISC_RECVFAIL] -=
        closed <= s.disconnects[NODE_DISC_RECVFAIL] ? closed : s.disconnects[NODE_DISC_RECVFAIL];
    for (int r = NODE_DISC_CONNECHO; r <= NODE_DISC_APP; ++r) Add(disc, {{"reason", kReasons[r]}}, s.disconnects[r]);
    Add(disc, {{"reason", "peer_closed"}}, closed);
    out.push_back(std::move(disc));
    auto pools =
        Family("lyr_pool_blocks_in_use", "Blocks taken from each size class of the memory pools.", MetricType::Gauge);
    for (int i = 0; i < LYR_STATS_POOL_CLASSES; ++i)
        Add(pools, {{"class_bytes", std::to_string(64ull << i)}}, s.poolBlocksInUse[i]);
    out.push_back(std::move(pools));
    auto logRecords = Family("lyr_log_records_total", "Records queued for the log task.", MetricType::Counter);
    Add(logRecords, {}, s.logRecords);
    out.push_back(std::move(logRecords));
    auto logDropped = Family("lyr_log_dropped_total", "Log records dropped because the log queue was nearly full.",
                             MetricType::Counter);
    Add(logDropped, {}, s.logDropped);
    out.push_back(std::move(logDropped));
    auto dispatch = Family("lyr_dispatch_queue_length", "Messages waiting for the dispatch task.", MetricType::Gauge);
    Add(dispatch, {}, s.dispatchQueueLen);
    out.push_back(std::move(dispatch));
}

}  // namespace

std::vector<MetricFamily> CollectPlatformMetrics() {
    std::vector<MetricFamily> out;
    CollectApps(out);
    CollectNodes(out);
    CollectPlatform(out);
    CollectProcessMetrics(out);
    CollectBuildInfo(out);
    return out;
}

class PlatformCollectable final : public prometheus::Collectable {
public:
    std::vector<MetricFamily> Collect() const override { return CollectPlatformMetrics(); }
};

// Constructor and destructor are defined here because the header only forward-declares the
// exposer, and unique_ptr needs the complete type to delete it.
HostMetrics::HostMetrics() = default;
HostMetrics::~HostMetrics() { Stop(); }

bool HostMetrics::Start(const std::string& addrPort, std::string* err) {
    try {
        exposer_ = std::make_unique<prometheus::Exposer>(std::vector<std::string>{
            "listening_ports", addrPort, "num_threads", kWorkers, "request_timeout_ms", kRequestTimeoutMs});
        collectable_ = std::make_shared<PlatformCollectable>();
        exposer_->RegisterCollectable(collectable_);
        return true;
    } catch (const std::exception& e) {
        // CivetWeb's own text on a failed start is "null context when
        // constructing CivetServer", whatever the cause.
        exposer_.reset();
        std::string why = BindError(addrPort);
        *err = why.empty() ? e.what() : why;
        return false;
    }
}

uint16_t HostMetrics::Port() const {
    if (!exposer_) return 0;
    std::vector<int> ports = exposer_->GetListeningPorts();
    return ports.empty() ? 0 : static_cast<uint16_t>(ports.front());
}

void HostMetrics::Stop() {
    // The exposer goes first: destroying it ends its server threads, so no scrape can be using the
    // collectable when that is released.
    exposer_.reset();
    collectable_.reset();
}

}  // namespace lyr::tools
