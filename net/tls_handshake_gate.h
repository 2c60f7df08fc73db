// tls_handshake_gate.h: the bound on TLS handshakes in progress.
//
// A connection that has not finished its handshake is nobody yet: it holds
// a descriptor, an SSL object and a place in the loop's wait, and a peer
// can open many and never finish them. The gate admits at most
// `maxInProgress` handshakes at once and gives each a deadline of
// `deadlineMs` from its admission; the loop that owns the connections asks
// it which ones are over their time and closes them, and closes at once a
// connection that finds the gate full. A connection that leaves the gate
// (done or failed) frees its place. The gate keeps no clock: every call
// takes the time it is given (milliseconds of one monotonic clock), so
// tests drive it with made-up times. One task owns it; it is not locked.
#ifndef LYR_NET_TLS_HANDSHAKE_GATE_H
#define LYR_NET_TLS_HANDSHAKE_GATE_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace lyr {

class HandshakeGate {
public:
    enum class Admission : uint8_t {
        kAdmitted,  // in progress until Leave or its deadline
        kFull,      // maxInProgress handshakes run already: close it now
        kKnown,     // this key is in the gate already (nothing changed)
    };

    // A gate for at most `maxInProgress` (at least 1) handshakes of at most
    // `deadlineMs` each. Its places are allocated here, once.
    HandshakeGate(uint32_t maxInProgress, uint32_t deadlineMs);

    // Admits the connection `key` (its descriptor) at `nowMs`.
    Admission Enter(int key, uint64_t nowMs);
    // The handshake of `key` ended (either way): its place is free. False
    // when `key` was not in the gate (already expired, say).
    bool Leave(int key);
    // Removes every handshake whose deadline is at or before `nowMs` and
    // stores their keys in out[0..cap): how many were stored. Call again
    // while it returns `cap`.
    size_t TakeExpired(uint64_t nowMs, int* out, size_t cap);
    // Milliseconds from `nowMs` to the earliest deadline (0 when one has
    // passed), or -1 when no handshake is in progress: the loop's wait.
    int64_t MsToNextDeadline(uint64_t nowMs) const;

    uint32_t InProgress() const { return used_; }
    uint32_t Capacity() const { return capacity_; }
    uint32_t DeadlineMs() const { return deadlineMs_; }
    // Since construction: admitted, turned away full, and timed out.
    uint64_t Admitted() const { return admitted_; }
    uint64_t Refused() const { return refused_; }
    uint64_t Expired() const { return expired_; }

private:
    struct Place {
        int key;
        uint64_t deadline;
    };
    // The places in use are places_[0..used_), in no order.
    std::unique_ptr<Place[]> places_;
    uint32_t capacity_;
    uint32_t used_ = 0;
    uint32_t deadlineMs_;
    uint64_t admitted_ = 0;
    uint64_t refused_ = 0;
    uint64_t expired_ = 0;
};

}  // namespace lyr

#endif  // LYR_NET_TLS_HANDSHAKE_GATE_H
