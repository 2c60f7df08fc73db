#include "mem/lyr_stack.h"

#include <cstdlib>

#include "lyr.h"

namespace lyr {

namespace {

std::atomic_ref<uint32_t> InStack(LyrBlockHeader* h) { return std::atomic_ref<uint32_t>(h->inStack); }

}  // namespace

LyrBlockHeader* CLyrStack::NewBlockLocked() {
    // calloc gives the zero-filled payload; large blocks come as fresh pages.
    auto* h = static_cast<LyrBlockHeader*>(std::calloc(1, sizeof(LyrBlockHeader) + payloadSize_));
    if (h == nullptr) return nullptr;
    h->flag = tag_;
    h->gen = gen_.load(std::memory_order_relaxed);
    totalNum_.store(totalNum_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return h;
}

void CLyrStack::PushLocked(LyrBlockHeader* h) {
    if (h->gen != gen_.load(std::memory_order_relaxed)) {
        // Handed out before the last DestroyStack: the fresh stack adopts it.
        h->gen = gen_.load(std::memory_order_relaxed);
        totalNum_.store(totalNum_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    h->above = nullptr;
    h->below = top_;
    if (top_ != nullptr)
        top_->above = h;
    else
        bottom_ = h;
    top_ = h;
    freeNum_.store(freeNum_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void CLyrStack::RebuildLocked() {
    if (bottom_ == nullptr || bottom_->flag != tag_) {
        top_ = bottom_ = nullptr;
        freeNum_.store(0, std::memory_order_relaxed);
        return;
    }
    // The walk is bounded by the old count, so overwritten links cannot loop.
    int32_t limit = freeNum_.load(std::memory_order_relaxed);
    int32_t n = 1;
    LyrBlockHeader* b = bottom_;
    while (n < limit && b->above != nullptr && b->above->flag == tag_) {
        b = b->above;
        ++n;
    }
    b->above = nullptr;
    top_ = b;
    freeNum_.store(n, std::memory_order_relaxed);
}

void CLyrStack::FreeRestingLocked() {
    while (top_ != nullptr && top_->flag == tag_) {
        LyrBlockHeader* old = top_;
        top_ = old->below;
        std::free(old);
    }
    top_ = bottom_ = nullptr;
    freeNum_.store(0, std::memory_order_relaxed);
    totalNum_.store(0, std::memory_order_relaxed);
    gen_.store(gen_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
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
    LyrLog(1, "CLyrStack::CreateStack malloc error!\n");
    DestroyStack();
    return 0;
}

void* CLyrStack::GetStack() {
    const char* error = nullptr;
    LyrBlockHeader* h = nullptr;
    {
        MutexLock hold(lock_);
        if (top_ == nullptr) {
            h = NewBlockLocked();
            if (h == nullptr) error = "GetStack() malloc failure\n";
        } else {
            h = top_;
            top_ = h->below;
            if (top_ != nullptr)
                top_->above = nullptr;
            else
                bottom_ = nullptr;
            if (h->flag == tag_) {
                h->above = h->below = nullptr;
                InStack(h).store(0, std::memory_order_relaxed);
                freeNum_.store(freeNum_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
            } else {
                // The overwritten block cannot be trusted, neither to hand out
                // nor to give back to the heap.
                h = nullptr;
                RebuildLocked();
                error = "GetStack() TopNode's header.flag is illegal\n";
            }
        }
    }
    if (error != nullptr) {
        LyrLog(1, "%s", error);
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
    LyrLog(1, "ReturnStack() header.flag is illegal\n");
}

void CLyrStack::DestroyStack() {
    MutexLock hold(lock_);
    FreeRestingLocked();
}

uint32_t CLyrStack::TakeBatch(LyrBlockHeader** out, uint32_t max) {
    MutexLock hold(lock_);
    uint32_t n = 0;
    while (n < max && top_ != nullptr && top_->flag == tag_) {
        LyrBlockHeader* h = top_;
        top_ = h->below;
        h->above = h->below = nullptr;
        out[n++] = h;
    }
    if (n == 0) return 0;
    if (top_ != nullptr)
        top_->above = nullptr;
    else
        bottom_ = nullptr;
    freeNum_.store(freeNum_.load(std::memory_order_relaxed) - static_cast<int32_t>(n),
                   std::memory_order_relaxed);
    return n;
}

void CLyrStack::GiveBatch(LyrBlockHeader* const* blocks, uint32_t n) {
    if (n == 0) return;
    MutexLock hold(lock_);
    for (uint32_t i = 0; i < n; ++i) PushLocked(blocks[i]);
}

}  // namespace lyr
