// LyrMemShow and LyrSetMemCheck. LyrAllocMem and LyrFreeMem are defined
// with the thread caches (thread_cache.cpp), whose fast paths they inline.
#include "lyr.h"
#include "mem/mem_pools.h"
#include "mem/thread_cache.h"
#include "os/os_report.h"

namespace {

// Prints the pools' free and total block counts and the call counters to the screen report, and
// answers the memory-check switch. The names are indexed by size class, so their order must follow
// the class table.
constexpr const char* kClassNames[lyr::kSizeClassCount] = {
    "64BYTE",  "128BYTE", "256BYTE",  "512BYTE",  "1KBYTE",   "2KBYTE", "4KBYTE", "8KBYTE", "16KBYTE",
    "32KBYTE", "64KBYTE", "128KBYTE", "256KBYTE", "512KBYTE", "1MBYTE", "2MBYTE", "4MBYTE",
};

}  // namespace

extern "C" {

// Each figure comes from a separate call, so the numbers may disagree while other threads
// allocate.
LYR_API void LyrMemShow(void) {
    using lyr::Report;
    using lyr::ReportKind;
    Report(ReportKind::kScreen, "Lyr System Stack Info\n");
    Report(ReportKind::kScreen, "  TimerStackNum Free %d, Total %d\n", lyr::TimerStack().FreeNum(),
           lyr::TimerStack().TotalNum());
    Report(ReportKind::kScreen, "  InstTimeStackNum Free %d, Total %d\n", lyr::InstTimeStack().FreeNum(),
           lyr::InstTimeStack().TotalNum());
    // The counters are unsigned 32-bit; past 2147483647 the cast prints them as negative.
    Report(ReportKind::kScreen, "Lyr: call <LyrAllocMem> times %d <LyrFreeMem> times %d\n",
           static_cast<int>(lyr::AllocCallCount()), static_cast<int>(lyr::FreeCallCount()));
    // ClassFreeNum adds blocks resting in thread caches, which the stack's own FreeNum leaves out.
    for (int i = 0; i < lyr::kSizeClassCount; ++i)
        Report(ReportKind::kScreen, "  %sStackNum Free %d, Total %d\n", kClassNames[i], lyr::ClassFreeNum(i),
               lyr::ClassStack(i).TotalNum());
}

// Keeps no state: any nonzero `on`, say 5, returns 1.
LYR_API int LyrSetMemCheck(LyrU32 on, LyrU32 /*unused1*/, LyrU32 /*unused2*/) { return on != 0 ? 1 : 0; }

}  // extern "C"
