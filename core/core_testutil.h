// core_testutil.h: fixtures shared by the messaging core's tests.
#ifndef LYR_CORE_CORE_TESTUTIL_H
#define LYR_CORE_CORE_TESTUTIL_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lyr.h"

namespace lyr::test {

// Makes a fresh temporary directory and enters it; the destructor returns
// to the previous directory and removes the temporary one.
class ScopedTempDir {
public:
    ScopedTempDir();
    ~ScopedTempDir();
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

private:
    std::string path_;
    std::string previous_;
};

// Collects every screen text of the log task while it lives.
class ScreenCapture {
public:
    ScreenCapture();
    ~ScreenCapture();
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;
    // Everything captured so far, after the log queue has been drained.
    std::string Text();
    // True once `needle` has appeared, false after `ms`.
    bool WaitFor(const std::string& needle, int ms = 5000);
    void Clear();
};

// Waits for `pred` with a deadline; true once it holds.
bool WaitUntil(const std::function<bool()>& pred, int ms = 5000);

// One delivered message as an instance saw it.
struct Delivery {
    uint16_t app;
    uint16_t inst;
    uint16_t type;
    uint16_t event;
    LyrU32 srcid;
    LyrU32 dstid;
    std::string content;
};

// A thread-safe list of deliveries that tests wait on.
class DeliveryLog {
public:
    void Add(const Delivery& d);
    // Waits until at least `n` deliveries are in; returns a copy of them.
    std::vector<Delivery> WaitCount(size_t n, int ms = 5000);
    std::vector<Delivery> Snapshot();
    size_t Size();
    void Clear();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Delivery> items_;
};

// Starts the platform in a fresh directory with a small node table, and
// quits it afterwards.
class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    ScopedTempDir* dir_ = nullptr;
};

}  // namespace lyr::test

#endif  // LYR_CORE_CORE_TESTUTIL_H
