/*
 * Drives the exported functions as a client would and then looks behind them, through
 * FacadeStreamTable, at the players and counters they changed. The cases cover the constant entry
 * points, a stream's life with the built-in player, a scripted player put in through
 * SetPlayerFactory, and several threads at once. They share one table per process, so the checks
 * on an untouched table depend on each case running alone.
 */
#include "vrx214.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "video/builtin_player.h"
#include "video/scripted_player.h"
#include "video/stream_table.h"

namespace {

using lyr::test::Script;

// Each case runs in a process of its own, so the facade's table starts
// empty in every one of them.
TEST(FacadeApiTest, FixedResultEntryPointsGiveTheirValuesWhateverTheyArePassed) {
    // A marker value: any write through the output pointers below would change it.
    uint32_t out = 77;
    char text[] = "x";
    EXPECT_EQ(VRX214_Init(), 1);
    EXPECT_EQ(VRX214_Clear(), 1);
    EXPECT_EQ(VRX214_GetSdkVersion(), 65792);
    EXPECT_EQ(VRX214_GetLastError(), 0);
    // Zero, an ordinary number, a negative one and the largest int32_t: the stream number must
    // make no difference.
    for (int32_t s : {0, 1, -1, 0x7fffffff}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(VRX214_InputAudioData(s, nullptr), 0);
        EXPECT_EQ(VRX214_InputAudioData(s, text), 0);
        EXPECT_EQ(VRX214_SetDecCallBack(s, nullptr, -1), 0);
        EXPECT_EQ(VRX214_OpenFile(s, nullptr), 0);
        EXPECT_EQ(VRX214_OpenFile(s, "/no/such/file"), 0);
        EXPECT_EQ(VRX214_Stop(s), 0);
        EXPECT_EQ(VRX214_Resume(s), 0);
        EXPECT_EQ(VRX214_CloseFile(s), 0);
        EXPECT_EQ(VRX214_SetReplayCallBack(s, text, 5), 0);
        EXPECT_EQ(VRX214_SetReplayMode(s, 3), 0);
        EXPECT_EQ(VRX214_Pause(s), 0);
        EXPECT_EQ(VRX214_ReplaySpeed(s, -4), 0);
        EXPECT_EQ(VRX214_OneByOne(s), 0);
        EXPECT_EQ(VRX214_GetRecordTime(s, &out), 0);
        EXPECT_EQ(VRX214_GetRecordTime(s, nullptr), 0);
        EXPECT_EQ(VRX214_SetReplayPos(s, 100), 0);
        EXPECT_EQ(VRX214_GetReplayPos(s, &out), 0);
        EXPECT_EQ(VRX214_StartDataRecord(s, nullptr), 0);
        EXPECT_EQ(VRX214_StopDataRecord(s), 0);
        EXPECT_EQ(VRX214_SetAudioVolume(s, 50), 0);
        EXPECT_EQ(VRX214_SetAudioMute(s, 1), 0);
    }
    EXPECT_EQ(out, 77u) << "nothing is written through the arguments";
    // Open and Play create the bucket array through Prepare, so its absence shows that neither was
    // reached.
    EXPECT_FALSE(lyr::FacadeStreamTable().GetStats().hasBuckets) << "and no stream is touched";
}

TEST(FacadeApiTest, PlaysAStreamThroughThePlatformsOwnPlayer) {
    const uint8_t header[6] = {'h', 'e', 'a', 'd', 'e', 'r'};
    ASSERT_EQ(VRX214_OpenStream(11, header, sizeof header), 1);
    EXPECT_EQ(VRX214_InputVideoData(11, nullptr), 0);
    // Room for the record, then eight bytes of data, matching the length of 8 in pack.
    char packet[16 + 8];
    DATAPACK pack{8, 1, 0, 0};
    std::memcpy(packet, &pack, sizeof pack);
    // The stream exists after VRX214_OpenStream, but its player is still fresh and refuses
    // InputData until VRX214_Play has opened it.
    EXPECT_EQ(VRX214_InputVideoData(11, packet), 0) << "the player takes no data before playing";

    ASSERT_EQ(VRX214_Play(11, 0x5000), 1);
    // The cast holds only while the table makes BuiltinPlayer objects. The pointer may be used
    // until the stream is closed, since Close replaces the player.
    auto* player = static_cast<lyr::BuiltinPlayer*>(lyr::FacadeStreamTable().View(11).player);
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->window(), 0x5000);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(VRX214_InputVideoData(11, packet), 1);
    EXPECT_EQ(player->packets(), 3u);
    // Three accepted packets of 8 bytes; the refused ones above left no trace in the counters.
    EXPECT_EQ(player->bytes(), 24u);
    EXPECT_EQ(VRX214_ChangePlayWnd(11, 0x6000), 1);
    EXPECT_EQ(player->window(), 0x6000);

