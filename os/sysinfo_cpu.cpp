// The processor idle measurement: LyrGetCpuInfo and LyrCpuShow.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "lyr.h"
#include "os/os_report.h"
#include "os/sysinfo.h"

namespace lyr {

namespace {

constexpr const char* kProcStat = "/proc/stat";
// Compared with whole elapsed seconds: at 1000 ticks a second, 2999 ticks divide to 2 and reuse,
// 3000 give 3 and measure.
constexpr uint32_t kReuseSeconds = 3;

// Null stands for kProcStat.
constinit std::atomic<const char*> g_statPath{nullptr};

bool SampleStatFile(void*, CpuTimes* out) {
    const char* path = g_statPath.load(std::memory_order_acquire);
    return ReadCpuTimes(path != nullptr ? path : kProcStat, out);
}

}  // namespace

bool ReadCpuTimes(const char* path, CpuTimes* out) {
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return false;
    char line[512];
    bool ok = std::fgets(line, sizeof(line), f) != nullptr;
    std::fclose(f);
    // The blank after "cpu" keeps out per-processor lines such as "cpu0".
    if (!ok || std::strncmp(line, "cpu ", 4) != 0) return false;
    // user nice system idle iowait irq softirq steal guest guest_nice: the
    // guest times are counted in user and nice already, so they are left out.
    uint64_t v[8] = {};
    int n = std::sscanf(line + 4,
                        "%" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64,
                        &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
    // Idle is the fourth field, so fewer are useless; later fields that are absent stay 0 and add
    // nothing.
    if (n < 4) return false;
    out->idle = v[3] + v[4];
    out->total = 0;
    for (uint64_t x : v) out->total += x;
    return true;
}

int CpuMeter::Request(uint8_t* out, uint32_t nowMs, Sampler sample, void* context) {
    // Held through the sampler and the reports, so a sampler must not call back into this meter:
    // the lock is not recursive.
    MutexLock hold(lock_);
    if (out == nullptr) return 0;
    ++stats_.requests;
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFC00 to 1000 is
    // 2024 ticks.
    if (!first_ && (nowMs - lastMs_) / LyrClkRateGet() < kReuseSeconds) {
        lyr::Report(lyr::ReportKind::kDetail, "LyrGetCpuInfo in short time interval , reserved IdleCpu percent : %d!\n",
                    lastIdle_);
        *out = lastIdle_;
        ++stats_.fromLast;
        return 1;
    }
    CpuTimes now{};
    // A failure leaves the baseline and lastMs_ alone, so the next good sample covers the whole
    // time since the last good one.
    if (!sample(context, &now)) {
        ++stats_.failures;
        return 0;
    }
    int busy = 0;
    // Without a baseline, or when the total has not grown, busy stays 0 and the answer is 100.
    if (previous_.idle != 0 && now.total > previous_.total) {
        double idleShare =
            static_cast<double>(now.idle - previous_.idle) / static_cast<double>(now.total - previous_.total);
        // Adding 0.5 rounds the busy share: 250 idle of 1000 ticks gives 75.5, cut to 75, hence 25
        // idle.
        busy = static_cast<int>(100.0 - idleShare * 100.0 + 0.5);
        if (busy < 0) busy = 0;
        if (busy > 100) busy = 100;
    }
    previous_ = now;
    auto idle = static_cast<uint8_t>(100 - busy);
    lastIdle_ = idle;
    *out = idle;
    ++stats_.successes;
    if (idle < stats_.minIdle) stats_.minIdle = idle;
    if (idle > stats_.maxIdle) stats_.maxIdle = idle;
    lyr::Report(lyr::ReportKind::kDetail, "LyrGetCpuInfo Idle Cpu percent : %d(%d)!\n", idle, idle);
    // Moved by fresh measurements only; a reused answer does not extend the interval, so frequent
    // callers still get a new figure.
    lastMs_ = nowMs;
    first_ = false;
    return 1;
}

CpuStats CpuMeter::Stats() {
    MutexLock hold(lock_);
    CpuStats s = stats_;
    // The meter keeps the last measurement outside stats_, so the copy's field is filled in here.
    s.lastIdle = lastIdle_;
    return s;
}

void CpuMeter::Reset() {
    MutexLock hold(lock_);
    lastIdle_ = 100;
    first_ = true;
    lastMs_ = 0;
    previous_ = CpuTimes{0, 0};
    stats_ = CpuStats{0, 0, 0, 0, 100, 0, 100};
}

CpuMeter& ProcessCpuMeter() {
    static CpuMeter meter;
    return meter;
}

// Only the pointer is kept: the string must stay alive until another path or null is set.
void SetCpuStatPathForTest(const char* path) { g_statPath.store(path, std::memory_order_release); }

}  // namespace lyr

extern "C" {

LYR_API int LyrGetCpuInfo(uint8_t* outIdlePercent) {
    return lyr::ProcessCpuMeter().Request(outIdlePercent, LyrTickGet(), lyr::SampleStatFile, nullptr);
}

LYR_API void LyrCpuShow(void) {
    uint8_t idle = 0;
    // This is a counted request itself, so the figures printed below include it.
    if (LyrGetCpuInfo(&idle)) lyr::Report(lyr::ReportKind::kScreen, "Last Idle Cpu percent : %d\n", idle);
    lyr::CpuStats s = lyr::ProcessCpuMeter().Stats();
    lyr::Report(lyr::ReportKind::kScreen, "g_dwLyrGetCpuNum : %d\n", static_cast<int>(s.requests));
    lyr::Report(lyr::ReportKind::kScreen, "g_dwLyrGetCpuSuccessNum : %d\n", static_cast<int>(s.successes));
    lyr::Report(lyr::ReportKind::kScreen, "g_dwLyrGetCpuFailedNum : %d\n", static_cast<int>(s.failures));
    lyr::Report(lyr::ReportKind::kScreen, "g_dwLyrGetCpuReturnLittleInterval : %d\n", static_cast<int>(s.fromLast));
    lyr::Report(lyr::ReportKind::kScreen, "g_dwMinIdleCpu : %d\n", static_cast<int>(s.minIdle));
    lyr::Report(lyr::ReportKind::kScreen, "g_dwMaxIdleCpu : %d\n", static_cast<int>(s.maxIdle));
}

}  // extern "C"
