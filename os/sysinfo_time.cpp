// Local time: LyrGetTimeInfo and LyrSetTimeInfo.
#include <time.h>

#include <atomic>

#include "lyr.h"
#include "os/sysinfo.h"

namespace lyr {

namespace {

// Gives the real call the shape of a ClockSetter; Linux refuses it with EPERM without
// CAP_SYS_TIME.
int SetRealtimeClock(const timespec* t) { return clock_settime(CLOCK_REALTIME, t); }

// Null selects SetRealtimeClock.
constinit std::atomic<ClockSetter> g_setter{nullptr};

// A coarse check that allows day 31 in every month; LyrSetTimeInfo finds the shorter months
// through mktime.
bool InRange(const TimeInfo& t) {
    return t.year >= 1970 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.hour <= 23 &&
           t.minute <= 59 && t.second <= 59;
}

}  // namespace

void SetClockSetterForTest(ClockSetter setter) { g_setter.store(setter, std::memory_order_release); }

}  // namespace lyr

extern "C" {

LYR_API int LyrGetTimeInfo(TimeInfo* out) {
    if (out == nullptr) return 0;
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr) return 0;
    // tm_year counts from 1900 and tm_mon from 0: March 2026 is held as 126 and 2.
    out->year = static_cast<uint16_t>(local.tm_year + 1900);
    out->month = static_cast<uint16_t>(local.tm_mon + 1);
    out->day = static_cast<uint16_t>(local.tm_mday);
    out->hour = static_cast<uint16_t>(local.tm_hour);
    out->minute = static_cast<uint16_t>(local.tm_min);
    out->second = static_cast<uint16_t>(local.tm_sec);
    return 1;
}

LYR_API int LyrSetTimeInfo(const TimeInfo* in) {
    if (in == nullptr || !lyr::InRange(*in)) return 0;
    struct tm local {};
    local.tm_year = in->year - 1900;
    local.tm_mon = in->month - 1;
    local.tm_mday = in->day;
    local.tm_hour = in->hour;
    local.tm_min = in->minute;
    local.tm_sec = in->second;
    // A negative value leaves it to the time zone's rules whether daylight saving applies on that
    // date.
    local.tm_isdst = -1;
    // The call also normalises local in place, which is what the comparison below relies on: 30
    // February 2026 comes back as 2 March.
    time_t when = mktime(&local);
    // mktime rolls a day past the month's end into the next month; such a
    // date is refused rather than set.
    if (when == static_cast<time_t>(-1) || local.tm_mday != in->day || local.tm_mon != in->month - 1) return 0;
    // TimeInfo has no fraction, so the clock is set to the start of the second.
    timespec t{when, 0};
    lyr::ClockSetter setter = lyr::g_setter.load(std::memory_order_acquire);
    int rc = setter != nullptr ? setter(&t) : lyr::SetRealtimeClock(&t);
    return rc == 0 ? 1 : 0;
}

}  // extern "C"
