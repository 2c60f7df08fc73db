// log_testutil.h: fixtures shared by the log system's tests.
#ifndef LYR_LOGGING_LOG_TESTUTIL_H
#define LYR_LOGGING_LOG_TESTUTIL_H

#include <string>

namespace lyr::test {

// Makes a fresh temporary directory and enters it; the destructor returns
// to the previous directory and removes the temporary one with all it holds.
class ScopedTempDir {
public:
    ScopedTempDir();
    ~ScopedTempDir();
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
};

// The whole content of a file, or "<missing>" when it cannot be read.
std::string ReadWholeFile(const std::string& path);
bool PathExists(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& content);

}  // namespace lyr::test

#endif  // LYR_LOGGING_LOG_TESTUTIL_H
