// Memory and disk capacities: LyrGetMemInfo and LyrGetDiskInfo.
#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "lyr.h"

namespace lyr {

namespace {

// Longest path accepted; the length check looks at most one byte further.
constexpr size_t kMaxDiskPath = 255;

// MemAvailable of /proc/meminfo in bytes; false when the kernel does not
// give it.
bool AvailableMemory(uint64_t* outBytes) {
    FILE* f = std::fopen("/proc/meminfo", "re");
    if (f == nullptr) return false;
    char line[256];
    bool found = false;
    while (!found && std::fgets(line, sizeof(line), f) != nullptr) {
        uint64_t kb = 0;
        // Lines with another label convert nothing, so the loop reads on until the label matches.
        if (std::sscanf(line, "MemAvailable: %" SCNu64 " kB", &kb) == 1) {
            *outBytes = kb << 10;
            found = true;
        }
    }
    std::fclose(f);
    return found;
}

// Saturates instead of wrapping: 5 TB is 5368709120 KB and is stored as 4294967295.
LyrU32 Clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<LyrU32>(v); }

}  // namespace

}  // namespace lyr

extern "C" {

LYR_API int LyrGetMemInfo(CapacityInfo* out) {
    if (out == nullptr) return 0;
    struct sysinfo si {};
    if (sysinfo(&si) != 0) return 0;
    uint64_t unit = si.mem_unit != 0 ? si.mem_unit : 1;
    uint64_t total = static_cast<uint64_t>(si.totalram) * unit;
    uint64_t available = 0;
    // The fallback leaves out cache the kernel could reclaim, so it tends to be lower.
    if (!lyr::AvailableMemory(&available)) available = static_cast<uint64_t>(si.freeram) * unit;
    // The two figures come from separate reads; the cap keeps total - available from wrapping
    // below zero.
    if (available > total) available = total;
    out->total = lyr::Clamp32(total >> 10);
    out->free = lyr::Clamp32(available >> 10);
    out->used = lyr::Clamp32((total - available) >> 10);
    return 1;
}

LYR_API int LyrGetDiskInfo(const char* path, CapacityInfo* out) {
    if (path == nullptr || out == nullptr) return 0;
    size_t len = strnlen(path, lyr::kMaxDiskPath + 1);
    if (len == 0 || len > lyr::kMaxDiskPath) return 0;
    struct statvfs v {};
    if (statvfs(path, &v) != 0) return 0;
    uint64_t totalMb = (static_cast<uint64_t>(v.f_blocks) * v.f_frsize) >> 20;
    // f_bfree includes blocks reserved for the superuser, so an ordinary user may be able to write
    // less.
    uint64_t freeMb = (static_cast<uint64_t>(v.f_bfree) * v.f_frsize) >> 20;
    out->total = lyr::Clamp32(totalMb);
    out->free = lyr::Clamp32(freeMb);
    // Taken from the stored figures so that used + free equals total after rounding: 10.5 MB with
    // 3.75 free gives 10, 3 and 7.
    out->used = out->total - out->free;
    return 1;
}

}  // extern "C"
