/*
 * Checks LyrTaskSetAffinity three ways: its return value, the exact text it reports, and the mask
 * the kernel holds afterwards. A screen capture is opened before the calls, so a successful
 * binding must leave it empty and a refused one must leave one full message with its errno value.
 * The processor to bind to is picked from the current mask, which lets the tests run where only
 * some processors are allowed.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "lyr.h"
#include "os/os_internal.h"
#include "testing/test_support.h"

namespace {

using lyr::test::WaitUntil;

// The first processor this process may run on.
int FirstAllowedCpu() {
    // Id 0 asks about the calling thread. If the query fails the set stays empty and the function
    // falls back to processor 0.
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) return c;
    return 0;
}

// A tid of 0 means the calling thread. The count matters as much as the bit: a mask that was never
// narrowed would also contain the processor.
bool BoundTo(pid_t tid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(tid, sizeof set, &set) != 0) return false;
    return CPU_COUNT(&set) == 1 && CPU_ISSET(cpu, &set);
}

const std::string kPrefix = "lyr:LyrTaskSetAffinity set ";

// 32 is the first id refused, and the id is checked before the type, so 1000 with type 0 gets the
// processor text and never reaches the process branch. Types 0 and 1 are the valid ones, which
// makes 2 the first bad type.
TEST(TaskAffinity, RefusalsPrintTheirTexts) {
    lyr::test::LogScreenCapture screen;
    struct Case {
        LyrU32 cpu;
        uint8_t type;
        std::string text;
    } cases[] = {
        {32, 1, "dwCpuId is too big! dwCpuId=32\n"},
        {1000, 0, "dwCpuId is too big! dwCpuId=1000\n"},
        {0, 2, "tasktype error! byTaskType=2\n"},
        {0, 255, "tasktype error! byTaskType=255\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LyrTaskSetAffinity(nullptr, c.cpu, c.type), 0);
        EXPECT_EQ(screen.Take(), kPrefix + c.text);
    }
}

TEST(TaskAffinity, BindsTheCallerToOneProcessor) {
    lyr::test::LogScreenCapture screen;
    int cpu = FirstAllowedCpu();
    // Type 1 with a null handle binds the calling thread, so a short-lived thread makes the call
    // and the test runner keeps its own mask.
    std::thread caller([&] {
        EXPECT_EQ(LyrTaskSetAffinity(nullptr, static_cast<LyrU32>(cpu), 1), 1);
        EXPECT_TRUE(BoundTo(0, cpu));
    });
    caller.join();
    EXPECT_EQ(screen.Text(), "");
}

TEST(TaskAffinity, AProcessorBeyondTheMachineFailsWithTheThreadText) {
    // Processor 31 exists once 32 are configured. It is also the highest id that passes the range
    // check, so the refusal below comes from the system call.
    if (sysconf(_SC_NPROCESSORS_CONF) > 31) GTEST_SKIP() << "processor 31 exists here";
    lyr::test::LogScreenCapture screen;
    EXPECT_EQ(LyrTaskSetAffinity(nullptr, 31, 1), 0);
    EXPECT_EQ(screen.Text(), kPrefix + "ThreadAffinityMask Failed! WSAGetLastError=" + std::to_string(EINVAL) + "\n");
}

void Park(uintptr_t p) {
    auto* stop = reinterpret_cast<std::atomic<bool>*>(p);
    while (!stop->load()) LyrTaskDelay(1);
}

TEST(TaskAffinity, TaskHandlesAndEndedTasks) {
    lyr::test::LogScreenCapture screen;
    int cpu = FirstAllowedCpu();
    std::atomic<bool> stop{false};
    LyrU32 id = 0;
    // LyrTaskCreate returns only after the thread has stored its tid, so the id can go straight to
    // BoundTo.
    LyrTaskHandle t = LyrTaskCreate(Park, "park", 120, 0, reinterpret_cast<uintptr_t>(&stop), 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(LyrTaskSetAffinity(t, static_cast<LyrU32>(cpu), 1), 1);
    EXPECT_TRUE(BoundTo(static_cast<pid_t>(id), cpu));
    stop = true;
    // The thread clears running before it sets ended, so after this wait the next call finds the
    // task stopped and reports ESRCH itself. The open handle keeps the object valid until the
    // close below.
    ASSERT_TRUE(lyr::TaskWaitEnd(t, 5000));
    EXPECT_EQ(LyrTaskSetAffinity(t, static_cast<LyrU32>(cpu), 1), 0);
    EXPECT_EQ(screen.Text(), kPrefix + "ThreadAffinityMask Failed! WSAGetLastError=" + std::to_string(ESRCH) + "\n");
    LyrTaskHandleClose(t);
}

TEST(TaskAffinity, AProcessIsBoundThreadByThread) {
    lyr::test::LogScreenCapture screen;
    int cpu = FirstAllowedCpu();
    std::atomic<bool> stop{false};
    std::atomic<pid_t> tid{0};
    std::thread helper([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        while (!stop.load()) LyrTaskDelay(1);
    });
    // The helper must be running before the process is bound, or the walk over the thread list
    // could miss it.
    ASSERT_TRUE(WaitUntil([&] { return tid.load() != 0; }));
    EXPECT_EQ(LyrTaskSetAffinity(nullptr, static_cast<LyrU32>(cpu), 0), 1);
    EXPECT_TRUE(BoundTo(0, cpu));
    EXPECT_TRUE(BoundTo(tid.load(), cpu));
    stop = true;
    helper.join();
    EXPECT_EQ(
        LyrTaskSetAffinity(reinterpret_cast<void*>(static_cast<uintptr_t>(getpid())), static_cast<LyrU32>(cpu), 0), 1);
    EXPECT_EQ(screen.Take(), "");
    // No such process.
    EXPECT_EQ(LyrTaskSetAffinity(reinterpret_cast<void*>(uintptr_t{0x7ffffff0}), 0, 0), 0);
    // For a pid that does not exist it is opening the /proc directory that fails, hence ENOENT and
    // not ESRCH.
    EXPECT_EQ(screen.Text(), kPrefix + "ProcessAffinityMask Failed! WSAGetLastError=" + std::to_string(ENOENT) + "\n");
}

}  // namespace
