#include <sys/prctl.h>
#include <cerrno>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "lyr.h"
#include "os/os_internal.h"

namespace lyr {

namespace {

uint32_t BootTimeMs() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

constinit std::atomic<TickSource> g_source{nullptr};
constinit std::atomic<LyrSemHandle> g_tickLock{nullptr};

// The 64-bit count: guarded by the tick lock while it exists.
struct Tick64State {
    bool initialised = false;
    uint64_t count = 0;
    uint32_t last = 0;
};
constinit Tick64State g_tick64;

}  // namespace

void SetTickSource(TickSource source) { g_source.store(source, std::memory_order_release); }

int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SleepNs(int64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

void PreciseShortSleeps() { prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0); }

uint32_t CoarseTickMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

void TickLockCreate() {
    if (g_tickLock.load(std::memory_order_acquire)) return;
    LyrSemHandle sem = nullptr;
    if (!LyrSemBCreate(&sem)) return;
    LyrSemHandle expected = nullptr;
    if (!g_tickLock.compare_exchange_strong(expected, sem)) LyrSemDelete(sem);
}

void TickLockDelete() {
    // A reader that still holds the old handle finds it deleted and reads
    // unlocked, as it does before the lock exists.
    if (LyrSemHandle sem = g_tickLock.exchange(nullptr)) LyrSemDelete(sem);
}

void TickStateResetForTest() { g_tick64 = Tick64State{}; }

}  // namespace lyr

extern "C" {

LYR_API LyrU32 LyrTickGet(void) {
    lyr::TickSource source = lyr::g_source.load(std::memory_order_acquire);
    return source ? source() : lyr::BootTimeMs();
}

LYR_API uint64_t _LyrTickGet64(void) {
    lyr::Tick64State& s = lyr::g_tick64;
    uint32_t now = LyrTickGet();
    if (!s.initialised) {
        s.count = now;
        s.last = now;
        s.initialised = true;
        return now;
    }
    uint32_t elapsed = now - s.last;  // unsigned: a wrap of the 32-bit tick yields the true distance
    s.last = now;
    s.count += elapsed;
    return s.count;
}

LYR_API uint64_t LyrTickGet64(void) {
    LyrSemHandle lock = lyr::g_tickLock.load(std::memory_order_acquire);
    bool held = lock && LyrSemTake(lock);
    uint64_t value = _LyrTickGet64();
    if (held) LyrSemGive(lock);
    return value;
}

LYR_API LyrU32 LyrClkRateGet(void) { return 1000; }

}  // extern "C"
