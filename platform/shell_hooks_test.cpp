#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "lyr.h"
#include "os/task_list.h"
#include "platform/shell_hooks.h"
#include "testing/test_support.h"

namespace lyr {
namespace {

// A stand-in shell that counts the calls start-up and shutdown make.
struct FakeShell {
    static inline std::atomic<int> starts{0};
    static inline std::atomic<int> closes{0};
    static inline std::atomic<int> windowsClosed{0};
    static inline std::atomic<int> port{-1};
    static inline std::atomic<bool> startFails{false};

    static bool Start(uint16_t telnetPort) {
        ++starts;
        port = telnetPort;
        return !startFails.load();
    }
    static void CloseTelnet() { ++closes; }
    static void CloseWindow() { ++windowsClosed; }
};

// The null member is openLocalShell, which StartUp checks before calling; these tests pass
// openShell as 0, so it is not reached.
constexpr ShellHooks kFakeShell{FakeShell::Start, nullptr, FakeShell::CloseTelnet, FakeShell::CloseWindow};

int RegisteredTasks() {
    int n = 0;
    TaskRegistry().ForEach([&](const TaskNode&) { ++n; });
    return n;
}

class ShellHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeShell::starts = 0;
        FakeShell::closes = 0;
        FakeShell::windowsClosed = 0;
        FakeShell::port = -1;
        FakeShell::startFails = false;
        RegisterShellHooks(&kFakeShell);
    }
    void TearDown() override { RegisterShellHooks(nullptr); }
    test::ScopedTempDir dir;
};

TEST_F(ShellHooksTest, StartUpStartsTheTelnetDaemonAndShutdownClosesTheShell) {
    ASSERT_EQ(LyrInit(0, 2323, nullptr, 16, 16), 1);
    EXPECT_EQ(FakeShell::starts.load(), 1);
    EXPECT_EQ(FakeShell::port.load(), 2323);
    EXPECT_EQ(FakeShell::closes.load(), 0);
    LyrQuit();
    EXPECT_EQ(FakeShell::closes.load(), 1);
    EXPECT_EQ(FakeShell::windowsClosed.load(), 1);
}

TEST_F(ShellHooksTest, FailedTelnetDaemonUndoesTheStartWithItsTexts) {
    FakeShell::startFails = true;
    {
        test::ScreenCapture screen;
        EXPECT_EQ(LyrInit(0, 0, nullptr, 16, 16), 0);
        // FailText logs the two texts one after the other, so they are searched for as one string.
        EXPECT_NE(screen.Text().find("Lyr: create task LyrTeleDeamon fail\nLyr: initial fail\n"), std::string::npos)
            << screen.Text();
    }
    // AbortStart calls both close hooks even though the daemon never started, which is why a hook
    // must accept being called with nothing open.
    EXPECT_EQ(FakeShell::closes.load(), 1);
    EXPECT_EQ(FakeShell::windowsClosed.load(), 1);
    EXPECT_EQ(IsLyrInitd(), 0);
    EXPECT_EQ(RegisteredTasks(), 0);

    FakeShell::startFails = false;
    ASSERT_EQ(LyrInit(0, 0, nullptr, 16, 16), 1);
    LyrQuit();
    // One start from the failed attempt and one from the retry, as the counter is not reset in
    // between.
    EXPECT_EQ(FakeShell::starts.load(), 2);
}

// Stands outside the fixture, so it removes the hooks itself; a shell built into the library may
// have registered its own at load time.
TEST(NoShell, StartUpRunsWithoutOne) {
    test::ScopedTempDir dir;
    RegisterShellHooks(nullptr);
    ASSERT_EQ(LyrInit(0, 0, nullptr, 16, 16), 1);
    EXPECT_EQ(IsLyrInitd(), 1);
    LyrQuit();
}

}  // namespace
}  // namespace lyr
