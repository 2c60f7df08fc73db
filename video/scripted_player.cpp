/*
 * Records each player call as text and answers with the result the test has set. All players share
 * the one PlayerScript behind Script(), so changing a result there affects players that already
 * exist. MakeScriptedPlayer numbers the players, and that number marks their entries in the call
 * list.
 */
#include "video/scripted_player.h"

#include <new>

namespace lyr::test {

PlayerScript& Script() {
    // Built on first use and shared from then on; changes to its members are not locked.
    static PlayerScript script;
    return script;
}

std::vector<std::string> PlayerScript::TakeCalls() {
    std::vector<std::string> taken;
    // The swap hands over the texts and leaves calls empty in one step.
    taken.swap(calls);
    return taken;
}

CPlaySDK* MakeScriptedPlayer() {
    PlayerScript& s = Script();
    int number = ++s.constructed;
    // With failConstruction 3 the third call gives null, sets constructed back to 2 and clears the
    // switch, so the next call makes player 3.
    if (number == s.failConstruction) {
        --s.constructed;
        s.failConstruction = 0;
        return nullptr;
    }
    return new (std::nothrow) ScriptedPlayer(number);
}

ScriptedPlayer::~ScriptedPlayer() { ++Script().destroyed; }

void ScriptedPlayer::Record(const std::string& call) {
    // Player 1 bound to window 99 and stream 7 gives "#1 Initial(99,7)".
    Script().calls.push_back("#" + std::to_string(id_) + " " + call);
}

int32_t ScriptedPlayer::Initial(intptr_t window, int32_t streamNo) {
    Record("Initial(" + std::to_string(window) + "," + std::to_string(streamNo) + ")");
    return Script().initial;
}

int32_t ScriptedPlayer::PreStore(int32_t ms) {
    Record("PreStore(" + std::to_string(ms) + ")");
    return Script().preStore;
}

int32_t ScriptedPlayer::SetClockPrecision(int precision) {
    Record("SetClockPrecision(" + std::to_string(precision) + ")");
    return Script().setClockPrecision;
}

int32_t ScriptedPlayer::OpenStream(int32_t* header, int32_t headerLen) {
    // Only null or not null is recorded, so the text does not vary with the address.
    Record(std::string("OpenStream(") + (header ? "ptr" : "null") + "," + std::to_string(headerLen) + ")");
    return Script().openStream;
}

int32_t ScriptedPlayer::ChangePlayHandle(intptr_t window) {
    Record("ChangePlayHandle(" + std::to_string(window) + ")");
    return Script().changePlayHandle;
}

int32_t ScriptedPlayer::InputData(char* data, DATAPACK pack, int32_t flag) {
    Record("InputData(" + std::to_string(pack.dataLen) + "," + std::to_string(flag) + ")");
    PlayerScript& s = Script();
    s.lastData = data;
    s.lastPack = pack;
    s.lastFlag = flag;
    return s.inputData;
}

int32_t ScriptedPlayer::CloseStream(int32_t mode) {
    Record("CloseStream(" + std::to_string(mode) + ")");
    return Script().closeStream;
}

int32_t ScriptedPlayer::Free() {
    Record("Free()");
    return Script().free;
}

}  // namespace lyr::test
