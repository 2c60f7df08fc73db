// host_process_metrics.h: the process_* families every Prometheus client
// exports (processor time, memory, descriptors, start time), read from
// /proc/self at each scrape, and lyrhost's build information.
#ifndef LYR_TOOLS_HOST_PROCESS_METRICS_H
#define LYR_TOOLS_HOST_PROCESS_METRICS_H

#include <vector>

namespace prometheus {
struct MetricFamily;
}  // namespace prometheus

namespace lyr::tools {

// process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_start_time_seconds,
// process_open_fds and process_max_fds; a family whose source cannot be
// read is left out of this scrape.
void CollectProcessMetrics(std::vector<prometheus::MetricFamily>& out);

// lyr_build_info{version="..."} 1.
void CollectBuildInfo(std::vector<prometheus::MetricFamily>& out);

}  // namespace lyr::tools

#endif  // LYR_TOOLS_HOST_PROCESS_METRICS_H
