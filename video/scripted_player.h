// scripted_player.h: a recording player whose results tests choose.
// Test code only.
#ifndef LYR_VIDEO_SCRIPTED_PLAYER_H
#define LYR_VIDEO_SCRIPTED_PLAYER_H

#include <cstdint>
#include <string>
#include <vector>

#include "video/play_sdk.h"

namespace lyr::test {

// What every ScriptedPlayer does, shared by all of them: the result each
// member gives, the calls made (one text per call, "#<player> Member(args)"),
// and how many players were made and destroyed. Reset() between tests.
struct PlayerScript {
    int32_t initial = 0;
    int32_t preStore = 0;
    int32_t setClockPrecision = 0;
    int32_t openStream = 0;
    int32_t changePlayHandle = 0;
    int32_t inputData = 0;
    int32_t closeStream = 0;
    int32_t free = 0;
    // The factory gives null for the construction with this number (1 is
    // the first); 0 never.
    int failConstruction = 0;

    std::vector<std::string> calls;
    int constructed = 0;
    int destroyed = 0;
    // What the last InputData received.
    const char* lastData = nullptr;
    DATAPACK lastPack{};
    int32_t lastFlag = -1;

    void Reset() { *this = PlayerScript(); }
    // The calls since the last TakeCalls, and forgets them.
    std::vector<std::string> TakeCalls();
};

PlayerScript& Script();

class ScriptedPlayer final : public CPlaySDK {
public:
    explicit ScriptedPlayer(int id) : id_(id) {}
    ~ScriptedPlayer() override;
    int32_t Initial(intptr_t window, int32_t streamNo) override;
    int32_t PreStore(int32_t ms) override;
    int32_t SetClockPrecision(int precision) override;
    int32_t OpenStream(int32_t* header, int32_t headerLen) override;
    int32_t ChangePlayHandle(intptr_t window) override;
    int32_t InputData(char* data, DATAPACK pack, int32_t flag) override;
    int32_t CloseStream(int32_t mode) override;
    int32_t Free() override;
    int id() const { return id_; }

private:
    void Record(const std::string& call);
    int id_;
};

// A PlayerFactory making ScriptedPlayers numbered 1, 2, ... in the order made.
CPlaySDK* MakeScriptedPlayer();

}  // namespace lyr::test

#endif  // LYR_VIDEO_SCRIPTED_PLAYER_H
