// os_report.h: how the OS layer's failure texts reach the screen.
//
// os/ stands below the log system and cannot call it. Its texts go through
// one sink that the log system registers when it starts, and that shows
// them as LyrPrintf(1, 0, ...) does. Without a sink they go nowhere, as a
// LyrPrintf does before the log system runs.
#ifndef LYR_OS_OS_REPORT_H
#define LYR_OS_OS_REPORT_H

#include <cstdarg>

#include "lyr.h"

namespace lyr {

// Formats and shows one text: `format` and `args` as vprintf. Must not call
// back into the OS layer's reporting.
using ReportSink = void (*)(const char* format, va_list args);

// Installs the sink (null removes it). Any task; takes effect for the
// next report.
void SetReportSink(ReportSink sink);

// Hands one printf-like text to the sink, when there is one.
void OsReport(const char* format, ...) LYR_PRINTF(1, 2);

}  // namespace lyr

#endif  // LYR_OS_OS_REPORT_H
