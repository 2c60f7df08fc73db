/*
 * Passes each text to the test sink, if set, and then through TelePrint to the registered telnet
 * sender. Both are atomic pointers, so they can change while a text is being sent.
 */
#include "logging/screen.h"

#include <atomic>

namespace lyr {

namespace {
constinit std::atomic<ScreenSink> g_sink{nullptr};
constinit std::atomic<TelnetScreen> g_telnet{nullptr};
}  // namespace

void SetTelnetScreen(TelnetScreen screen) { g_telnet.store(screen, std::memory_order_release); }

void SetScreenSinkForTest(ScreenSink sink) { g_sink.store(sink, std::memory_order_release); }

void ScreenOutput(const char* text, size_t len) {
    // Loaded once, so the pointer tested is the one called.
    if (ScreenSink sink = g_sink.load(std::memory_order_acquire)) sink(text, len);
    TelePrint(text);
}

}  // namespace lyr

extern "C" LYR_API int TelePrint(const char* text) {
    lyr::TelnetScreen screen = lyr::g_telnet.load(std::memory_order_acquire);
    return screen != nullptr ? screen(text) : 0;
}
