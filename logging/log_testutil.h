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

// A tmpfs of `sizeKB` mounted on the folder `path` (made if missing) for
// the life of the object. ok() is false, with the reason in why(), where
// it cannot be mounted (no privilege to mount).
class SmallDisk {
public:
    SmallDisk(const std::string& path, unsigned sizeKB);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool ok() const { return mounted_; }
    const std::string& why() const { return why_; }
    // Takes every free byte with a filler file; Free gives them back.
    void Fill();
    void Free();

private:
    std::string path_;
    std::string why_;
    bool mounted_ = false;
};

}  // namespace lyr::test

#endif  // LYR_LOGGING_LOG_TESTUTIL_H
