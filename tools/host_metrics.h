// host_metrics.h: lyrhost's Prometheus endpoint (--metrics ADDR:PORT).
//
// Every scrape reads the platform's statistics snapshots (LyrAppStatsGet,
// LyrNodeStatsGet, LyrPlatformStatsGet), which take no lock, and turns them
// into metric families; nothing is kept between scrapes. Beside the lyr_*
// families a scrape holds the process_* ones, lyr_build_info, and those
// prometheus-cpp adds of itself: exposer_transferred_bytes_total,
// exposer_scrapes_total and exposer_request_latencies (a summary, in
// seconds) about the endpoint's own work.
#ifndef LYR_TOOLS_HOST_METRICS_H
#define LYR_TOOLS_HOST_METRICS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace prometheus {
class Exposer;
struct MetricFamily;
}  // namespace prometheus

namespace lyr::tools {

class PlatformCollectable;

// The families of one scrape, from the current snapshots.
std::vector<prometheus::MetricFamily> CollectPlatformMetrics();

class HostMetrics {
public:
    HostMetrics();
    ~HostMetrics();
    // Serves http://ADDR:PORT/metrics from now on ("ADDR:PORT"; port 0 lets
    // the system choose), with several workers and a time-out for a
    // connection that sends no request. False with `err` (the system's
    // reason, such as "Address already in use") when it cannot listen.
    bool Start(const std::string& addrPort, std::string* err);
    // The port actually listened on, 0 before Start.
    uint16_t Port() const;
    // Stops serving (before LyrQuit). Safe twice.
    void Stop();

private:
    std::unique_ptr<prometheus::Exposer> exposer_;
    std::shared_ptr<PlatformCollectable> collectable_;
};

}  // namespace lyr::tools

#endif  // LYR_TOOLS_HOST_METRICS_H
