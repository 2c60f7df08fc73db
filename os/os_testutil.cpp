#include "os/os_testutil.h"

#include <time.h>

#include <mutex>

#include "logging/log_system.h"
#include "logging/screen.h"
#include "lyr.h"

namespace lyr::test {

namespace {

std::mutex g_lock;
std::string g_text;

void Collect(const char* text, size_t len) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_text.append(text, len);
}

}  // namespace

ScreenCapture::ScreenCapture() {
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_text.clear();
    }
    SetScreenSinkForTest(Collect);
    LogSysInit();
}

ScreenCapture::~ScreenCapture() {
    LogDrainForTest(5000);
    LogSysStop();
    SetScreenSinkForTest(nullptr);
}

std::string ScreenCapture::Text() {
    LogDrainForTest(5000);
    std::lock_guard<std::mutex> hold(g_lock);
    return g_text;
}

int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace lyr::test

namespace lyr::test {

std::string ScreenCapture::Take() {
    LogDrainForTest(5000);
    std::lock_guard<std::mutex> hold(g_lock);
    std::string text;
    text.swap(g_text);
    return text;
}

}  // namespace lyr::test