    EXPECT_EQ(VRX214_CloseStream(11), 1);
    // The first close took the entry off its chain, so this call and the two after it find no
    // stream.
    EXPECT_EQ(VRX214_CloseStream(11), 0);
    EXPECT_EQ(VRX214_ChangePlayWnd(11, 1), 0);
    EXPECT_EQ(VRX214_InputVideoData(11, packet), 0);
}

TEST(FacadeApiTest, EntryPointsReachTheInstalledPlayer) {
    // A factory affects only players made later. Entries already on the free list would bring
    // built-in players into this test.
    if (lyr::FacadeStreamTable().GetStats().allocCount != 0)
        GTEST_SKIP() << "needs a table without entries: run it in a process of its own, as ctest does";
    Script().Reset();
    lyr::SetPlayerFactory(lyr::test::MakeScriptedPlayer);
    EXPECT_EQ(VRX214_Play(7, 99), 1);
    // Initial, PreStore, SetClockPrecision and OpenStream, in that order.
    ASSERT_EQ(Script().calls.size(), 4u);
    EXPECT_NE(Script().calls[0].find("Initial(99,7)"), std::string::npos);
    // With Free refused, closing reports 0 and keeps the entry with its player, yet the stream no
    // longer counts as started.
    Script().free = 1;
    EXPECT_EQ(VRX214_CloseStream(7), 0);
    // Empties the record, so that index 0 below is the first call of the second VRX214_Play.
    Script().TakeCalls();
    EXPECT_EQ(VRX214_Play(7, 98), 1) << "the stream was closed, so it starts again";
    EXPECT_NE(Script().calls.at(0).find("Initial(98,7)"), std::string::npos);
    lyr::SetPlayerFactory(nullptr);
}

TEST(FacadeApiTest, ManyThreadsUseTheFacadeAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            char packet[16 + 4] = {};
            DATAPACK pack{4, 0, 0, 0};
            std::memcpy(packet, &pack, sizeof pack);
            for (int r = 0; r < kRounds; ++r) {
                // Each thread uses streams of its own; all share the table.
                int32_t stream = t * 1000 + r % 50;
                // After 50 rounds the stream numbers repeat. A stream left open then still gives 1
                // for opening and playing, because both accept one that is already there.
                bool ok = VRX214_OpenStream(stream, nullptr, 0) == 1 && VRX214_Play(stream, t) == 1 &&
                          VRX214_InputVideoData(stream, packet) == 1 && VRX214_ChangePlayWnd(stream, t + 1) == 1;
                if (r % 3 == 0) ok = ok && VRX214_CloseStream(stream) == 1;
                if (!ok) failures.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto s = lyr::FacadeStreamTable().GetStats();
    // Read after all threads have joined, so the numbers are final: each entry is either in use or
    // free.
    EXPECT_EQ(s.usedCount + s.freeCount, s.allocCount);
    // Four threads with 50 numbers each can hold at most 200 streams.
    EXPECT_LE(s.usedCount, static_cast<uint32_t>(kThreads * 50));
}

}  // namespace
