// sysinfo.h: the parts of the system queries that tests drive without the
// exported surface: the processor meter with its three-second rule, the
// sources it and the clock setter read, and the host's address list.
#ifndef LYR_OS_SYSINFO_H
#define LYR_OS_SYSINFO_H

#include <time.h>

#include <cstdint>

#include "os/sync.h"

namespace lyr {

// Processor times summed over all processors, in the kernel's clock ticks.
struct CpuTimes {
    uint64_t idle;   // idle and waiting for I/O
    uint64_t total;  // every state
};

// Reads the first "cpu" line of a /proc/stat-format file: true with the
// times stored, false when the file cannot be read or the line is malformed.
bool ReadCpuTimes(const char* path, CpuTimes* out);

// The statistics LyrCpuShow prints.
struct CpuStats {
    uint32_t requests;   // g_dwLyrGetCpuNum
    uint32_t successes;  // g_dwLyrGetCpuSuccessNum
    uint32_t failures;   // g_dwLyrGetCpuFailedNum
    uint32_t fromLast;   // g_dwLyrGetCpuReturnLittleInterval
    uint32_t minIdle;    // g_dwMinIdleCpu
    uint32_t maxIdle;    // g_dwMaxIdleCpu
    uint8_t lastIdle;    // the last measurement
};

// The processor idle measurement. Requests are serialised by the meter's
// own lock, so that each takes either a fresh measurement or the last one.
class CpuMeter {
public:
    using Sampler = bool (*)(void* context, CpuTimes* out);

    // One request at tick `nowMs` (LyrTickGet): 1 with the idle percentage
    // stored, 0 for a null `out` (not counted) or when `sample` fails.
    // Prints the measurement texts.
    int Request(uint8_t* out, uint32_t nowMs, Sampler sample, void* context);
    CpuStats Stats();
    // Back to the state of a new process. Tests only.
    void Reset();

private:
    Mutex lock_;
    uint8_t lastIdle_ GUARDED_BY(lock_) = 100;
    bool first_ GUARDED_BY(lock_) = true;
    uint32_t lastMs_ GUARDED_BY(lock_) = 0;
    CpuTimes previous_ GUARDED_BY(lock_){0, 0};
    CpuStats stats_ GUARDED_BY(lock_){0, 0, 0, 0, 100, 0, 100};
};

// The meter of LyrGetCpuInfo.
CpuMeter& ProcessCpuMeter();

// The file LyrGetCpuInfo reads; null restores /proc/stat. Tests only.
void SetCpuStatPathForTest(const char* path);

// The call that sets the system clock under LyrSetTimeInfo (as
// clock_settime(CLOCK_REALTIME): 0, or -1 with errno). Tests install one
// so that this machine's clock is never changed; null restores the real one.
using ClockSetter = int (*)(const timespec* t);
void SetClockSetterForTest(ClockSetter setter);

// The host's IPv4 addresses (network order) as LyrAddrListGet lists them:
// the resolver's for the host name, then the interfaces' others, each once.
// The number stored (at most `capacity`), or -1 when the host name cannot
// be read or resolved.
int HostAddresses(uint32_t* out, int capacity);

}  // namespace lyr

#endif  // LYR_OS_SYSINFO_H
