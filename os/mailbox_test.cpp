/*
 * Drives mailboxes through their two handles and checks that blocks arrive whole, in their
 * writer's order and without loss, and that waiting tasks come back when room, data or a close
 * arrives. Where order matters, a block carries its writer and sequence number, and the receiving
 * loop compares them with one counter per writer, so a lost, doubled or swapped block shows at
 * once. The threads capture the test's handles and counters by reference, so they are joined
 * before those go out of scope. A send to a full mailbox waits, so a test that sends with no
 * reader running stays within the capacity or sends from a thread of its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "lyr.h"
#include "os/mailbox.h"
#include "testing/test_support.h"

namespace {

using lyr::test::NowMs;
using lyr::test::WaitUntil;

// Holds both ends of one mailbox for a scope and closes them together at its end, so threads that
// use the handles have to be joined first. The constructor uses EXPECT because gtest's ASSERT
// needs a function that returns void: a failed create is reported and the test goes on.
struct Box {
    LyrMbHandle rd = nullptr;
    LyrMbHandle wr = nullptr;
    Box(LyrU32 maxMsgs, LyrU32 size) { EXPECT_EQ(LyrCreateMailbox("t", maxMsgs, size, &rd, &wr), 1); }
    ~Box() { LyrCloseMailbox(rd, wr); }
};

// A block whose every byte names its writer and sequence number, so that a
// torn or interleaved block shows.
void FillBlock(unsigned char* b, uint32_t size, uint32_t writer, uint32_t seq) {
    // The cast keeps the low byte: writer 1, seq 10, i 3 gives 64 + 70 + 3 = 137. Writers 0 and 4
    // give the same bytes for the same seq, since 4 * 64 wraps to 0, so a test with more writers
    // has to store the writer's number as well.
    for (uint32_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(writer * 64 + seq * 7 + i);
}

TEST(Mailbox, DeliversBlocksWholeAndInOrderForEveryBlockSize) {
    // 13 is no multiple of a word size, and 64 is the largest size used here:
    // BadArgumentsAreRefusedWithoutEffect expects 65 to be refused. The local buffers hold 64
    // bytes, so a larger size here would overrun them.
    for (uint32_t size : {1u, 4u, 8u, 13u, 64u}) {
        SCOPED_TRACE(size);
        Box box(16, size);
        // 5000 blocks through 16 places reuse the mailbox's room more than 300 times, so order is
        // checked well past the first fill.
        constexpr uint32_t kCount = 5000;
        std::thread writer([&] {
            unsigned char b[64];
            for (uint32_t i = 0; i < kCount; ++i) {
                FillBlock(b, size, 0, i);
                ASSERT_EQ(LyrSndMsg(box.wr, b, size, -1), 1);
            }
        });
        unsigned char got[64];
        unsigned char want[64];
        for (uint32_t i = 0; i < kCount; ++i) {
            LyrU32 n = 0;
            // The buffer is longer than most of the blocks, which a receive accepts; n reports the
            // length of the block itself, and only that many bytes are compared.
            ASSERT_EQ(LyrRcvMsg(box.rd, -1, got, sizeof got, &n), 1);
            ASSERT_EQ(n, size);
            FillBlock(want, size, 0, i);
            ASSERT_EQ(std::memcmp(got, want, size), 0) << "block " << i;
        }
        writer.join();
        // The writer has ended and its 5000 blocks are taken, so a count other than 0 would mean a
        // doubled block or a wrong tally.
        EXPECT_EQ(LyrMBAvailMsgs(box.rd, size), 0u);
    }
}

// Four writers, and sixteen (more than the buckets writers sleep in for
// room, and than most machines' processors): every block arrives whole and
// in its writer's order, and no writer sleeps through its room.
TEST(Mailbox, WritersThroughASmallMailboxNeverInterleaveBlocks) {
    constexpr uint32_t kSize = 24;
    struct Case {
        uint32_t writers;
        uint32_t perWriter;
    };
    for (Case c : {Case{4, 20000}, Case{16, 2000}}) {
        SCOPED_TRACE(testing::Message() << c.writers << " writers");
        Box box(8, kSize);  // small, so that writers keep meeting a full mailbox
        std::vector<std::thread> writers;
        for (uint32_t w = 0; w < c.writers; ++w) {
            // w is captured by value because the loop changes it while the threads start; c and
            // box stay in place until the join and can be captured by reference.
            writers.emplace_back([&, w] {
                unsigned char b[kSize];
                for (uint32_t i = 0; i < c.perWriter; ++i) {
                    // Layout of the 24 bytes: writer in 0 to 3, sequence number in 4 to 7, and a
                    // pattern made from both in the other 16. A block mixed from two writes then
                    // has a header that does not match its pattern.
                    std::memcpy(b, &w, 4);
                    std::memcpy(b + 4, &i, 4);
                    FillBlock(b + 8, kSize - 8, w, i);
                    ASSERT_EQ(LyrSndMsg(box.wr, b, kSize, -1), 1);
                }
            });
        }
        std::vector<uint32_t> next(c.writers);
        for (uint32_t k = 0; k < c.writers * c.perWriter; ++k) {
            unsigned char b[kSize];
            ASSERT_EQ(LyrRcvMsg(box.rd, -1, b, kSize, nullptr), 1);
            uint32_t w, i;
            std::memcpy(&w, b, 4);
            std::memcpy(&i, b + 4, 4);
            // Has to come before next[w] is used: a torn header could hold a number beyond the
            // vector's end.
            ASSERT_LT(w, c.writers);
            ASSERT_EQ(i, next[w]) << "writer " << w << " out of order";
            unsigned char want[kSize];
            FillBlock(want, kSize - 8, w, i);
            ASSERT_EQ(std::memcmp(b + 8, want, kSize - 8), 0) << "torn block";
            ++next[w];
        }
        for (auto& t : writers) t.join();
    }
}

// Neighbouring positions are spread over the ring: for any capacity (those
// sharing factors with the spread included) every position still has a slot
// of its own, so the ring fills to its capacity with no reader, and blocks of
// several writers keep their order through many rounds of the ring.
TEST(Mailbox, EveryCapacityFillsCompletelyAndKeepsOrderThroughWraps) {
    constexpr uint32_t kPerWriter = 3000;
    for (uint32_t size : {8u, 16u, 24u}) {
        // 35 is 5 * 7 and 105 is 3 * 5 * 7, so the list has capacities with one, two and three odd
        // prime factors, besides the smallest rings of 1 and 2.
        for (uint32_t cap : {1u, 2u, 3u, 5u, 10u, 15u, 35u, 105u}) {
            SCOPED_TRACE(testing::Message() << "size " << size << " capacity " << cap);
            Box box(cap, size);
            unsigned char b[24] = {};
            // The fill runs on its own thread because a send that finds its slot taken waits. If
            // two positions shared a slot, with no reader to free it, the same loop in the test's
            // body would hang instead of failing.
            std::thread filler([&] {
                for (uint32_t i = 0; i < cap; ++i) {
                    std::memcpy(b, &i, 4);
                    ASSERT_EQ(LyrSndMsg(box.wr, b, size, -1), 1);
                }
            });
            bool full = WaitUntil([&] { return LyrMBAvailMsgs(box.rd, size) == cap; }, 5000);
            // Must come before the join, which would otherwise wait for a send that cannot finish.
            if (!full) lyr::Mailbox::CloseEnd(box.wr);  // frees a filler stuck on a shared slot
            filler.join();
            // Checked only after the join: a failed ASSERT returns from the test, and destroying a
            // std::thread that is still joinable ends the process.
            ASSERT_TRUE(full);
            // Takes out exactly what the filler put in, so the writers below start on an empty
            // ring whose positions have already moved on by cap. Their 12000 blocks then go round
            // it at least 114 times, even at capacity 105.
            for (uint32_t i = 0; i < cap; ++i) {
                unsigned char got[24];
                uint32_t seq;
                ASSERT_EQ(LyrRcvMsg(box.rd, -1, got, sizeof got, nullptr), 1);
                std::memcpy(&seq, got, 4);
                ASSERT_EQ(seq, i);
            }

            std::vector<std::thread> writers;
            for (uint32_t w = 0; w < 4; ++w) {
                writers.emplace_back([&, w] {
                    // With size 8 the block is just writer and sequence number; with 16 and 24 the
                    // remaining bytes stay zero and are not checked.
                    unsigned char blk[24] = {};
                    for (uint32_t i = 0; i < kPerWriter; ++i) {
                        std::memcpy(blk, &w, 4);
                        std::memcpy(blk + 4, &i, 4);
                        ASSERT_EQ(LyrSndMsg(box.wr, blk, size, -1), 1);
                    }
                });
            }
            uint32_t next[4] = {};
            for (uint32_t k = 0; k < 4 * kPerWriter; ++k) {
                unsigned char got[24];
                uint32_t w, i;
                ASSERT_EQ(LyrRcvMsg(box.rd, -1, got, sizeof got, nullptr), 1);
                std::memcpy(&w, got, 4);
                std::memcpy(&i, got + 4, 4);
                ASSERT_LT(w, 4u);
                ASSERT_EQ(i, next[w]) << "writer " << w;
                ++next[w];
            }
            for (auto& t : writers) t.join();
        }
    }
}

TEST(Mailbox, AddressBlocksArriveExactlyWhateverTheyHold) {
    // The reader of address blocks looks ahead at waiting blocks: values
    // that are no address (0, all ones, small numbers) and a ring that
    // wraps while it has a backlog change nothing that arrives.
    constexpr uint64_t kPerWriter = 20000;
    Box box(64, 8);
    // Set before the first block is sent. The calls with null and with the write end must leave
    // the mailbox working, which the rest of the test shows.
    lyr::Mailbox::BlocksAreAddresses(nullptr);
    lyr::Mailbox::BlocksAreAddresses(box.wr);  // a write end: ignored
    lyr::Mailbox::BlocksAreAddresses(box.rd);
    // Every third value is complemented to give patterns that are no address: writer 0, i 0
    // becomes all ones, and writer 1, i 3 becomes 0xFFFFFFFEFFFFFFFC. Writers stay below 4, so the
    // top bit of the plain form is clear and tells the reader which form it has.
    auto value = [](uint64_t w, uint64_t i) { return i % 3 == 0 ? ~(w << 32 | i) : (w << 32 | i); };
    // A backlog first: the ring filled before the reader starts.
    for (uint64_t i = 0; i < 64; ++i) {
        uint64_t v = value(0, i);
        ASSERT_EQ(LyrSndMsg(box.wr, &v, 8, -1), 1);
    }
    EXPECT_EQ(LyrMBAvailMsgs(box.rd, 8), 64u);
    std::vector<std::thread> writers;
    for (uint64_t w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            // Writer 0 goes on at 64 because the test's body has already sent its first 64 values.
            // The total stays 4 * kPerWriter, which the receiving loop counts on.
            for (uint64_t i = w == 0 ? 64 : 0; i < kPerWriter; ++i) {
                uint64_t v = value(w, i);
                ASSERT_EQ(LyrSndMsg(box.wr, &v, 8, -1), 1);
            }
        });
    }
    uint64_t next[4] = {};
    for (uint64_t k = 0; k < 4 * kPerWriter; ++k) {
        uint64_t v = 0;
        ASSERT_EQ(LyrRcvMsg(box.rd, -1, &v, 8, nullptr), 1);
        uint64_t raw = (v >> 63) != 0 ? ~v : v;
        uint64_t w = raw >> 32, i = raw & 0xffffffffu;
        ASSERT_LT(w, 4u);
        ASSERT_EQ(i, next[w]) << "writer " << w;
        // The decoding above accepts either form, so a value wrongly complemented would pass the
        // order check. This compares all 64 bits.
        ASSERT_EQ(v, value(w, i));
        ++next[w];
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(LyrMBAvailMsgs(box.rd, 8), 0u);
}

TEST(Mailbox, WriterToAFullMailboxWaitsUntilTheReaderMakesRoom) {
    Box box(2, 8);
    for (uint64_t v : {1ull, 2ull}) ASSERT_EQ(LyrSndMsg(box.wr, &v, 8, -1), 1);
    EXPECT_EQ(LyrMBAvailMsgs(box.rd, 8), 2u);
    std::atomic<bool> sent{false};
    std::thread writer([&] {
        uint64_t v = 3;
        EXPECT_EQ(LyrSndMsg(box.wr, &v, 8, 0), 1);  // the timeout has no effect
        sent = true;
    });
    // Polls for 50 ms that the third send has not returned. This can catch a writer that came back
    // too early, but a writer slow to start passes as well.
    int64_t start = NowMs();
    while (NowMs() - start < 50) ASSERT_FALSE(sent.load());
    uint64_t v = 0;
    // Taking block 1 frees one of the two places, which is just enough for the waiting 3. The
    // queue then holds 2 and 3, in that order.
    ASSERT_EQ(LyrRcvMsg(box.rd, -1, &v, 8, nullptr), 1);
    EXPECT_EQ(v, 1u);
    EXPECT_TRUE(WaitUntil([&] { return sent.load(); }));
    writer.join();
    for (uint64_t want : {2ull, 3ull}) {
        ASSERT_EQ(LyrRcvMsg(box.rd, -1, &v, 8, nullptr), 1);
        EXPECT_EQ(v, want);
    }
}

TEST(Mailbox, BlockedReaderGetsWhatIsQueuedThenFailsOnceTheWriteEndCloses) {
    LyrMbHandle rd, wr;
    ASSERT_EQ(LyrCreateMailbox("t", 4, 8, &rd, &wr), 1);
    std::atomic<int> results{0};
    // Starts at -1, which is neither the 1 of a block received nor the 0 of a failure, so the
    // final 0 must come from a receive.
    std::atomic<int> lastRc{-1};
    std::thread reader([&] {
        uint64_t v;
        while ((lastRc = LyrRcvMsg(rd, -1, &v, 8, nullptr)) == 1) ++results;
    });
    uint64_t v = 7;
    ASSERT_EQ(LyrSndMsg(wr, &v, 8, -1), 1);
    // Waits for the first block to be counted, so the reader is past it and back at its loop
    // before the next two are sent and the end is closed.
    ASSERT_TRUE(WaitUntil([&] { return results.load() == 1; }));
    // Two more blocks and then the close: both still arrive.
    ASSERT_EQ(LyrSndMsg(wr, &v, 8, -1), 1);
    ASSERT_EQ(LyrSndMsg(wr, &v, 8, -1), 1);
    ASSERT_EQ(LyrCloseMailbox(nullptr, wr), 0);  // result of closing a null read end
    reader.join();
    // One block before the wait and two ahead of the close make three; the fourth receive finds
    // the mailbox empty and closed and ends the loop.
    EXPECT_EQ(results.load(), 3);
    EXPECT_EQ(lastRc.load(), 0);
    EXPECT_EQ(LyrSndMsg(wr, &v, 8, -1), 0);
    EXPECT_EQ(LyrCloseMailbox(rd, nullptr), 1);
}

TEST(Mailbox, ClosingTheWriteEndFailsWaitingWritersButKeepsWhatIsQueued) {
    LyrMbHandle rd, wr;
    // Room for one block, and it is taken just below, so both writers have to wait and neither can
    // succeed unless something is received.
    ASSERT_EQ(LyrCreateMailbox("t", 1, 8, &rd, &wr), 1);
    uint64_t v = 1;
    ASSERT_EQ(LyrSndMsg(wr, &v, 8, -1), 1);
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i) {
        writers.emplace_back([&] {
            uint64_t w = 2;
            if (LyrSndMsg(wr, &w, 8, -1) == 0) ++failed;
        });
    }
    int64_t start = NowMs();
    while (NowMs() - start < 30) ASSERT_EQ(failed.load(), 0);
    EXPECT_EQ(LyrCloseMailbox(nullptr, wr), 0);
    // The joins return only if the close woke both writers. Nothing is received before this point,
    // so room cannot be what released them.
    for (auto& t : writers) t.join();
    EXPECT_EQ(failed.load(), 2);
    uint64_t got = 0;
    EXPECT_EQ(LyrRcvMsg(rd, -1, &got, 8, nullptr), 1);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(LyrRcvMsg(rd, -1, &got, 8, nullptr), 0) << "the given-up writes are not delivered";
    EXPECT_EQ(LyrCloseMailbox(rd, nullptr), 1);
}

TEST(Mailbox, ClosingBothEndsWakesAndFailsAWriterWaitingForRoom) {
    LyrMbHandle rd, wr;
    ASSERT_EQ(LyrCreateMailbox("t", 1, 8, &rd, &wr), 1);
    uint64_t v = 1;
    ASSERT_EQ(LyrSndMsg(wr, &v, 8, -1), 1);
    // -1 means the send has not returned yet; the polling loop relies on it being different from
    // both results, 0 and 1.
    std::atomic<int> rc{-1};
    std::thread writer([&] {
        uint64_t w = 2;
        rc = LyrSndMsg(wr, &w, 8, -1);
    });
    int64_t start = NowMs();
    while (NowMs() - start < 30) ASSERT_EQ(rc.load(), -1);
    EXPECT_EQ(LyrCloseMailbox(rd, wr), 1);
    writer.join();
    EXPECT_EQ(rc.load(), 0);
}

TEST(Mailbox, ClosingTheReadEndFailsTheReaderAndLaterWriters) {
    LyrMbHandle rd, wr;
    ASSERT_EQ(LyrCreateMailbox("t", 4, 8, &rd, &wr), 1);
    std::atomic<int> rc{-1};
    std::thread reader([&] {
        uint64_t v;
        rc = LyrRcvMsg(rd, -1, &v, 8, nullptr);
    });
    int64_t start = NowMs();
    while (NowMs() - start < 30) ASSERT_EQ(rc.load(), -1);
    EXPECT_EQ(LyrCloseMailbox(rd, nullptr), 1);
    reader.join();
    EXPECT_EQ(rc.load(), 0);
    uint64_t v = 1;
    // The write end is still open here, yet the send fails at once instead of queueing a block
    // that nobody can take.
    EXPECT_EQ(LyrSndMsg(wr, &v, 8, -1), 0);
    EXPECT_EQ(LyrCloseMailbox(nullptr, wr), 0);
}

TEST(Mailbox, AvailReportsTheBlocksWaiting) {
    Box box(8, 8);
    uint64_t v = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(LyrSndMsg(box.wr, &v, 8, -1), 1);
    EXPECT_EQ(LyrMBAvailMsgs(box.rd, 8), 3u);
    ASSERT_EQ(LyrRcvMsg(box.rd, -1, &v, 8, nullptr), 1);
    EXPECT_EQ(LyrMBAvailMsgs(box.rd, 8), 2u);
    // Two blocks are still waiting, so a 0 from these three calls comes from the refused size or
    // handle and not from an empty mailbox.
    EXPECT_EQ(LyrMBAvailMsgs(box.rd, 0), 0u);
    EXPECT_EQ(LyrMBAvailMsgs(nullptr, 8), 0u);
    EXPECT_EQ(LyrMBAvailMsgs(box.wr, 8), 0u);
}

TEST(Mailbox, BadArgumentsAreRefusedWithoutEffect) {
    LyrMbHandle rd = nullptr, wr = nullptr;
    EXPECT_EQ(LyrCreateMailbox("t", 4, 8, nullptr, &wr), 0);
    EXPECT_EQ(LyrCreateMailbox("t", 4, 8, &rd, nullptr), 0);
    EXPECT_EQ(LyrCreateMailbox("t", 0, 8, &rd, &wr), 0);
    EXPECT_EQ(LyrCreateMailbox("t", 4, 0, &rd, &wr), 0);
    EXPECT_EQ(LyrCreateMailbox("t", 4, 65, &rd, &wr), 0);
    EXPECT_EQ(rd, nullptr);
    EXPECT_EQ(wr, nullptr);

    // Left empty with room for 4: a bad send that got through would show in the count at the end,
    // and a bad receive that got past its checks would wait and hang the test.
    Box box(4, 8);
    uint64_t v = 5;
    unsigned char big[16];
    // The calls run while the array is initialised, in the order written; the loop below only
    // compares the stored results.
    struct Case {
        const char* what;
        int rc;
    } cases[] = {
        {"send on null handle", LyrSndMsg(nullptr, &v, 8, -1)},
        {"send null buffer", LyrSndMsg(box.wr, nullptr, 8, -1)},
        {"send short block", LyrSndMsg(box.wr, &v, 4, -1)},
        {"send long block", LyrSndMsg(box.wr, big, 16, -1)},
        {"send on the read end", LyrSndMsg(box.rd, &v, 8, -1)},
        {"receive on null handle", LyrRcvMsg(nullptr, -1, &v, 8, nullptr)},
        {"receive null buffer", LyrRcvMsg(box.rd, -1, nullptr, 8, nullptr)},
        {"receive short buffer", LyrRcvMsg(box.rd, -1, &v, 4, nullptr)},
        {"receive on the write end", LyrRcvMsg(box.wr, -1, &v, 8, nullptr)},
        {"close two null ends", LyrCloseMailbox(nullptr, nullptr)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rc, 0) << c.what;
    EXPECT_EQ(LyrMBAvailMsgs(box.rd, 8), 0u) << "a refused call wrote something";
}

TEST(Mailbox, HandlesOfAClosedMailboxStayRefusedAfterItsMemoryIsReused) {
    LyrMbHandle rd1, wr1;
    ASSERT_EQ(LyrCreateMailbox("old", 4, 8, &rd1, &wr1), 1);
    ASSERT_EQ(LyrCloseMailbox(rd1, wr1), 1);
    EXPECT_EQ(LyrCloseMailbox(rd1, wr1), 0);
    // The next mailboxes may well reuse the closed one's object.
    std::vector<Box*> boxes;
    // All four stay open together, on the heap, while the old handles are tried, which raises the
    // chance that one of them sits in the reused object.
    for (int i = 0; i < 4; ++i) boxes.push_back(new Box(4, 8));
    uint64_t v = 9;
    EXPECT_EQ(LyrSndMsg(wr1, &v, 8, -1), 0);
    EXPECT_EQ(LyrRcvMsg(rd1, -1, &v, 8, nullptr), 0);
    EXPECT_EQ(LyrMBAvailMsgs(rd1, 8), 0u);
    EXPECT_EQ(LyrCloseMailbox(rd1, wr1), 0);
    for (Box* b : boxes) {
        ASSERT_EQ(LyrSndMsg(b->wr, &v, 8, -1), 1);
        // Exactly one block, the one just sent: a second would be the one sent through the old
        // handle.
        EXPECT_EQ(LyrMBAvailMsgs(b->rd, 8), 1u);
        delete b;
    }
}

TEST(Mailbox, ClosingWhileWritersAndTheReaderAreBusyNeitherHangsNorCrashes) {
    for (int round = 0; round < 20; ++round) {
        LyrMbHandle rd, wr;
        ASSERT_EQ(LyrCreateMailbox("t", 4, 8, &rd, &wr), 1);
        std::vector<std::thread> tasks;
        for (int w = 0; w < 3; ++w) {
            // These loops end only when a call fails, so the close is what stops them. The handles
            // belong to the round, and the join at its end keeps them alive long enough.
            tasks.emplace_back([&] {
                uint64_t v = 1;
                while (LyrSndMsg(wr, &v, 8, -1) == 1) {
                }
            });
        }
        tasks.emplace_back([&] {
            uint64_t v;
            while (LyrRcvMsg(rd, -1, &v, 8, nullptr) == 1) {
            }
        });
        LyrTaskDelay(2);
        EXPECT_EQ(LyrCloseMailbox(rd, wr), 1);
        for (auto& t : tasks) t.join();
    }
}

}  // namespace

namespace {

TEST(Mailbox, StaleHandlesHammeredDuringReuseNeverReachTheNewMailboxes) {
    LyrMbHandle staleRd, staleWr;
    ASSERT_EQ(LyrCreateMailbox("stale", 2, 8, &staleRd, &staleWr), 1);
    ASSERT_EQ(LyrCloseMailbox(staleRd, staleWr), 1);
    std::atomic<bool> stop{false};
    std::atomic<int> staleSuccesses{0};
    std::vector<std::thread> hammers;
    for (int i = 0; i < 2; ++i) {
        hammers.emplace_back([&] {
            uint64_t v = 0xBAD;
            while (!stop.load()) {
                // Adds up results that are 0 for a refused call, so one call that gets through
                // leaves the sum above 0. The sum is checked after the join, when no thread can
                // still add to it.
                staleSuccesses += LyrSndMsg(staleWr, &v, 8, -1);
                staleSuccesses += LyrCloseMailbox(staleRd, staleWr);
                staleSuccesses += static_cast<int>(LyrMBAvailMsgs(staleRd, 8));
            }
        });
    }
    // Each round creates, uses and closes a mailbox while the old handles are hammered. A stray
    // send would show as a wrong value or a leftover block, a stray close as a failed call on the
    // new handles.
    for (uint64_t round = 0; round < 3000; ++round) {
        LyrMbHandle rd, wr;
        ASSERT_EQ(LyrCreateMailbox("fresh", 2, 8, &rd, &wr), 1);
        ASSERT_EQ(LyrSndMsg(wr, &round, 8, -1), 1);
        uint64_t got = 0;
        ASSERT_EQ(LyrRcvMsg(rd, -1, &got, 8, nullptr), 1);
        ASSERT_EQ(got, round);
        ASSERT_EQ(LyrMBAvailMsgs(rd, 8), 0u);
        ASSERT_EQ(LyrCloseMailbox(rd, wr), 1);
    }
    stop = true;
    for (auto& t : hammers) t.join();
    EXPECT_EQ(staleSuccesses.load(), 0);
}

}  // namespace

namespace {

// The reader and the writers publish a slot with a plain store; the claim of
// the position (tail for writers, head for the reader) is the barrier the
// sleeping side looks at. Here every block meets an empty or a full mailbox,
// so both sides keep going to sleep: a lost wake-up leaves a task asleep
// and the test fails at its deadline instead of hanging.
TEST(Mailbox, SleepingReaderAndWritersWaitingForRoomAreAlwaysWoken) {
    for (uint32_t cap : {1u, 2u}) {
        SCOPED_TRACE(cap);
        LyrMbHandle rd, wr;
        ASSERT_EQ(LyrCreateMailbox("t", cap, 8, &rd, &wr), 1);
        constexpr int kWriters = 3;
        constexpr uint32_t kPerWriter = 1500;
        std::atomic<uint32_t> taken{0};
        std::vector<std::thread> writers;
        for (uint32_t w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                for (uint32_t i = 0; i < kPerWriter; ++i) {
                    uint64_t v = (uint64_t{w} << 32) | i;
                    // Leaves quietly, since a failed send here is what closing the ends at the
                    // deadline causes; the test reports that once, through done.
                    if (LyrSndMsg(wr, &v, 8, -1) != 1) return;
                    // Now and then the reader finds the mailbox empty long
                    // enough to sleep.
                    if (i % 64 == w) std::this_thread::sleep_for(std::chrono::microseconds(300));
                }
            });
        }
        // The reader has its own thread so that the test's body is free to watch the deadline. If
        // a check in it fails, only the reader ends: taken stops short, and the deadline then
        // releases the writers.
        std::thread reader([&] {
            uint32_t next[kWriters] = {};
            for (uint32_t k = 0; k < kWriters * kPerWriter; ++k) {
                uint64_t v;
                if (LyrRcvMsg(rd, -1, &v, 8, nullptr) != 1) return;
                auto w = static_cast<uint32_t>(v >> 32);
                ASSERT_LT(w, static_cast<uint32_t>(kWriters));
                ASSERT_EQ(static_cast<uint32_t>(v), next[w]) << "writer " << w;
                ++next[w];
                taken.store(k + 1);
                // And the writers find it full long enough to sleep.
                if (k % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        bool done = WaitUntil([&] { return taken.load() == kWriters * kPerWriter; }, 60000);
        if (!done) lyr::Mailbox::CloseEnd(wr), lyr::Mailbox::CloseEnd(rd);  // wakes the sleepers
        reader.join();
        for (auto& t : writers) t.join();
        EXPECT_TRUE(done) << "stuck after " << taken.load() << " blocks";
        // After a timeout both ends are already closed, so this runs only on success.
        if (done) LyrCloseMailbox(rd, wr);
    }
}

// Claimed is the mailbox's count of blocks: every send counts once, with
// a ring and with lanes, and a refused send counts nothing.
TEST(Mailbox, EverySendCountsOnceAndARefusedSendNot) {
    for (bool laned : {false, true}) {
        SCOPED_TRACE(laned ? "lanes" : "ring");
        LyrMbHandle rd, wr;
        if (laned)
            ASSERT_TRUE(lyr::Mailbox::CreateLaned(4000, &rd, &wr));
        else
            ASSERT_EQ(LyrCreateMailbox("t", 4000, 8, &rd, &wr), 1);
        // 4 * 1000 blocks fill the capacity of 4000 exactly, so no send has to wait although
        // nothing is received.
        constexpr int kWriters = 4;
        constexpr int kEach = 1000;
        std::atomic<int> uncounted{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&] {
                for (int i = 0; i < kEach; ++i) {
                    uint64_t v = 7;
                    bool counted = false;
                    ASSERT_TRUE(lyr::Mailbox::SendCounted(wr, &v, 8, &counted));
                    if (!counted) uncounted.fetch_add(1);
                }
            });
        }
        for (auto& t : writers) t.join();
        EXPECT_EQ(uncounted.load(), 0);
        EXPECT_EQ(lyr::Mailbox::Claimed(wr), uint64_t{kWriters * kEach});
        EXPECT_EQ(lyr::Mailbox::Claimed(rd), uint64_t{kWriters * kEach});
        EXPECT_GE(lyr::Mailbox::ClaimedBound(wr), uint64_t{kWriters * kEach});
        EXPECT_EQ(LyrMBAvailMsgs(rd, 8), uint32_t{kWriters * kEach});

        uint64_t v = 7;
        // Starts as true so that the check shows the refused call itself wrote false. The sending
        // loop above starts from false for the same reason.
        bool counted = true;
        EXPECT_FALSE(lyr::Mailbox::SendCounted(wr, &v, 4, &counted));  // wrong length
        EXPECT_FALSE(counted);
        counted = true;
        EXPECT_FALSE(lyr::Mailbox::SendCounted(rd, &v, 8, &counted));  // the read end
        EXPECT_FALSE(counted);
        EXPECT_EQ(lyr::Mailbox::Claimed(wr), uint64_t{kWriters * kEach});
        // A closed write end keeps its count while the read end is open.
        EXPECT_EQ(lyr::Mailbox::CloseEnd(wr), true);
        EXPECT_EQ(lyr::Mailbox::Claimed(wr), uint64_t{kWriters * kEach});
        EXPECT_EQ(LyrCloseMailbox(rd, nullptr), 1);
    }

    uint64_t v = 7;
    LyrMbHandle rd, wr;
    ASSERT_EQ(LyrCreateMailbox("t", 2, 8, &rd, &wr), 1);
    ASSERT_EQ(LyrSndMsg(wr, &v, 8, -1), 1);
    ASSERT_EQ(LyrCloseMailbox(rd, wr), 1);
    // The next mailbox reuses the object (its next generation).
    LyrMbHandle rd2, wr2;
    ASSERT_EQ(LyrCreateMailbox("t", 2, 8, &rd2, &wr2), 1);
    // Two sends, where the earlier mailbox had one: a count carried over from it would read 3
    // instead of 2.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(LyrSndMsg(wr2, &v, 8, -1), 1);
    EXPECT_EQ(lyr::Mailbox::Claimed(wr2), 2u);
    EXPECT_EQ(lyr::Mailbox::Claimed(wr), 0u) << "a handle of an earlier generation";
    EXPECT_EQ(lyr::Mailbox::Claimed(nullptr), 0u);
    ASSERT_EQ(LyrCloseMailbox(rd2, wr2), 1);
}

}  // namespace

namespace {

// Batches taken by ReceiveSome: every block once, each writer's in order,
// never more than asked, through a ring that wraps and fills all the time;
// after the write end closes the rest still arrives, then the call fails.
TEST(Mailbox, BatchesKeepOrderAndLoseNothingThenFailOnceTheWriteEndCloses) {
    constexpr uint64_t kPerWriter = 20000;
    for (uint32_t cap : {1u, 3u, 16u}) {
        SCOPED_TRACE(cap);
        LyrMbHandle rd, wr;
        ASSERT_EQ(LyrCreateMailbox("t", cap, 8, &rd, &wr), 1);
        std::vector<std::thread> writers;
        for (uint64_t w = 0; w < 3; ++w) {
            writers.emplace_back([&, w] {
                for (uint64_t i = 0; i < kPerWriter; ++i) {
                    uint64_t v = (w << 32) | i;
                    ASSERT_EQ(LyrSndMsg(wr, &v, 8, -1), 1);
                }
            });
        }
        uint64_t next[3] = {};
        uint64_t got = 0;
        uint32_t biggest = 0;
        while (got < 3 * kPerWriter) {
            uint64_t out[5];
            // Returns as soon as it has at least one block, without waiting for five; 0 would mean
            // refusal or a closed, empty mailbox.
            uint32_t n = lyr::Mailbox::ReceiveSome(rd, out, 5);
            ASSERT_GE(n, 1u);
            ASSERT_LE(n, 5u);
            if (n > biggest) biggest = n;
            for (uint32_t k = 0; k < n; ++k) {
                uint64_t w = out[k] >> 32;
                ASSERT_LT(w, 3u);
                ASSERT_EQ(out[k] & 0xffffffffu, next[w]) << "writer " << w;
                ++next[w];
            }
            got += n;
        }
        for (auto& t : writers) t.join();
        // At capacity 1 a batch can hold one block and at 3 no more than three; at 16 the limit of
        // five asked for is reached first.
        EXPECT_LE(biggest, cap);
        uint64_t v = 9;
        // Every earlier block has been taken, so there is room even at capacity 1 and this send
        // cannot block the test's own thread.
        ASSERT_EQ(LyrSndMsg(wr, &v, 8, -1), 1);
        ASSERT_EQ(LyrCloseMailbox(nullptr, wr), 0);
        uint64_t out[4] = {};
        EXPECT_EQ(lyr::Mailbox::ReceiveSome(rd, out, 4), 1u);
        EXPECT_EQ(out[0], 9u);
        EXPECT_EQ(lyr::Mailbox::ReceiveSome(rd, out, 4), 0u);
        EXPECT_EQ(LyrCloseMailbox(rd, nullptr), 1);
    }
}

TEST(Mailbox, BatchReceiveRefusesWhatReceiveRefuses) {
    uint64_t out[2];
    {
        // One block is waiting, so each 0 below is a refusal rather than an empty mailbox, and the
        // count afterwards shows that the block was left in place.
        Box box(4, 8);
        uint64_t v = 1;
        ASSERT_EQ(LyrSndMsg(box.wr, &v, 8, -1), 1);
        EXPECT_EQ(lyr::Mailbox::ReceiveSome(nullptr, out, 2), 0u);
        EXPECT_EQ(lyr::Mailbox::ReceiveSome(box.wr, out, 2), 0u);
        EXPECT_EQ(lyr::Mailbox::ReceiveSome(box.rd, out, 0), 0u);
        EXPECT_EQ(LyrMBAvailMsgs(box.rd, 8), 1u);  // nothing taken
    }
    // A batch goes into an array of 64-bit values, so a mailbox with 16-byte blocks is refused
    // even though a block is waiting.
    Box wide(4, 16);
    unsigned char b[16] = {};
    ASSERT_EQ(LyrSndMsg(wide.wr, b, 16, -1), 1);
    EXPECT_EQ(lyr::Mailbox::ReceiveSome(wide.rd, out, 2), 0u);
    LyrMbHandle rd, wr;
    ASSERT_EQ(LyrCreateMailbox("t", 4, 8, &rd, &wr), 1);
    ASSERT_EQ(LyrCloseMailbox(rd, wr), 1);
    EXPECT_EQ(lyr::Mailbox::ReceiveSome(rd, out, 2), 0u);
}

}  // namespace
