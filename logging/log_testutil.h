// log_testutil.h: the log system's own test fixtures (file helpers); the
// shared ones come from testing/test_support.h.
#ifndef LYR_LOGGING_LOG_TESTUTIL_H
#define LYR_LOGGING_LOG_TESTUTIL_H

#include <string>

#include "testing/test_support.h"

namespace lyr::test {

// The whole content of a file, or "<missing>" when it cannot be read.
std::string ReadWholeFile(const std::string& path);
bool PathExists(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& content);

}  // namespace lyr::test

#endif  // LYR_LOGGING_LOG_TESTUTIL_H
