#include "core/main_records.h"

#include <cstring>

#include "core/app_state.h"
#include "os/atomic_field.h"
#include "os/mailbox.h"

namespace lyr {

namespace {

thread_local MainRecords* t_batch = nullptr;

constexpr uint32_t kPrefetchAhead = 6;

CMessage* AsRecord(uint64_t block) {
    CMessage* rec;
    std::memcpy(&rec, &block, sizeof rec);
    return rec;
}

}  // namespace

// Remembers the thread's previous batch, which the destructor puts back, so batches on one thread
// must end in reverse order of their making.
MainRecords::MainRecords(CApp* app) : app_(app), outer_(t_batch) { t_batch = this; }

MainRecords::~MainRecords() {
    Discard();
    t_batch = outer_;
}

void MainRecords::Discard() {
    // Starts at next_: records before it were handed out and are no longer the batch's to free.
    for (; next_ < count_; ++next_) {
        CMessage* rec = AsRecord(recs_[next_]);
        if (rec == nullptr) continue;
        LyrFreeMem(rec->ackbuf);
        LyrFreeMem(rec);
    }
    next_ = count_ = 0;
}

bool TakeMainRecord(CApp* app, CMessage** rec, bool* fresh) {
    MainRecords* b = t_batch;
    *fresh = false;
    if (b == nullptr || b->app_ != app) {
        *fresh = true;
        LyrU32 got = 0;
        CMessage* one = nullptr;
        if (LyrRcvMsg(AtomicLoad(app->mailRead, std::memory_order_acquire), -1, &one, sizeof one, &got) == 0)
            return false;
        *rec = one;
        return true;
    }
    if (b->next_ == b->count_) {
        *fresh = true;
        // The task is about to wait for more: its count goes out for the
        // posters now, off the path of any record (AppCounters).
        AppCounters& c = CountersOf(app->appId);
        c.processedAtRest.store(c.processed.load(std::memory_order_relaxed), std::memory_order_relaxed);
        uint32_t n =
            Mailbox::ReceiveSome(AtomicLoad(app->mailRead, std::memory_order_acquire), b->recs_, MainRecords::kMax);
        if (n == 0) return false;
        b->next_ = 0;
        b->count_ = n;
    }
    // ReceiveSome asked for the first records of the batch; this asks for
    // the one as many places ahead.
    if (b->next_ + kPrefetchAhead < b->count_) Mailbox::PrefetchRecord(b->recs_[b->next_ + kPrefetchAhead]);
    *rec = AsRecord(b->recs_[b->next_++]);
    return true;
}

CApp* TaskOfMainRecords() { return t_batch != nullptr ? t_batch->app_ : nullptr; }

void DiscardMainRecords(CApp* app) {
    if (t_batch != nullptr && t_batch->app_ == app) t_batch->Discard();
}

}  // namespace lyr
