/*
 * Checks the stream table against scripted players, whose answers are set through one shared
 * script object that also records each player call as text. A test typically sets the script,
 * drives the table by stream number, then compares the recorded calls and the snapshots from View
 * and GetStats. Because the script outlives any one table, it has to be reset before a test relies
 * on its counters or recorded calls. The tests run from hashing and registration through play,
 * input and close to pool growth, a failed allocation and destruction.
 */
#include "video/stream_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "video/scripted_player.h"
#include "video/stream_hash.h"

namespace {

using lyr::StreamTable;
using lyr::test::Script;
using lyr::test::ScriptedPlayer;
using Calls = std::vector<std::string>;

// Each test gets its own empty table, while the script is common to all tests, hence the reset in
// SetUp.
class StreamTableTest : public ::testing::Test {
protected:
    void SetUp() override { Script().Reset(); }

    int PlayerId(int32_t streamNo) {
        // The cast holds because the fixture's table takes its players from MakeScriptedPlayer. An
        // unregistered stream gives 0.
        auto* p = static_cast<ScriptedPlayer*>(table.View(streamNo).player);
        return p ? p->id() : 0;
    }
    // The expected call texts of the player of `streamNo`.
    Calls On(int32_t streamNo, std::initializer_list<const char*> calls) {
        // The player id is looked up when this runs, so the stream must still be registered; after
        // a successful Close the prefix would be "#0".
        Calls out;
        for (const char* c : calls) out.push_back("#" + std::to_string(PlayerId(streamNo)) + " " + c);
        return out;
    }

