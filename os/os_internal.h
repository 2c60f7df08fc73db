// os_internal.h: what the rest of the platform needs from the OS layer
// beyond the exported functions of lyr.h.
#ifndef LYR_OS_INTERNAL_H
#define LYR_OS_INTERNAL_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lyr.h"

namespace lyr {

// Waits at most `ms` milliseconds for the task to end. true once it has
// ended (also for a task that ended long ago), false on time-out or a null
// handle. Does not release the handle.
bool TaskWaitEnd(LyrTaskHandle task, uint32_t ms);

// The 32-bit millisecond tick source. Tests install their own to reach the
// 2^32 wrap at once; null restores the real clock (CLOCK_BOOTTIME).
using TickSource = uint32_t (*)();
void SetTickSource(TickSource source);

// Milliseconds of a coarse monotonic clock (CLOCK_MONOTONIC_COARSE: a
// resolution of a few ms, the kernel's scheduler tick). Costs next to
// nothing, several times less than LyrTickGet, for code that reads a clock
// on every message. Only differences of two readings mean anything; wraps
// at 2^32. Any task; never blocks. SetTickSource does not affect it.
uint32_t CoarseTickMs();

// Nanoseconds of the monotonic clock (CLOCK_MONOTONIC), for measuring short
// waits such as a spin before sleeping. Only differences of two readings
// mean anything. Any task; never blocks.
int64_t MonotonicNs();

// Sleeps about `ns` nanoseconds (a short pause of a task that looks at
// something again soon). Precise to a few microseconds in a task that
// called PreciseShortSleeps, otherwise to the kernel's default slack
// (50 us).
void SleepNs(int64_t ns);
void PreciseShortSleeps();

// The tick lock of LyrTickGet64, made by LyrInit and deleted by LyrQuit.
// Without it LyrTickGet64 still works, unlocked.
void TickLockCreate();
void TickLockDelete();

// FutexWait (os/sync.h) that LyrTaskTerminate can end: a cancellation
// requested before or during the wait unwinds the caller's stack from here
// (the terminating task wakes the word). For the platform's blocking waits
// (mailboxes, semaphores, task ends); not for locks, whose holders must
// never unwind half-way.
bool CancellableFutexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeoutMs);

// Forgets the 64-bit tick, so that the next _LyrTickGet64 is a first
// reading again. Tests only.
void TickStateResetForTest();

// Blocks SIGPIPE in the calling thread. Tasks started by LyrTaskCreate have
// it blocked already; other platform tasks call it at start.
void BlockSigpipe();

// The send call under SockSend (arguments and result as ::send; flags hold
// MSG_NOSIGNAL). Tests install one to inject errors; null restores ::send.
using SendFunction = ssize_t (*)(int sock, const void* buf, size_t len, int flags);
void SetSendFunctionForTest(SendFunction fn);

// SockRecv without its failure text: 1 with the byte count stored, 0 on
// failure or an orderly close, with the error number (0 for a close) stored
// through `outErr`. For a reader that must first learn whether the socket
// was shut down on purpose by another task; it then reports a real failure
// with SockRecvReport.
int SockRecvQuiet(int sock, void* buf, uint32_t size, uint32_t* outBytes, int* outErr);
// The same without waiting: when nothing is there yet it returns 0 with
// EAGAIN stored through `outErr`. For a socket that another task may have
// read empty since a wait reported it ready.
int SockRecvQuietNoWait(int sock, void* buf, uint32_t size, uint32_t* outBytes, int* outErr);
// Prints SockRecv's failure text for the error number.
void SockRecvReport(int err);

}  // namespace lyr

#endif  // LYR_OS_INTERNAL_H
