// screen.h: the platform's screen, which is the operator's telnet client.
//
// The log task is the only writer of log records to the screen: it hands
// each text to ScreenOutput, which feeds the test sink (when one is set) and
// TelePrint. TelePrint hands the text to the telnet server, which registers
// itself with SetTelnetScreen; without one the text is discarded.
#ifndef LYR_LOGGING_SCREEN_H
#define LYR_LOGGING_SCREEN_H

#include <cstddef>
#include <cstdint>

#include "lyr.h"

extern "C" {
// Sends a NUL-terminated text to the connected telnet client, every line
// feed as line feed and carriage return. Returns 1 when sent, 0 when no
// client is connected, no telnet server is registered, or for a null text.
// Called by the log task and by the telnet daemon.
LYR_API int TelePrint(const char* text);
}

namespace lyr {

// Receives every screen text the log task writes, before it goes to
// TelePrint: `text` holds `len` bytes and a NUL after them; it is valid only
// during the call, which runs in the log task. Null removes the sink. Any
// task may install or remove it; a text being delivered while it changes
// goes to the old or the new sink.
using ScreenSink = void (*)(const char* text, size_t len);
void SetScreenSinkForTest(ScreenSink sink);

// The telnet server's sender behind TelePrint (same contract); null removes
// it. Set at the shell's start, removed at its shutdown.
using TelnetScreen = int (*)(const char* text);
void SetTelnetScreen(TelnetScreen screen);

// The log task's screen output of one record (`len` bytes, NUL after them).
void ScreenOutput(const char* text, size_t len);

// Waits until every record queued before the call has been handled by the
// log task (written to the screen and the file, or skipped). true once they
// are, false when `timeoutMs` passes first. true at once while the log
// system is not running. Any task but the log task may call it.
bool LogDrainForTest(uint32_t timeoutMs);

}  // namespace lyr

#endif  // LYR_LOGGING_SCREEN_H
