// os_testutil.h: fixtures shared by the OS layer's tests.
#ifndef LYR_OS_OS_TESTUTIL_H
#define LYR_OS_OS_TESTUTIL_H

#include <cstdint>
#include <string>
#include <time.h>

namespace lyr::test {

// Runs the log system for its lifetime and collects every screen text.
class ScreenCapture {
public:
    ScreenCapture();
    ~ScreenCapture();
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    // Everything written to the screen so far, once the log task has
    // handled every text queued before the call.
    std::string Text();
    // The same, and starts collecting afresh.
    std::string Take();
};

// Waits until pred() holds, at most `ms` milliseconds; returns pred().
template <class Pred>
bool WaitFor(Pred pred, int ms = 5000);

int64_t NowMs();

template <class Pred>
bool WaitFor(Pred pred, int ms) {
    int64_t deadline = NowMs() + ms;
    while (!pred()) {
        if (NowMs() >= deadline) return pred();
        struct timespec ts {0, 1000000};
        nanosleep(&ts, nullptr);
    }
    return true;
}

}  // namespace lyr::test

#endif  // LYR_OS_OS_TESTUTIL_H
