// host_process_metrics.cpp: process_* metrics from /proc/self.
#include "tools/host_process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <prometheus/metric_family.h>

namespace lyr::tools {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

void AddOne(std::vector<MetricFamily>& out, const char* name, const char* help, MetricType type, double value,
            std::vector<ClientMetric::Label> labels = {}) {
    MetricFamily f;
    f.name = name;
    f.help = help;
    f.type = type;
    ClientMetric m;
    m.label = std::move(labels);
    if (type == MetricType::Counter) {
        m.counter.value = value;
    } else {
        m.gauge.value = value;
    }
    f.metric.push_back(std::move(m));
    out.push_back(std::move(f));
}

// The fields of /proc/self/stat after the command name, which may itself
// hold spaces and parentheses: fields[0] is the state (field 3 of proc(5)).
std::vector<std::string> StatFields() {
    std::ifstream in("/proc/self/stat");
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    std::string::size_type close = line.rfind(')');
    if (close == std::string::npos) return fields;
    std::istringstream rest(line.substr(close + 1));
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

// Field N of proc(5)'s numbering.
double StatField(const std::vector<std::string>& fields, int n) { return std::stod(fields.at(n - 3)); }

// The system's boot time in seconds since 1970 (btime of /proc/stat), 0 when
// it cannot be read.
double BootTime() {
    std::ifstream in("/proc/stat");
    for (std::string key; in >> key;) {
        if (key == "btime") {
            double t = 0;
            in >> t;
            return t;
        }
        in.ignore(4096, '\n');
    }
    return 0;
}

int OpenDescriptors() {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n - 1;  // the one opendir holds
}

}  // namespace

void CollectProcessMetrics(std::vector<MetricFamily>& out) {
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    std::vector<std::string> stat = StatFields();
    if (stat.size() >= 22) {
        try {
            AddOne(out, "process_cpu_seconds_total", "User and system processor time spent, in seconds.",
                   MetricType::Counter, (StatField(stat, 14) + StatField(stat, 15)) / ticks);
            AddOne(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                   StatField(stat, 23));
            AddOne(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                   StatField(stat, 24) * page);
            double boot = BootTime();
            if (boot > 0)
                AddOne(out, "process_start_time_seconds", "Start time of the process since 1970, in seconds.",
                       MetricType::Gauge, boot + StatField(stat, 22) / ticks);
        } catch (const std::exception&) {
            // A field that is not a number: this scrape goes without them.
        }
    }
    int fds = OpenDescriptors();
    if (fds >= 0) AddOne(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge, fds);
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        AddOne(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
               static_cast<double>(lim.rlim_cur));
}

void CollectBuildInfo(std::vector<MetricFamily>& out) {
    AddOne(out, "lyr_build_info", "The lyr version lyrhost was built from; the value is always 1.", MetricType::Gauge,
           1, {{"version", LYR_TOOLS_VERSION}});
}

}  // namespace lyr::tools
