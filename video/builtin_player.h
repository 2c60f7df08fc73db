// builtin_player.h: the platform's own player behind CPlaySDK.
//
// It renders nothing: it keeps what a player needs to know (its window, its
// stream, whether the stream is open) and counts the packets and video
// bytes it accepted, and it refuses every call made out of order:
//
//   fresh  --Initial-->  bound  --OpenStream-->  open  --CloseStream-->  bound
//   fresh or bound  --Free-->  freed   (freed refuses everything)
//
// Initial rebinds a bound player but is refused while the stream is open;
// PreStore, SetClockPrecision and ChangePlayHandle need a bound or open
// player; InputData needs an open one and a non-null data pointer;
// CloseStream of a player with no open stream closes nothing and succeeds;
// Free is refused while the stream is open.
#ifndef LYR_VIDEO_BUILTIN_PLAYER_H
#define LYR_VIDEO_BUILTIN_PLAYER_H

#include <cstdint>

#include "video/play_sdk.h"

namespace lyr {

class BuiltinPlayer final : public CPlaySDK {
public:
    enum class State { kFresh, kBound, kOpen, kFreed };
    // Non-zero results.
    static constexpr int32_t kOutOfOrder = 1;
    static constexpr int32_t kBadArgument = 2;

    int32_t Initial(intptr_t window, int32_t streamNo) override;
    int32_t PreStore(int32_t ms) override;
    int32_t SetClockPrecision(int precision) override;
    int32_t OpenStream(int32_t* header, int32_t headerLen) override;
    int32_t ChangePlayHandle(intptr_t window) override;
    int32_t InputData(char* data, DATAPACK pack, int32_t flag) override;
    int32_t CloseStream(int32_t mode) override;
    int32_t Free() override;

    State state() const { return state_; }
    intptr_t window() const { return window_; }
    int32_t streamNo() const { return streamNo_; }
    int32_t preStoreMs() const { return preStoreMs_; }
    uint64_t packets() const { return packets_; }
    uint64_t bytes() const { return bytes_; }

private:
    bool Bound() const { return state_ == State::kBound || state_ == State::kOpen; }

    State state_ = State::kFresh;
    intptr_t window_ = 0;
    int32_t streamNo_ = 0;
    int32_t preStoreMs_ = 0;
    int clockPrecision_ = 0;
    uint64_t packets_ = 0;
    uint64_t bytes_ = 0;
};

}  // namespace lyr

#endif  // LYR_VIDEO_BUILTIN_PLAYER_H
