// os_testutil.h: the OS layer's own test fixture. The OS layer's tests start
// no platform, so their screen capture runs the log system itself.
#ifndef LYR_OS_OS_TESTUTIL_H
#define LYR_OS_OS_TESTUTIL_H

#include "testing/test_support.h"

namespace lyr::test {

// A ScreenCapture that also runs the log system for its lifetime: started
// after the sink is in place, stopped once every queued text is on screen.
class LogScreenCapture : public ScreenCapture {
public:
    LogScreenCapture();
    ~LogScreenCapture();
};

}  // namespace lyr::test

#endif  // LYR_OS_OS_TESTUTIL_H
