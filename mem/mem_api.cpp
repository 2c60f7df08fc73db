// The exported memory functions: thin adapters over the pools.
#include "lyr.h"
#include "mem/mem_pools.h"
#include "mem/thread_cache.h"

namespace {

constexpr const char* kClassNames[lyr::kSizeClassCount] = {
    "64BYTE", "128BYTE", "256BYTE", "512BYTE", "1KBYTE",   "2KBYTE",   "4KBYTE",   "8KBYTE",  "16KBYTE",
    "32KBYTE", "64KBYTE", "128KBYTE", "256KBYTE", "512KBYTE", "1MBYTE", "2MBYTE", "4MBYTE",
};

}  // namespace

extern "C" {

LYR_API void* LyrAllocMem(LyrU32 size) {
    int index = lyr::ClassIndexForSize(size);
    if (index < 0) return nullptr;
    return lyr::PoolAlloc(index);
}

LYR_API void LyrFreeMem(void* p) {
    if (p == nullptr) return;
    lyr::LyrBlockHeader* h = lyr::HeaderOf(p);
    int index = lyr::ClassIndexForTag(h->flag);
    if (index < 0) {
        LyrTrcPrintf(1, 1, "MemError : LyrFreeMem Find no stack !");
        return;
    }
    lyr::PoolFree(index, h);
}

LYR_API void LyrMemShow(void) {
    LyrPrintf(1, 0, "Lyr System Stack Info\n");
    LyrPrintf(1, 0, "  TimerStackNum Free %d, Total %d\n", lyr::TimerStack().FreeNum(),
              lyr::TimerStack().TotalNum());
    LyrPrintf(1, 0, "  InstTimeStackNum Free %d, Total %d\n", lyr::InstTimeStack().FreeNum(),
              lyr::InstTimeStack().TotalNum());
    LyrPrintf(1, 0, "Lyr: call <LyrAllocMem> times %d <LyrFreeMem> times %d\n",
              static_cast<int>(lyr::AllocCallCount()), static_cast<int>(lyr::FreeCallCount()));
    for (int i = 0; i < lyr::kSizeClassCount; ++i)
        LyrPrintf(1, 0, "  %sStackNum Free %d, Total %d\n", kClassNames[i], lyr::ClassFreeNum(i),
                  lyr::ClassStack(i).TotalNum());
}

LYR_API int LyrSetMemCheck(LyrU32 on, LyrU32 /*unused1*/, LyrU32 /*unused2*/) { return on != 0 ? 1 : 0; }

}  // extern "C"
