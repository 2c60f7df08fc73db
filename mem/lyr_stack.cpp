#include "mem/lyr_stack.h"
#include "os/os_report.h"

#include <cstdlib>
#include <cstring>

#include "lyr.h"

namespace lyr {

namespace {

std::atomic_ref<uint32_t> InStack(LyrBlockHeader* h) { return std::atomic_ref<uint32_t>(h->inStack); }

constinit std::atomic<BlockHeapFn> g_blockHeap{nullptr};

}  // namespace

void SetBlockHeapForTest(BlockHeapFn fn) { g_blockHeap.store(fn, std::memory_order_release); }

void LogPoolError(const char* text) {
    static thread_local bool reporting = false;
    if (reporting) return;
    reporting = true;
    Report(ReportKind::kLog, "%s", text);
    reporting = false;
}

void LyrRun::Rebuild(uint32_t tag) {
    if (bottom == nullptr || bottom->flag != tag) {
        top = bottom = nullptr;
        count = 0;
        return;
    }
    // Bounded by the old count, so overwritten links cannot loop.
    uint32_t n = 1;
    LyrBlockHeader* b = bottom;
    while (n < count && b->above != nullptr && b->above->flag == tag) {
        b = b->above;
        ++n;
    }
    b->above = nullptr;
    top = b;
    count = n;
}

void LyrRun::Splice(LyrRun& seg) {
    if (seg.top == nullptr) return;
    seg.bottom->below = top;
    if (top != nullptr)
        top->above = seg.bottom;
    else
        bottom = seg.bottom;
    top = seg.top;
    count += seg.count;
    seg = LyrRun{};
}

LyrRun LyrRun::CutTop(uint32_t max, uint32_t tag) {
    LyrRun cut;
    LyrBlockHeader* b = top;
    while (cut.count < max && b != nullptr && b->flag == tag) {
        if (cut.top == nullptr) cut.top = b;
        cut.bottom = b;
        ++cut.count;
        b = b->below;
    }
    if (cut.count == 0) return cut;
    cut.bottom->below = nullptr;
    top = b;
    if (top != nullptr)
        top->above = nullptr;
    else
        bottom = nullptr;
    count -= cut.count;
    return cut;
}

void LyrRun::FreeAll(uint32_t tag) {
    LyrBlockHeader* b = top;
    for (uint32_t n = 0; n < count && b != nullptr && b->flag == tag; ++n) {
        LyrBlockHeader* below = b->below;
        std::free(b);
        b = below;
    }
    *this = LyrRun{};
}

namespace {

// Blocks up to this size start on a cache line and fill whole lines: a
// record written by one thread and read and freed by another then moves
// between their processors in as few lines as it spans, and never shares a
// line with a neighbouring block that other threads use. Larger blocks come
// from calloc as fresh zero pages.
constexpr size_t kLineAlignedMax = 65536 + sizeof(LyrBlockHeader);
constexpr size_t kLine = 64;

void* ZeroedBlock(size_t size) {
    if (size > kLineAlignedMax) return std::calloc(1, size);
    const size_t rounded = (size + kLine - 1) & ~(kLine - 1);
    void* p = std::aligned_alloc(kLine, rounded);
    if (p != nullptr) std::memset(p, 0, rounded);
    return p;
}

}  // namespace

LyrBlockHeader* CLyrStack::NewBlockLocked() {
    const size_t size = sizeof(LyrBlockHeader) + payloadSize_;
    BlockHeapFn heap = g_blockHeap.load(std::memory_order_acquire);
    auto* h = static_cast<LyrBlockHeader*>(heap != nullptr ? heap(size) : ZeroedBlock(size));
    if (h == nullptr) return nullptr;
    h->flag = tag_;
    h->generation = generation_.load(std::memory_order_relaxed);
    totalNum_.store(totalNum_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return h;
}

void CLyrStack::PushLocked(LyrBlockHeader* h) {
    if (h->generation != generation_.load(std::memory_order_relaxed)) {
        // Handed out before the last DestroyStack: the fresh stack adopts it.
        h->generation = generation_.load(std::memory_order_relaxed);
        totalNum_.store(totalNum_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    main_.Push(h);
    ++mainNewer_;
    SetFreeNumLocked();
}

void CLyrStack::UnparkNewestLocked() {
    LyrRun& run = RunAt(--runCount_);
    parked_ -= run.count;
    mainNewer_ += run.count;
    main_.Splice(run);
}

void CLyrStack::FreeRestingLocked() {
    main_.FreeAll(tag_);
    for (int i = 0; i < runCount_; ++i) RunAt(i).FreeAll(tag_);
    firstRun_ = 0;
    runCount_ = 0;
    std::free(heapRuns_);
    heapRuns_ = nullptr;
    ringCap_ = kInlineRuns;
    for (LyrRun& r : inlineRuns_) r = LyrRun{};
    mainNewer_ = 0;
    parked_ = 0;
    SetFreeNumLocked();
    totalNum_.store(0, std::memory_order_relaxed);
    generation_.store(generation_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

int CLyrStack::CreateStack(int32_t count) {
    bool failed = false;
    {
        MutexLock hold(lock_);
        FreeRestingLocked();
    }
    for (int32_t i = 0; i < count; ++i) {
        MutexLock hold(lock_);
        LyrBlockHeader* h = NewBlockLocked();
        if (h == nullptr) {
            failed = true;
            break;
        }
        InStack(h).store(1, std::memory_order_relaxed);
        PushLocked(h);
    }
    if (!failed) return 1;
    LogPoolError("CLyrStack::CreateStack malloc error!\n");
    DestroyStack();
    return 0;
}

void* CLyrStack::GetStack() {
    const char* error = nullptr;
    LyrBlockHeader* h = nullptr;
    {
        MutexLock hold(lock_);
        if (ParkedFirstLocked()) UnparkNewestLocked();
        if (main_.top == nullptr) {
            h = NewBlockLocked();
            if (h == nullptr) error = "GetStack() malloc failure\n";
        } else {
            h = main_.Unlink();
            TookFromMainLocked(1);
            if (h->flag == tag_) {
                main_.CountTaken();
                h->above = h->below = nullptr;
                InStack(h).store(0, std::memory_order_relaxed);
            } else {
                // The overwritten block cannot be trusted, neither to hand out
                // nor to give back to the heap.
                h = nullptr;
                main_.Rebuild(tag_);
                if (mainNewer_ > main_.count) mainNewer_ = main_.count;
                error = "GetStack() TopNode's header.flag is illegal\n";
            }
            SetFreeNumLocked();
        }
    }
    if (error != nullptr) {
        LogPoolError(error);
        return nullptr;
    }
    return PayloadOf(h);
}

void CLyrStack::ReturnStack(void* payload) {
    if (payload == nullptr) return;
    LyrBlockHeader* h = HeaderOf(payload);
    {
        MutexLock hold(lock_);
        if (h->flag == tag_) {
            if (InStack(h).exchange(1, std::memory_order_acq_rel) == 0) PushLocked(h);
            return;
        }
    }
    LogPoolError("ReturnStack() header.flag is illegal\n");
}

void CLyrStack::DestroyStack() {
    MutexLock hold(lock_);
    FreeRestingLocked();
}

bool CLyrStack::TakeRun(uint32_t max, LyrRun* out, uint32_t* generation) {
    MutexLock hold(lock_);
    *generation = generation_.load(std::memory_order_relaxed);
    if (ParkedFirstLocked()) {
        LyrRun& run = RunAt(runCount_ - 1);
        if (run.count <= max) {
            *out = run;
            run = LyrRun{};
            --runCount_;
        } else {
            // A larger run (merged when the ring could not grow, or a taker
            // asking for fewer): only its top goes, the rest stays parked.
            *out = run.CutTop(max, tag_);
            if (run.count == 0 || out->count == 0) {
                // Empty, or its top has a wrong tag: it joins main_, where
                // the next GetStack reports and drops the bad block.
                parked_ -= run.count;
                mainNewer_ += run.count;
                main_.Splice(run);
                --runCount_;
            }
        }
        parked_ -= out->count;
    } else {
        *out = main_.CutTop(max, tag_);
        TookFromMainLocked(out->count);
    }
    SetFreeNumLocked();
    return out->count != 0;
}

void CLyrStack::GiveRun(LyrRun& run, uint32_t generation) {
    if (run.count == 0) return;
    MutexLock hold(lock_);
    if (generation != generation_.load(std::memory_order_relaxed)) {
        run.FreeAll(tag_);
        return;
    }
    if (runCount_ == ringCap_) RoomForRunLocked();
    parked_ += run.count;
    RunAt(runCount_++) = run;
    run = LyrRun{};
    mainNewer_ = 0;
    SetFreeNumLocked();
}

void CLyrStack::RoomForRunLocked() {
    const int cap = ringCap_ * 2;
    auto* grown = static_cast<LyrRun*>(std::malloc(sizeof(LyrRun) * static_cast<size_t>(cap)));
    if (grown != nullptr) {
        for (int i = 0; i < runCount_; ++i) grown[i] = RunAt(i);
        for (int i = runCount_; i < cap; ++i) grown[i] = LyrRun{};
        std::free(heapRuns_);
        heapRuns_ = grown;
        ringCap_ = cap;
        firstRun_ = 0;
        return;
    }
    // The second oldest goes on top of the oldest, in its slot.
    LyrRun merged = RunAt(0);
    merged.Splice(RunAt(1));
    RunAt(1) = merged;
    RunAt(0) = LyrRun{};
    firstRun_ = (firstRun_ + 1) % ringCap_;
    --runCount_;
}

void CLyrStack::PushResting(LyrBlockHeader* h) {
    MutexLock hold(lock_);
    PushLocked(h);
}

}  // namespace lyr
