/*
 * Runs the log system under a screen capture and drains queued texts before stopping it.
 */
#include "os/os_testutil.h"

#include "logging/log_system.h"
#include "logging/screen.h"
#include "lyr.h"
#include "testing/test_support.h"

namespace lyr::test {

LogScreenCapture::LogScreenCapture() { LogSysInit(); }

LogScreenCapture::~LogScreenCapture() {
    LogDrainForTest(5000);
    StopStandaloneLog();
}

}  // namespace lyr::test
