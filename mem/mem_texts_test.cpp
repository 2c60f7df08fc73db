// The texts of the pools, as the log task puts them on the screen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "lyr.h"
#include "mem/mem_pools.h"
#include "testing/test_support.h"

namespace lyr {
namespace {

using Lines = std::vector<std::string>;

// Captures what the log puts on the screen for one test. Each test acts on the pools and then
// compares the drained pieces with the exact texts expected.
class MemTextsTest : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running without a capture.
    void SetUp() override { ASSERT_TRUE(screen_.Started()); }
    // Returns the pieces shown since the previous drain. An incomplete drain fails the test but
    // still hands over what arrived, so the comparison can show it.
    Lines Screen() {
        bool drained = false;
        Lines pieces = screen_.DrainPieces(&drained);
        EXPECT_TRUE(drained);
        return pieces;
    }

    // Declared before screen_, so it is constructed first and destroyed after the capture.
    test::ScopedTempDir dir_;
    test::LogScreenCapture screen_;
};

// A heap that has no room for blocks above 500000 bytes.
void* FailLargeBlocks(size_t size) { return size > 500000 ? nullptr : std::calloc(1, size); }

// expected is the whole output of act, not a part of it; an empty list demands silence.
struct TextCase {
    const char* name;
    std::function<void()> act;
    Lines expected;
};

TEST_F(MemTextsTest, EachFaultHasItsTextAndASecondFreeNone) {
    const TextCase cases[] = {
        {"unknown tag",
         [] {
             void* p = LyrAllocMem(100);
             // Flipping one bit makes the two tag halves differ, so no class matches. Flipping it
             // back lets the next free take the block.
             HeaderOf(p)->flag ^= 1;
             LyrFreeMem(p);
             HeaderOf(p)->flag ^= 1;
             LyrFreeMem(p);
         },
         {"MemError : LyrFreeMem Find no stack !"}},
        {"timer block given to LyrFreeMem",
         [] {
             void* p = TimerStack().GetStack();
             LyrFreeMem(p);
             TimerStack().ReturnStack(p);
         },
         {"MemError : LyrFreeMem Find no stack !"}},
        {"overwritten resting top",
         [] {
             // 20000 bytes belong to class 9, so the damaged tag is found in the thread cache, not
             // by CLyrStack.
             void* p = LyrAllocMem(20000);
             LyrFreeMem(p);
             HeaderOf(p)->flag = 0;
             EXPECT_EQ(LyrAllocMem(20000), nullptr);
             std::free(HeaderOf(p));
         },
         {"GetStack() TopNode's header.flag is illegal\n"}},
        {"overwritten top of a stack",
         [] {
             // Timer stacks have no thread cache; here the check inside GetStack itself reports
             // the same text.
             void* p = InstTimeStack().GetStack();
             InstTimeStack().ReturnStack(p);
             HeaderOf(p)->flag = 0;
             EXPECT_EQ(InstTimeStack().GetStack(), nullptr);
             std::free(HeaderOf(p));
         },
         {"GetStack() TopNode's header.flag is illegal\n"}},
        {"block of another stack returned",
         [] {
             void* p = InstTimeStack().GetStack();
             // The refused block stays with its holder, so returning it to the right stack
             // afterwards adds no text.
             TimerStack().ReturnStack(p);
             InstTimeStack().ReturnStack(p);
         },
         {"ReturnStack() header.flag is illegal\n"}},
        {"heap failure",
         [] {
             SetBlockHeapForTest(FailLargeBlocks);
             // Class 14 needs a 1 MB block, above the 500000 limit, while the small blocks the log
             // needs can still be had. A resting block of this class would satisfy the request
             // without asking the heap.
             EXPECT_EQ(LyrAllocMem(1000000), nullptr);
             SetBlockHeapForTest(nullptr);
         },
         {"GetStack() malloc failure\n"}},
        {"heap failure while pre-filling",
         [] {
             static CLyrStack stack{0x1ffd1ffdu, 600000};
             SetBlockHeapForTest(FailLargeBlocks);
             // One block of 600000 bytes is already too large for this heap, so nothing is
             // pre-filled and the result is 0.
             EXPECT_EQ(stack.CreateStack(1), 0);
             SetBlockHeapForTest(nullptr);
         },
         {"CLyrStack::CreateStack malloc error!\n"}},
        {"second free",
         [] {
             void* p = LyrAllocMem(3000);
             LyrFreeMem(p);
             LyrFreeMem(p);
             LyrFreeMem(nullptr);
         },
         {}},
    };
    for (const TextCase& c : cases) {
        // Drained after every case, so a stray text is charged to the case that caused it.
        c.act();
        EXPECT_EQ(Screen(), c.expected) << c.name;
    }
}

// The log records come from the pools too: with the heap gone, reporting
// the failure fails again, and must not recurse until the stack overflows.
TEST_F(MemTextsTest, ExhaustedHeapDoesNotRecurseThroughTheLog) {
    SetBlockHeapForTest([](size_t) -> void* { return nullptr; });
    for (uint32_t size : {0u, 100u, 1000u, 4000000u}) EXPECT_EQ(LyrAllocMem(size), nullptr) << size;
    SetBlockHeapForTest(nullptr);
    // Discards whatever failure texts got through; their number is not part of the test.
    Screen();
    // With the heap back, a large class must serve again, and without any text, since the next
    // check allows only the printed line.
    LyrFreeMem(LyrAllocMem(3000000));
    LyrPrintf(1, 0, "still logging\n");
    EXPECT_EQ(Screen(), Lines{"still logging\n"});
}

TEST_F(MemTextsTest, MemShowPrintsEveryStackInOrder) {
    // Classes the log records themselves do not use, so their counts are known.
    LyrFreeMem(LyrAllocMem(5000));
    // 300000 bytes belong to class 13 (512 KB). The block stays out during the report, giving Free
    // 0, Total 1.
    void* held = LyrAllocMem(300000);
    void* timer = TimerStack().GetStack();
    // Taken while timer is still out, so a second block has to be made: Total 2, and Free 1 after
    // its return.
    TimerStack().ReturnStack(TimerStack().GetStack());
    LyrMemShow();
    Lines shown = Screen();
    // One title, two timer stacks, one line of call counts and seventeen classes: 1 + 2 + 1 + 17 =
    // 21.
    ASSERT_EQ(shown.size(), 21u);
    EXPECT_EQ(shown[0], "Lyr System Stack Info\n");
    EXPECT_EQ(shown[1], "  TimerStackNum Free 1, Total 2\n");
    EXPECT_EQ(shown[2], "  InstTimeStackNum Free 0, Total 0\n");
    // Log records are pool blocks too and add to these counters, so only the form of the line is
    // checked.
    EXPECT_TRUE(std::regex_match(shown[3], std::regex("Lyr: call <LyrAllocMem> times \\d+ <LyrFreeMem> times \\d+\n")))
        << shown[3];
    const char* names[] = {"64BYTE",   "128BYTE",  "256BYTE", "512BYTE", "1KBYTE",  "2KBYTE",
                           "4KBYTE",   "8KBYTE",   "16KBYTE", "32KBYTE", "64KBYTE", "128KBYTE",
                           "256KBYTE", "512KBYTE", "1MBYTE",  "2MBYTE",  "4MBYTE"};
    for (int i = 0; i < kSizeClassCount; ++i) {
        std::regex line(std::string("  ") + names[i] + "StackNum Free \\d+, Total \\d+\n");
        // Class lines start at index 4, after the title, the timer stacks and the call counts.
        // Exact figures follow only for classes 7, 13 and 16.
        EXPECT_TRUE(std::regex_match(shown[4 + i], line)) << shown[4 + i];
    }
    EXPECT_EQ(shown[4 + 7], "  8KBYTEStackNum Free 1, Total 1\n");
    EXPECT_EQ(shown[4 + 13], "  512KBYTEStackNum Free 0, Total 1\n");
    EXPECT_EQ(shown[4 + 16], "  4MBYTEStackNum Free 0, Total 0\n");
    LyrFreeMem(held);
    TimerStack().ReturnStack(timer);
}

}  // namespace
}  // namespace lyr
