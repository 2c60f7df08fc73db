/*
 * Passes printf-like texts from the lowest layers to one registered sink, and drops them while
 * none is set.
 */
#include "os/os_report.h"

#include <atomic>

namespace lyr {

namespace {

constinit std::atomic<ReportSink> g_sink{nullptr};

void Hand(ReportKind kind, const char* format, va_list args) {
    // Loaded once, so a sink removed between the test and the call cannot turn into a null call.
    ReportSink sink = g_sink.load(std::memory_order_acquire);
    if (sink != nullptr) sink(kind, format, args);
}

}  // namespace

void SetReportSink(ReportSink sink) { g_sink.store(sink, std::memory_order_release); }

void Report(ReportKind kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Hand(kind, format, args);
    va_end(args);
}

void OsReport(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Hand(ReportKind::kScreen, format, args);
    va_end(args);
}

}  // namespace lyr
