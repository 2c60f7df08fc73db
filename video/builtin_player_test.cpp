/*
 * Checks the player's state machine from three sides: the normal sequence with its stored values
 * and counters, every method in every state, and bad arguments in a state that would otherwise
 * accept the call. Reach brings a new player into the wanted state, and the tests then look at the
 * result code and the state left behind.
 */
#include "video/builtin_player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using lyr::BuiltinPlayer;
using State = BuiltinPlayer::State;

constexpr int32_t kRefused = BuiltinPlayer::kOutOfOrder;

// Brings a player into `state` through the calls the facade makes.
void Reach(BuiltinPlayer& p, State state) {
    if (state == State::kFresh) return;
    // A failed ASSERT here leaves only Reach; the calling test runs on with the player in the
    // state it had got to.
    ASSERT_EQ(p.Initial(10, 3), 0);
    if (state == State::kOpen) {
        ASSERT_EQ(p.OpenStream(nullptr, 0), 0);
    }
    // Free is refused on an open player, so the freed state is reached from bound.
    if (state == State::kFreed) {
        ASSERT_EQ(p.Free(), 0);
    }
}

TEST(BuiltinPlayerTest, AcceptsTheFacadeSequenceAndKeepsItsState) {
    BuiltinPlayer p;
    EXPECT_EQ(p.Initial(4242, 7), 0);
    EXPECT_EQ(p.PreStore(1000), 0);
    EXPECT_EQ(p.SetClockPrecision(0), 0);
    EXPECT_EQ(p.OpenStream(nullptr, 0), 0);
    EXPECT_EQ(p.state(), State::kOpen);
    EXPECT_EQ(p.window(), 4242);
    EXPECT_EQ(p.streamNo(), 7);
    EXPECT_EQ(p.preStoreMs(), 1000);

    char bytes[100] = {};
    EXPECT_EQ(p.InputData(bytes, DATAPACK{100, 0, 0, 0}, 0), 0);
    EXPECT_EQ(p.InputData(bytes, DATAPACK{60, 0, 0, 1}, 0), 0);
    EXPECT_EQ(p.packets(), 2u);
    // The sum of the two stated lengths, 100 + 60; the second packet passes the same buffer.
    EXPECT_EQ(p.bytes(), 160u);
    EXPECT_EQ(p.ChangePlayHandle(99), 0);
    EXPECT_EQ(p.window(), 99);

    // Closing has to come before Free, which an open player refuses.
    EXPECT_EQ(p.CloseStream(1), 0);
    EXPECT_EQ(p.state(), State::kBound);
    EXPECT_EQ(p.Free(), 0);
    EXPECT_EQ(p.state(), State::kFreed);
}

TEST(BuiltinPlayerTest, RefusesCallsOutOfOrder) {
    char bytes[4] = {};
    // One method with arguments that are valid in themselves, and the states that must refuse it;
    // in the states not listed the call must give 0.
    struct Case {
        const char* name;
        std::function<int32_t(BuiltinPlayer&)> call;
        std::vector<State> refusedIn;
    };
    std::vector<Case> cases = {
        {"Initial", [](BuiltinPlayer& p) { return p.Initial(1, 1); }, {State::kOpen, State::kFreed}},
        {"PreStore", [](BuiltinPlayer& p) { return p.PreStore(1000); }, {State::kFresh, State::kFreed}},
        {"SetClockPrecision", [](BuiltinPlayer& p) { return p.SetClockPrecision(0); }, {State::kFresh, State::kFreed}},
        {"OpenStream",
         [](BuiltinPlayer& p) { return p.OpenStream(nullptr, 0); },
         {State::kFresh, State::kOpen, State::kFreed}},
        {"ChangePlayHandle", [](BuiltinPlayer& p) { return p.ChangePlayHandle(2); }, {State::kFresh, State::kFreed}},
        {"InputData",
         [&](BuiltinPlayer& p) {
             // The pointer is not null, so a refusal can only come from the state.
             return p.InputData(bytes, DATAPACK{4, 0, 0, 0}, 0);
         },
         {State::kFresh, State::kBound, State::kFreed}},
        {"CloseStream", [](BuiltinPlayer& p) { return p.CloseStream(1); }, {State::kFreed}},
        {"Free", [](BuiltinPlayer& p) { return p.Free(); }, {State::kOpen, State::kFreed}},
    };
    for (const Case& c : cases) {
        // Eight methods in four states make 32 runs. Each gets a new player, because an accepted
        // call may change the state.
        for (State s : {State::kFresh, State::kBound, State::kOpen, State::kFreed}) {
            SCOPED_TRACE(std::string(c.name) + " in state " + std::to_string(static_cast<int>(s)));
            BuiltinPlayer p;
            Reach(p, s);
            bool refused = std::find(c.refusedIn.begin(), c.refusedIn.end(), s) != c.refusedIn.end();
            int32_t r = c.call(p);
            if (refused) {
                EXPECT_EQ(r, kRefused);
                EXPECT_EQ(p.state(), s) << "a refused call changes nothing";
            } else {
                EXPECT_EQ(r, 0);
            }
        }
    }
}

TEST(BuiltinPlayerTest, RefusesBadArgumentsWithoutCounting) {
    BuiltinPlayer p;
    Reach(p, State::kOpen);
    EXPECT_EQ(p.InputData(nullptr, DATAPACK{8, 0, 0, 0}, 0), BuiltinPlayer::kBadArgument);
    EXPECT_EQ(p.packets(), 0u);
    EXPECT_EQ(p.PreStore(-1), BuiltinPlayer::kBadArgument);

    // A second player is needed: p is open, where OpenStream gives kOutOfOrder before it looks at
    // the null header with length 4.
    BuiltinPlayer q;
    Reach(q, State::kBound);
    EXPECT_EQ(q.OpenStream(nullptr, 4), BuiltinPlayer::kBadArgument);
    EXPECT_EQ(q.state(), State::kBound);
}

}  // namespace
