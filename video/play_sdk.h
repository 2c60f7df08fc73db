// play_sdk.h: the player the stream facade drives, one object per stream.
//
// CPlaySDK is the interface with exactly the members the facade calls; the
// platform's own player (builtin_player.h) implements it, and tests put a
// scriptable one in its place through SetPlayerFactory. Every result is 0
// for success and non-zero for a refusal. Windows are passed through
// untouched. A player object is used by one facade call at a time (under
// the facade's lock).
#ifndef LYR_VIDEO_PLAY_SDK_H
#define LYR_VIDEO_PLAY_SDK_H

#include <cstdint>

#include "vrx214.h"

namespace lyr {

class CPlaySDK {
public:
    CPlaySDK() = default;
    virtual ~CPlaySDK() = default;
    CPlaySDK(const CPlaySDK&) = delete;
    CPlaySDK& operator=(const CPlaySDK&) = delete;

    // Binds the player to a window and a stream number. 0: bound.
    virtual int32_t Initial(intptr_t window, int32_t streamNo) = 0;
    // Milliseconds of data to buffer before rendering; advisory.
    virtual int32_t PreStore(int32_t ms) = 0;
    // Clock precision hint; advisory.
    virtual int32_t SetClockPrecision(int precision) = 0;
    // Opens the stream for data; the facade passes (null, 0). 0: data is
    // accepted from now on.
    virtual int32_t OpenStream(int32_t* header, int32_t headerLen) = 0;
    // Moves playback to another window. 0: accepted.
    virtual int32_t ChangePlayHandle(intptr_t window) = 0;
    // One packet: the bytes after the record, a copy of the record, and a
    // flag the facade passes as 0. 0: accepted. The player keeps no
    // pointer to `data` after the call.
    virtual int32_t InputData(char* data, DATAPACK pack, int32_t flag) = 0;
    // Closes the stream; the facade passes 1. 0: closed.
    virtual int32_t CloseStream(int32_t mode) = 0;
    // Releases the player's resources. 0: released.
    virtual int32_t Free() = 0;
};

// Makes one player object, or null when memory runs out.
using PlayerFactory = CPlaySDK* (*)();

// The factory of the facade's stream table. Null restores the platform's
// own player. Takes effect for players made after the call; tests only.
void SetPlayerFactory(PlayerFactory factory);

}  // namespace lyr

#endif  // LYR_VIDEO_PLAY_SDK_H
