// Mailboxes with a lane per writing task: the order kept across lanes, lanes
// handed on when their tasks end or let them go, room and the fallback ring.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "lyr.h"
#include "os/mailbox.h"
#include "testing/test_support.h"

namespace {

using lyr::Mailbox;
using lyr::test::WaitUntil;

struct LanedBox {
    LyrMbHandle rd = nullptr;
    LyrMbHandle wr = nullptr;
    explicit LanedBox(uint32_t maxMsgs) { EXPECT_TRUE(Mailbox::CreateLaned(maxMsgs, &rd, &wr)); }
    ~LanedBox() { LyrCloseMailbox(rd, wr); }
};

// A block: writer (upper 24 bits), kind (8 bits), sequence (lower 32).
uint64_t Block(uint32_t writer, uint32_t kind, uint32_t seq) {
    return (uint64_t{writer} << 40) | (uint64_t{kind} << 32) | seq;
}
uint32_t WriterOf(uint64_t b) { return static_cast<uint32_t>(b >> 40); }
uint32_t KindOf(uint64_t b) { return static_cast<uint32_t>(b >> 32) & 0xffu; }
uint32_t SeqOf(uint64_t b) { return static_cast<uint32_t>(b); }

void Put(LyrMbHandle wr, uint64_t b) { ASSERT_EQ(LyrSndMsg(wr, &b, sizeof b, -1), 1); }

// From a task of its own that ends at once: the next such task takes its
// lane over.
void PutFromTask(LyrMbHandle wr, uint64_t b) { std::thread([&] { Put(wr, b); }).join(); }

uint64_t Take(LyrMbHandle rd) {
    uint64_t b = ~uint64_t{0};
    EXPECT_EQ(LyrRcvMsg(rd, -1, &b, sizeof b, nullptr), 1);
    return b;
}

TEST(LanedMailbox, HasLanesWhereTheCounterOrdersThemElseTheRing) {
    {
        LanedBox box(16);
        EXPECT_EQ(Mailbox::HasLanes(box.wr), lyr::LaneStampsUsable());
        EXPECT_EQ(Mailbox::HasLanes(box.rd), lyr::LaneStampsUsable());
    }
    lyr::ForceSingleRingForTest(true);
    {
        LanedBox box(16);
        EXPECT_FALSE(Mailbox::HasLanes(box.wr));
        Put(box.wr, 5);
        EXPECT_EQ(Take(box.rd), 5u);
    }
    lyr::ForceSingleRingForTest(false);
    LyrMbHandle rd, wr;
    ASSERT_EQ(LyrCreateMailbox("t", 16, 8, &rd, &wr), 1);
    EXPECT_FALSE(Mailbox::HasLanes(wr)) << "other mailboxes keep the ring";
    LyrCloseMailbox(rd, wr);
    EXPECT_FALSE(Mailbox::HasLanes(nullptr));
}

// Pair p: A writes m1 (p, r), then lets B go on; B, once it sees round r,
// writes m2 (p, r). m1 happened before m2, so the reader takes it first,
// though the two are in different lanes. The pairs run at once.
TEST(LanedMailbox, ABlockWrittenBeforeAnotherInAnotherLaneIsTakenFirst) {
    constexpr uint32_t kPairs = 4;
    constexpr uint32_t kRounds = 5000;
    LanedBox box(1000);
    std::vector<std::thread> ts;
    std::vector<std::atomic<uint32_t>> go(kPairs);
    for (uint32_t p = 0; p < kPairs; ++p) {
        ts.emplace_back([&, p] {
            for (uint32_t r = 1; r <= kRounds; ++r) {
                Put(box.wr, Block(p, 1, r));
                go[p].store(r, std::memory_order_release);
                go[p].notify_one();
            }
        });
        ts.emplace_back([&, p] {
            for (uint32_t r = 1; r <= kRounds; ++r) {
                for (uint32_t seen; (seen = go[p].load(std::memory_order_acquire)) < r;) go[p].wait(seen);
                Put(box.wr, Block(p, 2, r));
            }
        });
    }
    std::vector<uint32_t> lastM1(kPairs, 0), lastM2(kPairs, 0);
    uint32_t early = 0, outOfOrder = 0;
    for (uint32_t n = 0; n < 2 * kPairs * kRounds; ++n) {
        uint64_t b = Take(box.rd);
        uint32_t p = WriterOf(b), r = SeqOf(b);
        ASSERT_LT(p, kPairs);
        if (KindOf(b) == 1) {
            if (r != lastM1[p] + 1) ++outOfOrder;
            lastM1[p] = r;
        } else {
            if (r != lastM2[p] + 1) ++outOfOrder;
            if (lastM1[p] < r) ++early;
            lastM2[p] = r;
        }
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(early, 0u) << "a block overtook one written before it";
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_EQ(LyrMBAvailMsgs(box.rd, 8), 0u);
}

// Writers that end leave their lanes to the next ones; whoever holds a
// lane, each writer's blocks come in the order written and none is lost.
TEST(LanedMailbox, LanesOfEndedWritersAreTakenOverWithoutLossOrDisorder) {
    constexpr uint32_t kRounds = 5;
    constexpr uint32_t kWriters = 6;
    constexpr uint32_t kEach = 700;  // more than a segment of a lane
    LanedBox box(100000);
    std::vector<uint32_t> next(kRounds * kWriters, 0);
    std::atomic<uint32_t> faults{0};
    std::thread reader([&] {
        for (uint32_t n = 0; n < kRounds * kWriters * kEach; ++n) {
            uint64_t b = Take(box.rd);
            uint32_t w = WriterOf(b);
            if (w >= next.size() || SeqOf(b) != next[w]++) faults.fetch_add(1);
        }
    });
    for (uint32_t round = 0; round < kRounds; ++round) {
        std::vector<std::thread> ts;
        for (uint32_t t = 0; t < kWriters; ++t) {
            ts.emplace_back([&, w = round * kWriters + t] {
                for (uint32_t i = 0; i < kEach; ++i) Put(box.wr, Block(w, 0, i));
            });
        }
        for (auto& t : ts) t.join();
    }
    reader.join();
    EXPECT_EQ(faults.load(), 0u);
    EXPECT_EQ(Mailbox::Claimed(box.wr), uint64_t{kRounds * kWriters * kEach});
    // Taken over, not made anew: at most one lane per writer at a time, so
    // the bound is loose by no more than that many lanes' unpublished blocks.
    EXPECT_LE(Mailbox::ClaimedBound(box.wr) - Mailbox::Claimed(box.wr), uint64_t{kWriters} * 64);
}

// More writers at once than the reader keeps in its short list of lanes
// with entries: it walks all lanes then, with the same order and no loss.
TEST(LanedMailbox, ManyWritersAtOnceKeepEachOrder) {
    constexpr uint32_t kWriters = 40;
    constexpr uint32_t kEach = 400;
    LanedBox box(100000);
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (uint32_t w = 0; w < kWriters; ++w) {
        ts.emplace_back([&, w] {
            while (!go.load()) std::this_thread::yield();
            for (uint32_t i = 0; i < kEach; ++i) Put(box.wr, Block(w, 0, i));
        });
    }
    go.store(true);
    std::vector<uint32_t> next(kWriters, 0);
    uint32_t faults = 0;
    for (uint32_t n = 0; n < kWriters * kEach; ++n) {
        uint64_t b = Take(box.rd);
        uint32_t w = WriterOf(b);
        if (w >= kWriters || SeqOf(b) != next[w]++) ++faults;
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(faults, 0u);
    EXPECT_EQ(LyrMBAvailMsgs(box.rd, 8), 0u);
}

// One task writing to more mailboxes than its map of lanes holds lets some
// lanes go and takes them again; every mailbox still gets its blocks in order.
TEST(LanedMailbox, ATaskWritingToManyMailboxesKeepsEachInOrder) {
    constexpr uint32_t kBoxes = 150;
    constexpr uint32_t kRounds = 8;
    std::vector<LyrMbHandle> rd(kBoxes), wr(kBoxes);
    for (uint32_t i = 0; i < kBoxes; ++i) ASSERT_TRUE(Mailbox::CreateLaned(64, &rd[i], &wr[i]));
    std::thread writer([&] {
        for (uint32_t r = 0; r < kRounds; ++r)
            for (uint32_t i = 0; i < kBoxes; ++i) Put(wr[i], Block(i, 0, r));
    });
    writer.join();
    for (uint32_t i = 0; i < kBoxes; ++i) {
        for (uint32_t r = 0; r < kRounds; ++r) EXPECT_EQ(Take(rd[i]), Block(i, 0, r));
        EXPECT_EQ(LyrMBAvailMsgs(rd[i], 8), 0u);
        LyrCloseMailbox(rd[i], wr[i]);
    }
}

// A writer to a full mailbox waits until the reader makes room; one still
// waiting when the reader closes is refused. (One lane, handed from task to
// task: a lane below its share of the capacity does not look at the others.)
TEST(LanedMailbox, WriterToAFullMailboxWaitsForRoomAndFailsAtTheReadersClose) {
    LyrMbHandle rd, wr;
    ASSERT_TRUE(Mailbox::CreateLaned(4, &rd, &wr));
    for (uint64_t i = 0; i < 4; ++i) PutFromTask(wr, i);
    std::atomic<int> result{-1};
    std::thread late([&] {
        uint64_t b = 4;
        result.store(LyrSndMsg(wr, &b, sizeof b, -1));
    });
    EXPECT_FALSE(WaitUntil([&] { return result.load() != -1; }, 100)) << "wrote into a full mailbox";
    // Room comes once the reader has handed out a quarter of the capacity
    // after it saw the writer waiting.
    EXPECT_EQ(Take(rd), 0u);
    EXPECT_EQ(Take(rd), 1u);
    ASSERT_TRUE(WaitUntil([&] { return result.load() != -1; }));
    late.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(LyrMBAvailMsgs(rd, 8), 3u);

    for (uint64_t i = 5; LyrMBAvailMsgs(rd, 8) < 4; ++i) PutFromTask(wr, i);
    result.store(-1);
    std::thread refused([&] {
        uint64_t b = 9;
        result.store(LyrSndMsg(wr, &b, sizeof b, -1));
    });
    EXPECT_FALSE(WaitUntil([&] { return result.load() != -1; }, 100));
    EXPECT_TRUE(Mailbox::CloseEnd(rd));
    ASSERT_TRUE(WaitUntil([&] { return result.load() != -1; }));
    refused.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(LyrCloseMailbox(nullptr, wr), 0);
}

// A run of blocks written with one call longer than the mailbox holds: the
// writer publishes what it has before it waits for room, so nothing hangs;
// every block arrives once, in order, and a block another task writes after
// the call returns (told so by the writer) comes after the whole run.
TEST(LanedMailbox, RunsLongerThanTheRoomArriveWholeAndBeforeWhatFollowsThem) {
    constexpr uint32_t kRuns = 60;
    constexpr uint32_t kRunLen = 100;
    LanedBox box(16);
    std::atomic<uint32_t> runsDone{0};
    std::atomic<uint32_t> sentShort{0};
    std::thread runs([&] {
        std::vector<uint64_t> run(kRunLen);
        for (uint32_t r = 0; r < kRuns; ++r) {
            for (uint32_t i = 0; i < kRunLen; ++i) run[i] = Block(0, 0, r * kRunLen + i);
            uint32_t counted = 0;
            if (Mailbox::SendCountedRun(box.wr, run.data(), sizeof(uint64_t), kRunLen, &counted) != kRunLen)
                sentShort.fetch_add(1);
            runsDone.store(r + 1, std::memory_order_release);
        }
    });
    std::thread follower([&] {
        for (uint32_t seen = 0; seen < kRuns;) {
            uint32_t now = runsDone.load(std::memory_order_acquire);
            if (now == seen) {
                std::this_thread::yield();
                continue;
            }
            seen = now;
            Put(box.wr, Block(1, 0, seen));
        }
    });
    uint32_t nextOfRuns = 0, faults = 0;
    for (uint32_t n = 0; nextOfRuns < kRuns * kRunLen;) {
        uint64_t b = Take(box.rd);
        ++n;
        if (WriterOf(b) == 0) {
            if (SeqOf(b) != nextOfRuns++) ++faults;
        } else if (SeqOf(b) * kRunLen > nextOfRuns) {
            ++faults;  // came before the run it follows
        }
    }
    runs.join();
    follower.join();
    while (LyrMBAvailMsgs(box.rd, 8) > 0) {
        uint64_t b = Take(box.rd);
        if (WriterOf(b) != 1) ++faults;
    }
    EXPECT_EQ(faults, 0u);
    EXPECT_EQ(sentShort.load(), 0u);
}

// The reader sleeps on empty lanes and wakes for the next block of any
// lane; once the write end is closed it gets what is left, then fails.
TEST(LanedMailbox, ReaderWakesForAnyLaneAndFailsOnceClosedAndEmpty) {
    LyrMbHandle rd, wr;
    ASSERT_TRUE(Mailbox::CreateLaned(64, &rd, &wr));
    for (uint32_t w = 0; w < 3; ++w) {
        std::atomic<uint64_t> got{0};
        std::thread reader([&] { got.store(Take(rd)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it sleep
        PutFromTask(wr, Block(w, 0, 1));
        reader.join();
        EXPECT_EQ(got.load(), Block(w, 0, 1));
    }
    PutFromTask(wr, 77);
    EXPECT_TRUE(Mailbox::CloseEnd(wr));
    EXPECT_EQ(Take(rd), 77u);
    uint64_t b;
    EXPECT_EQ(LyrRcvMsg(rd, -1, &b, sizeof b, nullptr), 0);
    EXPECT_EQ(LyrCloseMailbox(rd, nullptr), 1);
}

}  // namespace
