// os_report.h: how the texts of the lowest layers (os/, mem/) reach the log.
//
// os/ and mem/ stand below the log system and cannot call it. Their texts
// go through one sink that the log system registers when it starts, and
// that shows each as the log entry point of its kind does. Without a sink
// they go nowhere, as the log entry points' texts do before the log system
// runs.
#ifndef LYR_OS_OS_REPORT_H
#define LYR_OS_OS_REPORT_H

#include <cstdarg>
#include <cstdint>

#include "lyr.h"

namespace lyr {

// How a text is shown.
enum class ReportKind : uint8_t {
    kScreen,  // as LyrPrintf(1, 0, ...): on the screen, even while it is switched off
    kLog,     // as LyrLog(1, ...): where the global thresholds let a level-1 text go
    kTrace,   // as LyrTrcPrintf(1, 1, ...): screen and file
    kDetail,  // as LyrLog(255, ...): reports of detail, shown only at the widest thresholds
};

// Formats and shows one text: `format` and `args` as vprintf. Must not call
// back into the reporting.
using ReportSink = void (*)(ReportKind kind, const char* format, va_list args);

// Installs the sink (null removes it). Any task; takes effect for the
// next report.
void SetReportSink(ReportSink sink);

// Hands one printf-like text of `kind` to the sink, when there is one.
void Report(ReportKind kind, const char* format, ...) LYR_PRINTF(2, 3);

// Report(ReportKind::kScreen, ...): the OS layer's failure texts.
void OsReport(const char* format, ...) LYR_PRINTF(1, 2);

}  // namespace lyr

#endif  // LYR_OS_OS_REPORT_H
