/*
 * Tracks the order of a player's calls in state_ and counts what it is fed, without drawing
 * anything. Every method tests the state before its arguments, so a call out of order gives
 * kOutOfOrder even when its arguments are bad too. Initial, OpenStream, CloseStream and Free move
 * the state; the others leave it alone.
 */
#include "video/builtin_player.h"

namespace lyr {

int32_t BuiltinPlayer::Initial(intptr_t window, int32_t streamNo) {
    if (state_ != State::kFresh && state_ != State::kBound) return kOutOfOrder;
    window_ = window;
    streamNo_ = streamNo;
    state_ = State::kBound;
    return 0;
}

int32_t BuiltinPlayer::PreStore(int32_t ms) {
    if (!Bound()) return kOutOfOrder;
    if (ms < 0) return kBadArgument;
    preStoreMs_ = ms;
    return 0;
}

int32_t BuiltinPlayer::SetClockPrecision(int precision) {
    if (!Bound()) return kOutOfOrder;
    clockPrecision_ = precision;
    return 0;
}

int32_t BuiltinPlayer::OpenStream(int32_t* header, int32_t headerLen) {
    if (state_ != State::kBound) return kOutOfOrder;
    if (headerLen < 0 || (headerLen > 0 && !header)) return kBadArgument;
    state_ = State::kOpen;
    return 0;
}

int32_t BuiltinPlayer::ChangePlayHandle(intptr_t window) {
    if (!Bound()) return kOutOfOrder;
    window_ = window;
    return 0;
}

int32_t BuiltinPlayer::InputData(char* data, DATAPACK pack, int32_t /*flag*/) {
    if (state_ != State::kOpen) return kOutOfOrder;
    if (!data) return kBadArgument;
    ++packets_;
    // Adds the length the record states; the data itself is not read.
    bytes_ += pack.dataLen;
    return 0;
}

int32_t BuiltinPlayer::CloseStream(int32_t /*mode*/) {
    // A fresh player passes as well, so a stream that was opened in the table but not played can
    // be closed.
    if (state_ == State::kFreed) return kOutOfOrder;
    if (state_ == State::kOpen) state_ = State::kBound;
    return 0;
}

int32_t BuiltinPlayer::Free() {
    if (state_ == State::kOpen || state_ == State::kFreed) return kOutOfOrder;
    state_ = State::kFreed;
    return 0;
}

}  // namespace lyr
