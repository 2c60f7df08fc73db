#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/call_reply.h"
#include "core/core_testutil.h"
#include "core/platform_global.h"

namespace lyr {
namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

using CallReplyTest = test::PlatformTest;

std::string Stored() {
    MutexLock hold(PlatformGlobal().replyLock);
    return std::string(reinterpret_cast<const char*>(PlatformGlobal().replyBuf), PlatformGlobal().replyLen);
}

// A reply given at once (the wait then looks for the next one before it
// sleeps), then one given long after that look has ended, then one that
// never comes: each wait ends on its own reply or on its time-out.
TEST_F(CallReplyTest, WaitEndsOnTheReplyHoweverLateOrOnTheTimeOut) {
    struct Case {
        int delayMs;  // -1: no reply
        const char* text;
    } cases[] = {{0, "quick"}, {0, "again"}, {300, "late"}, {0, "after late"}, {-1, nullptr}};
    for (const Case& c : cases) {
        ASSERT_TRUE(CallReplyArm());
        auto start = Clock::now();
        std::thread replier;
        if (c.delayMs >= 0) {
            replier = std::thread([&c] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
                EXPECT_TRUE(CallReplyDeliver(c.text, static_cast<uint16_t>(std::strlen(c.text))));
            });
        }
        bool got = CallReplyWait(c.delayMs >= 0 ? 5000 : 150);
        long took = MsSince(start);
        if (replier.joinable()) replier.join();
        CallReplyDisarm();
        if (c.delayMs >= 0) {
            EXPECT_TRUE(got) << c.text;
            EXPECT_EQ(Stored(), c.text);
            EXPECT_GE(took, c.delayMs) << c.text;
        } else {
            EXPECT_FALSE(got);
            EXPECT_GE(took, 150) << "a time-out never ends the wait early";
            EXPECT_LT(took, 3000);
        }
    }
}

TEST_F(CallReplyTest, ReplyGivenBeforeTheWaitAndZeroTimeout) {
    ASSERT_TRUE(CallReplyArm());
    EXPECT_FALSE(CallReplyWait(0)) << "nothing given yet";
    ASSERT_TRUE(CallReplyDeliver("x", 1));
    EXPECT_FALSE(CallReplyDeliver("y", 1)) << "one reply per call";
    EXPECT_TRUE(CallReplyWait(0));
    EXPECT_EQ(Stored(), "x");
    CallReplyDisarm();
    // Arming again takes back nothing left: a fresh call waits for its own.
    ASSERT_TRUE(CallReplyArm());
    EXPECT_FALSE(CallReplyWait(20));
    CallReplyDisarm();
}

// A type 4 record can come from any node: only the node the request went
// to (this process, node 0, for a local request) ends the wait.
TEST_F(CallReplyTest, OnlyTheAskedNodesReplyIsTaken) {
    struct Case {
        uint32_t asked;
        uint32_t from;
        bool taken;
    } cases[] = {{3, 5, false}, {3, 0, false}, {0, 4, false}, {3, 3, true}, {0, 0, true}};
    for (const Case& c : cases) {
        ASSERT_TRUE(CallReplyArm(c.asked));
        EXPECT_EQ(CallReplyDeliver("r", 1, c.from), c.taken) << c.asked << " asked, " << c.from << " answered";
        EXPECT_EQ(CallReplyWait(0), c.taken) << c.asked << " asked, " << c.from << " answered";
        // A refused reply leaves the call waiting for the right one.
        if (!c.taken) {
            EXPECT_TRUE(CallReplyDeliver("r", 1, c.asked));
        }
        CallReplyDisarm();
    }
}

}  // namespace
}  // namespace lyr
