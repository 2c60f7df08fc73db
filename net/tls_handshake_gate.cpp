// tls_handshake_gate.cpp: places and deadlines of handshakes in progress.
#include "net/tls_handshake_gate.h"

#include <new>

namespace lyr {

// If the allocation fails, the capacity becomes 0, so Enter answers kFull to every key and never
// touches the null array. This relies on places_ being declared, and so initialised, before
// capacity_.
HandshakeGate::HandshakeGate(uint32_t maxInProgress, uint32_t deadlineMs)
    : places_(new (std::nothrow) Place[maxInProgress > 0 ? maxInProgress : 1]),
      capacity_(places_ != nullptr ? (maxInProgress > 0 ? maxInProgress : 1) : 0),
      deadlineMs_(deadlineMs) {}

HandshakeGate::Admission HandshakeGate::Enter(int key, uint64_t nowMs) {
    // Looked up before the capacity test, so a known key gets kKnown even from a full gate and
    // keeps its first deadline.
    for (uint32_t i = 0; i < used_; ++i) {
        if (places_[i].key == key) return Admission::kKnown;
    }
    if (used_ >= capacity_) {
        ++refused_;
        return Admission::kFull;
    }
    places_[used_++] = Place{key, nowMs + deadlineMs_};
    ++admitted_;
    return Admission::kAdmitted;
}

bool HandshakeGate::Leave(int key) {
    for (uint32_t i = 0; i < used_; ++i) {
        if (places_[i].key == key) {
            // The last place fills the hole, keeping the used ones contiguous.
            places_[i] = places_[--used_];
            return true;
        }
    }
    return false;
}

size_t HandshakeGate::TakeExpired(uint64_t nowMs, int* out, size_t cap) {
    size_t n = 0;
    for (uint32_t i = 0; i < used_ && n < cap;) {
        if (places_[i].deadline <= nowMs) {
            out[n++] = places_[i].key;
            places_[i] = places_[--used_];
            ++expired_;
        } else {
            // Advances only when nothing was removed: after a removal, place i holds the former
            // last entry, not yet checked.
            ++i;
        }
    }
    return n;
}

int64_t HandshakeGate::MsToNextDeadline(uint64_t nowMs) const {
    if (used_ == 0) return -1;
    uint64_t first = places_[0].deadline;
    for (uint32_t i = 1; i < used_; ++i) {
        if (places_[i].deadline < first) first = places_[i].deadline;
    }
    // Compared first because the unsigned subtraction would wrap for a passed deadline.
    return first <= nowMs ? 0 : static_cast<int64_t>(first - nowMs);
}

}  // namespace lyr
