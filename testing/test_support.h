// test_support.h: the fixtures every folder's tests share. Linked into
// every test program; test code only.
#ifndef LYR_TESTING_TEST_SUPPORT_H
#define LYR_TESTING_TEST_SUPPORT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lyr::test {

using std::chrono::milliseconds;

// Makes a fresh temporary directory (mkdtemp under $TMPDIR or /tmp) and
// makes it the working directory; the destructor goes back to the previous
// working directory and removes the temporary one with everything in it,
// read-only folders included. A failure to make or enter it is a test
// failure (reported, not thrown).
class ScopedTempDir {
public:
    ScopedTempDir();
    ~ScopedTempDir();
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;
    // Empty when mkdtemp failed.
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
};

// Collects every screen text the log task writes while it lives (through the
// screen's test sink, which it installs and removes), one piece per text.
// One at a time per process. Every reading but TakePieces first waits until
// the log task has handled every text queued before the call.
class ScreenCapture {
public:
    ScreenCapture();
    ~ScreenCapture();
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    // Everything captured so far, joined.
    std::string Text();
    // The same, and starts collecting afresh.
    std::string Take();
    // Forgets what was captured so far.
    void Clear();
    // The texts captured so far, one per screen write, and starts afresh;
    // does not wait for the log task.
    std::vector<std::string> TakePieces();
    // True once `needle` has appeared, false when the time-out passes first.
    bool WaitFor(const std::string& needle, int ms = 5000);
    bool WaitFor(const std::string& needle, milliseconds timeout);
    // How often `needle` appears in Text() (overlaps counted).
    size_t Occurrences(const std::string& needle);
};

// A ScreenCapture that also runs the log system for its lifetime, for the
// tests of the layers below start-up, which start no platform: started
// after the sink is in place, stopped once every queued text is on screen.
class LogScreenCapture : public ScreenCapture {
public:
    LogScreenCapture();
    ~LogScreenCapture();
    // Whether the log system could be started.
    bool Started() const { return started_; }
    // Waits until the log task has handled every text queued before the
    // call (false on time-out), then takes the pieces as TakePieces.
    std::vector<std::string> DrainPieces(bool* drained = nullptr);

private:
    bool started_;
};

// Checks `pred` every millisecond until it holds: true then, otherwise the
// result of a last check once the time-out has passed.
bool WaitUntil(const std::function<bool()>& pred, milliseconds timeout);
bool WaitUntil(const std::function<bool()>& pred, int ms = 5000);

// Milliseconds of the monotonic clock, for measuring waits.
int64_t NowMs();

// Stops the log system that a test started on its own (LogSysInit without
// LyrInit) and gives back the handle of its ended task, which the task
// registry keeps for LyrQuit: without that the thread is never joined.
void StopStandaloneLog();

}  // namespace lyr::test

#endif  // LYR_TESTING_TEST_SUPPORT_H
