/*
 * Checks both ends of the node post path: a registered hook receives what LyrPost was given, and
 * the built-in fallback fails, counts and logs. No view hook is installed, so even a post that
 * forwards a view ends up in the record hook.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/core_testutil.h"
#include "core/layer_hooks.h"
#include "core/message.h"
#include "core/platform_global.h"
#include "lyr.h"

namespace lyr {
namespace {

struct SeenPost {
    uint32_t dstnode = 0;
    uint16_t event = 0;
    std::string content;
    int calls = 0;
};
SeenPost g_seen;

int RecordingNodeLayer(CMessage* record, uint32_t dstnode) {
    // The hook owns the record even on success; the content is copied into g_seen before this
    // owner goes out of scope.
    RecordPtr owned(record);
    ++g_seen.calls;
    g_seen.dstnode = dstnode;
    g_seen.event = record->event;
    g_seen.content.assign(static_cast<const char*>(record->content), record->length);
    return LYR_OK;
}

// Start-up links the node layer; these tests replace it and leave the
// built-in hook behind (the next LyrInit links the node layer again).
class NodePostHookTest : public test::PlatformTest {
protected:
    void TearDown() override {
        // The hook is global, so it is reset before the platform stops.
        SetNodePostHook(nullptr);
        PlatformTest::TearDown();
    }
};

TEST_F(NodePostHookTest, PostsToANodeGoThroughTheRegisteredHook) {
    // Clears the global left by earlier tests, so the call count starts at 0.
    g_seen = SeenPost{};
    SetNodePostHook(RecordingNodeLayer);
    EXPECT_EQ(LyrPost(LYR_MAKE_ID(9, 1), 321, "abc", 3, 7, 0, 0, 2000), LYR_OK);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.dstnode, 7u);
    EXPECT_EQ(g_seen.event, 321);
    EXPECT_EQ(g_seen.content, "abc");
    // Local posts never reach it.
    EXPECT_EQ(LyrPost(LYR_MAKE_ID(9, 1), 321, "abc", 3, 0, 0, 0, 2000), LYR_FAIL);
    EXPECT_EQ(g_seen.calls, 1);
}

TEST_F(NodePostHookTest, WithoutANodeLayerTheRecordIsReleasedAndCounted) {
    SetNodePostHook(nullptr);
    test::ScreenCapture screen;
    LyrSetScrnLogLevel(0, 255);
    // The test compares against this starting value, since the counter need not be 0.
    const uint32_t failed = PlatformGlobal().dwGloFailPostNode.load();
    EXPECT_EQ(LyrPost(LYR_MAKE_ID(9, 1), 321, "abc", 3, 7, 0, 0, 2000), LYR_FAIL);
    EXPECT_EQ(PlatformGlobal().dwGloFailPostNode.load(), failed + 1);
    EXPECT_TRUE(screen.WaitFor("Lyr: postmsg failed due to dstNode 7 (0.0.0.0) not exist.\n"));
}

}  // namespace
}  // namespace lyr
