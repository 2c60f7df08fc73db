#include "os/os_report.h"

#include <atomic>

namespace lyr {

namespace {
constinit std::atomic<ReportSink> g_sink{nullptr};
}

void SetReportSink(ReportSink sink) { g_sink.store(sink, std::memory_order_release); }

void OsReport(const char* format, ...) {
    ReportSink sink = g_sink.load(std::memory_order_acquire);
    if (sink == nullptr) return;
    va_list args;
    va_start(args, format);
    sink(format, args);
    va_end(args);
}

}  // namespace lyr