    StreamTable table{lyr::test::MakeScriptedPlayer};
};

TEST(StreamHashTest, GivesTheKnownValuesAndBuckets) {
    struct Case {
        uint32_t streamNo, hash, bucketOf39;
    };
    // For stream 1, 84215044 = 39 * 2159360 + 4, so it lands in bucket 4.
    for (Case c : {Case{0, 1, 1}, Case{1, 84215044, 4}, Case{2, 168430091, 11}}) {
        SCOPED_TRACE(c.streamNo);
        EXPECT_EQ(lyr::StreamHash(c.streamNo), c.hash);
        EXPECT_EQ(lyr::StreamHash(c.streamNo) % 39, c.bucketOf39);
    }
    // The grow factor is about 1.2194, so 32 gives 39.02 and 64 gives 78.04, both cut down to
    // whole numbers.
    EXPECT_EQ(StreamTable::kInitialBuckets, 39u);
    EXPECT_EQ(StreamTable::kFirstArrayBuckets, 78u);
}

TEST_F(StreamTableTest, FirstHeaderIsKeptAndLaterOnesIgnored) {
    const uint8_t h1[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // The second header differs in both length and content, so an overwrite would show in either
    // check below.
    uint8_t h2[20];
    std::memset(h2, 0xee, sizeof h2);
    EXPECT_EQ(table.Open(5, h1, sizeof h1), 1);
    EXPECT_EQ(table.Open(5, h2, sizeof h2), 1);
    auto v = table.View(5);
    ASSERT_TRUE(v.found);
    ASSERT_EQ(v.headerLen, 10u);
    EXPECT_NE(v.header, h1) << "the facade keeps its own copy";
    EXPECT_EQ(std::memcmp(v.header, h1, 10), 0);
    EXPECT_TRUE(Script().calls.empty()) << "registering calls no player member";
}

TEST_F(StreamTableTest, EmptyHeaderRegistersWithoutCopyAndALaterHeaderIsCopied) {
    EXPECT_EQ(table.Open(5, nullptr, 0), 1);
    auto v = table.View(5);
    ASSERT_TRUE(v.found);
    EXPECT_EQ(v.header, nullptr);
    EXPECT_EQ(v.headerLen, 0u);
    // The failed call must leave the entry without a header; otherwise the valid one below would
    // be ignored as a later header.
    EXPECT_EQ(table.Open(5, nullptr, 8), 0) << "a null header with a length copies nothing";
    EXPECT_TRUE(table.View(5).found);
    const uint8_t h[3] = {7, 8, 9};
    EXPECT_EQ(table.Open(5, h, 3), 1);
    EXPECT_EQ(table.View(5).headerLen, 3u);
}

TEST_F(StreamTableTest, PlayRegistersAndStartsThePlayerInOrderOnce) {
    EXPECT_EQ(table.Play(7, 4242), 1);
    EXPECT_EQ(Script().TakeCalls(),
              On(7, {"Initial(4242,7)", "PreStore(1000)", "SetClockPrecision(0)", "OpenStream(null,0)"}));
    EXPECT_EQ(table.View(7).started, 1);
    EXPECT_EQ(table.Play(7, 4242), 1);
    EXPECT_TRUE(Script().TakeCalls().empty()) << "already playing: no player call";
}

TEST_F(StreamTableTest, RefusedStartLeavesTheStreamStoppedAndTheNextPlayStartsAgain) {
    // A non-zero scripted answer means refusal. Refusing Initial ends the start before PreStore,
    // yet the stream stays registered, which lets On find its player.
    Script().initial = 3;
    EXPECT_EQ(table.Play(7, 1), 0);
    EXPECT_EQ(Script().TakeCalls(), On(7, {"Initial(1,7)"}));
    EXPECT_EQ(table.View(7).started, 0);

    Script().initial = 0;
    Script().preStore = 9;           // ignored
    Script().setClockPrecision = 9;  // ignored
    // OpenStream is the last step, so all four calls are recorded even though the start fails.
    Script().openStream = 1;
    EXPECT_EQ(table.Play(7, 2), 0);
    EXPECT_EQ(Script().TakeCalls(),
              On(7, {"Initial(2,7)", "PreStore(1000)", "SetClockPrecision(0)", "OpenStream(null,0)"}));
    EXPECT_EQ(table.View(7).started, 0);

    Script().openStream = 0;
    EXPECT_EQ(table.Play(7, 3), 1);
    EXPECT_EQ(Script().TakeCalls().front(), On(7, {"Initial(3,7)"}).front());
    EXPECT_EQ(table.View(7).started, 1);
}

TEST_F(StreamTableTest, CallsOnAnUnregisteredStreamFailAndCreateNothing) {
    char packet[32] = {};
    EXPECT_EQ(table.ChangeWindow(9, 1), 0);
    EXPECT_EQ(table.InputVideo(9, packet), 0);
    EXPECT_EQ(table.Close(9), 0);
    auto s = table.GetStats();
    EXPECT_FALSE(s.hasBuckets);
    EXPECT_EQ(s.allocCount, 0u);
    EXPECT_EQ(s.bucketCount, 39u);

    // The first round ran with no bucket array. Registering another stream creates one, so the
    // same calls now have to search real buckets.
    ASSERT_EQ(table.Open(1, nullptr, 0), 1);
    EXPECT_EQ(table.ChangeWindow(9, 1), 0);
    EXPECT_EQ(table.InputVideo(9, packet), 0);
    EXPECT_EQ(table.Close(9), 0);
    EXPECT_FALSE(table.View(9).found);
    EXPECT_EQ(table.GetStats().usedCount, 1u);
    EXPECT_TRUE(Script().calls.empty());
}

TEST_F(StreamTableTest, ChangeWindowPassesThePlayersAnswerWhetherStartedOrNot) {
    ASSERT_EQ(table.Open(3, nullptr, 0), 1);
    EXPECT_EQ(table.ChangeWindow(3, 77), 1);
    EXPECT_EQ(Script().TakeCalls(), On(3, {"ChangePlayHandle(77)"}));
    Script().changePlayHandle = 2;
    EXPECT_EQ(table.ChangeWindow(3, 78), 0);
    ASSERT_EQ(table.Play(3, 1), 1);
    Script().changePlayHandle = 0;
    EXPECT_EQ(table.ChangeWindow(3, 79), 1);
}

TEST_F(StreamTableTest, InputHandsOverTheBytesAfterTheRecordAndACopyOfIt) {
    ASSERT_EQ(table.Open(3, nullptr, 0), 1);
    // The buffer holds the 16-byte record followed directly by its payload. The record's first
    // field, 5, is the payload length that reaches InputData.
    alignas(8) char packet[16 + 5];
    DATAPACK pack{5, 1, 123456, 42};
    std::memcpy(packet, &pack, sizeof pack);
    std::memcpy(packet + 16, "video", 5);
    Script().TakeCalls();

    EXPECT_EQ(table.InputVideo(3, packet), 1);
    EXPECT_EQ(Script().TakeCalls(), On(3, {"InputData(5,0)"}));
    // Comparing addresses shows that the payload is passed in place, not copied.
    EXPECT_EQ(Script().lastData, packet + 16);
    EXPECT_EQ(Script().lastPack.timeStamp, 123456u);
    EXPECT_EQ(Script().lastPack.sequence, 42u);
    EXPECT_EQ(Script().lastFlag, 0);

    Script().inputData = 1;
    EXPECT_EQ(table.InputVideo(3, packet), 0);
    Script().TakeCalls();
    EXPECT_EQ(table.InputVideo(3, nullptr), 0);
    EXPECT_TRUE(Script().TakeCalls().empty()) << "a null packet never reaches the player";
}

TEST_F(StreamTableTest, RefusedPlayerCloseLeavesTheStreamAsItWas) {
    ASSERT_EQ(table.Play(4, 1), 1);
    Script().TakeCalls();
    Script().closeStream = 1;
    EXPECT_EQ(table.Close(4), 0);
    EXPECT_EQ(Script().TakeCalls(), On(4, {"CloseStream(1)"})) << "Free is not called";
    auto v = table.View(4);
    EXPECT_TRUE(v.found);
    EXPECT_EQ(v.started, 1);
}

TEST_F(StreamTableTest, RefusedReleaseAfterACloseStopsTheStreamButKeepsItRegistered) {
    ASSERT_EQ(table.Play(4, 1), 1);
    int player = PlayerId(4);
    Script().TakeCalls();
    // CloseStream succeeds and clears the started flag before Free refuses, so the next Play has
    // to go through the whole start again, on the same player.
    Script().free = 1;
    EXPECT_EQ(table.Close(4), 0);
    EXPECT_EQ(Script().TakeCalls(), On(4, {"CloseStream(1)", "Free()"}));
    auto v = table.View(4);
    EXPECT_TRUE(v.found);
    EXPECT_EQ(v.started, 0) << "a closed stream is not reported as playing";

    EXPECT_EQ(table.Play(4, 2), 1);
    EXPECT_EQ(PlayerId(4), player);
    EXPECT_EQ(Script().TakeCalls().front(), On(4, {"Initial(2,4)"}).front());
    Script().free = 0;
    EXPECT_EQ(table.Close(4), 1);
}

TEST_F(StreamTableTest, CloseRemovesTheStreamAndTheNextPlayUsesAFreshPlayer) {
    const uint8_t h[4] = {1, 2, 3, 4};
    ASSERT_EQ(table.Open(7, h, 4), 1);
    ASSERT_EQ(table.Play(7, 1), 1);
    int first = PlayerId(7);
    Script().TakeCalls();
    int destroyedBefore = Script().destroyed;

    EXPECT_EQ(table.Close(7), 1);
    // The texts are built from the saved id because the stream can no longer be looked up.
    EXPECT_EQ(Script().TakeCalls(),
              (Calls{"#" + std::to_string(first) + " CloseStream(1)", "#" + std::to_string(first) + " Free()"}));
    EXPECT_FALSE(table.View(7).found);
    EXPECT_EQ(Script().destroyed, destroyedBefore + 1) << "the old player is replaced";
    auto s = table.GetStats();
    EXPECT_EQ(s.usedCount, 0u);
    // The 63 unused entries of the first batch plus the one just returned.
    EXPECT_EQ(s.freeCount, 64u);

    EXPECT_EQ(table.Play(7, 5), 1);
    EXPECT_NE(PlayerId(7), first);
    EXPECT_EQ(Script().TakeCalls().front(), On(7, {"Initial(5,7)"}).front());
    EXPECT_EQ(table.View(7).headerLen, 0u) << "the header went with the closed stream";
}

TEST_F(StreamTableTest, AStreamNeverStartedIsClosedThroughThePlayerToo) {
    ASSERT_EQ(table.Open(8, nullptr, 0), 1);
    EXPECT_EQ(table.Close(8), 1);
    EXPECT_EQ(Script().calls.size(), 2u);
    EXPECT_FALSE(table.View(8).found);
}

TEST_F(StreamTableTest, PoolAndBucketsGrowAsSpecified) {
    ASSERT_EQ(table.Open(0, nullptr, 0), 1);
    auto s = table.GetStats();
    EXPECT_EQ(s.allocCount, 64u);
    EXPECT_EQ(s.bucketCount, 39u);
    EXPECT_EQ(s.freeCount, 63u);
    EXPECT_EQ(table.View(0).bucketIndex, 1u);

    // Load is checked before registering: 64 allocated entries exceed 0.87 * 39 = 33.9, so the
    // table grows to 64 * 1.2194, cut to 78.
    ASSERT_EQ(table.Play(1, 1), 1);
    EXPECT_EQ(table.GetStats().bucketCount, 78u);
    EXPECT_EQ(table.View(0).bucketIndex, 1u % 78);
    EXPECT_EQ(table.View(1).bucketIndex, 84215044u % 78);

    for (int32_t n = 2; n < 64; ++n) ASSERT_EQ(table.Open(n, nullptr, 0), 1);
    s = table.GetStats();
    EXPECT_EQ(s.allocCount, 64u);
    EXPECT_EQ(s.freeCount, 0u);
    // The check sees 64 entries against 0.87 * 78 = 67.9 and does not grow. The free list is
    // empty, so a batch as large as the 64 in use follows.
    ASSERT_EQ(table.Open(64, nullptr, 0), 1) << "the 65th stream";
    s = table.GetStats();
    EXPECT_EQ(s.allocCount, 128u);
    EXPECT_EQ(s.usedCount, 65u);
    EXPECT_EQ(s.bucketCount, 78u);

    // Now 128 entries exceed 67.9, and 128 * 1.2194 gives 156. Growth thus trails the batch that
    // caused it by one registering call.
    ASSERT_EQ(table.Open(65, nullptr, 0), 1);
    EXPECT_EQ(table.GetStats().bucketCount, 156u);
    // Growing must move every entry to the bucket for the new count, or lookups would miss it.
    for (int32_t n = 0; n <= 65; ++n) {
        auto v = table.View(n);
        ASSERT_TRUE(v.found) << n;
        EXPECT_EQ(v.bucketIndex, lyr::StreamHash(static_cast<uint32_t>(n)) % 156) << n;
    }
    EXPECT_EQ(table.View(1).started, 1);
}

TEST_F(StreamTableTest, FindOnlyCallsNeverGrowTheTable) {
    // This leaves 64 entries over 39 buckets, already past the load limit, so another registering
    // call would grow the table.
    ASSERT_EQ(table.Open(1, nullptr, 0), 1);
    char packet[16] = {};
    EXPECT_EQ(table.ChangeWindow(1, 2), 1);
    EXPECT_EQ(table.InputVideo(1, packet), 1);
    EXPECT_EQ(table.GetStats().bucketCount, 39u) << "only registering calls prepare the table";
}

TEST_F(StreamTableTest, FailedBatchReleasesItsEntriesAndALaterCallSucceeds) {
    // The tenth player of the first batch fails to construct, and the whole batch is given up with
    // it.
    Script().failConstruction = 10;
    EXPECT_EQ(table.Play(1, 1), 0);
    auto s = table.GetStats();
    EXPECT_EQ(s.freeCount, 0u);
    EXPECT_EQ(s.allocCount, 0u);
    EXPECT_EQ(s.usedCount, 0u);
    EXPECT_EQ(Script().destroyed, 9) << "the nine entries made before the failure";
    EXPECT_FALSE(table.View(1).found);

    // The script is left unchanged: the failure hits that one construction, and the retry starts
    // from an empty pool.
    EXPECT_EQ(table.Play(1, 1), 1);
    EXPECT_EQ(table.GetStats().allocCount, 64u);
}

TEST_F(StreamTableTest, ReopeningClosedStreamsAllocatesNoNewEntries) {
    // Each round fills the first batch exactly, so a single entry not returned by Close would
    // force a second batch in the next round.
    for (int round = 0; round < 3; ++round) {
        for (int32_t n = 0; n < 64; ++n) ASSERT_EQ(table.Play(n, n), 1);
        for (int32_t n = 0; n < 64; ++n) ASSERT_EQ(table.Close(n), 1);
    }
    auto s = table.GetStats();
    EXPECT_EQ(s.allocCount, 64u);
    EXPECT_EQ(s.freeCount, 64u);
    EXPECT_EQ(s.usedCount, 0u);
}

TEST(StreamTableLifetimeTest, DestroyingTheTableDestroysEveryPlayerWithoutClosingIt) {
    // This test does not use the fixture, so it resets the script itself.
    Script().Reset();
    {
        // The inner scope runs the table's destructor before the final checks.
        StreamTable table{lyr::test::MakeScriptedPlayer};
        // Seventy streams need a second batch, so destruction meets entries in use as well as free
        // ones.
        for (int32_t n = 0; n < 70; ++n) ASSERT_EQ(table.Play(n, 1), 1);
        // Closing one stream swaps in a fresh player, which must be destroyed too for the totals
        // to match.
        ASSERT_EQ(table.Close(3), 1);
        // Drops the calls made so far, so anything recorded afterwards comes from the destructor.
        Script().TakeCalls();
    }
    EXPECT_TRUE(Script().calls.empty()) << "neither CloseStream nor Free at destruction";
    EXPECT_EQ(Script().destroyed, Script().constructed);
}

}  // namespace
