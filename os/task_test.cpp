/*
 * Runs the task calls against real threads. A test passes the address of a record on its own stack
 * as the entry's parameter, the entry reports through atomics in it, and the test polls them with
 * WaitUntil before it acts on the handle. Because the record lives on the test's stack, the task
 * has to be over before the test returns, so the usual ending is to release or terminate it, wait
 * with TaskWaitEnd and then close the handle.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "lyr.h"
#include "os/os_internal.h"
#include "testing/test_support.h"
#include "os/task_priority.h"

namespace {

using lyr::test::NowMs;
using lyr::test::WaitUntil;

// What a task saw of itself, filled by the entry.
struct Seen {
    std::atomic<bool> ran{false};
    std::atomic<LyrU32> tid{0};
    // 1000 lies outside the nice range of -20 to 19, so a value that was never written cannot pass
    // for a real one.
    std::atomic<int> nice{1000};
    // The size and the name are plain fields: they may be read only after `ran` was seen true,
    // because that store publishes them.
    size_t stack = 0;
    char name[32] = {};
    // Keeps the task alive while the test examines it; the entry returns only after this becomes
    // true.
    std::atomic<bool> release{false};
};

// Fills the record from inside the new thread, then sleeps in short steps until released, so the
// handle still refers to a live task while the test checks it.
void Observe(uintptr_t p) {
    auto* s = reinterpret_cast<Seen*>(p);
    s->tid = LyrTaskSelfID();
    errno = 0;
    // On Linux the nice value belongs to the thread, and 0 names the calling one, so this reads
    // the task's own value and not its creator's.
    s->nice = getpriority(PRIO_PROCESS, 0);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &s->stack);
        pthread_attr_destroy(&attr);
    }
    pthread_getname_np(pthread_self(), s->name, sizeof s->name);
    // Has to come after the other fields are filled: a test reads them as soon as it sees this
    // flag.
    s->ran = true;
    while (!s->release.load()) LyrTaskDelay(1);
}

TEST(Task, StartsTheEntryWithItsParameterIdNameAndStack) {
    Seen seen;
    LyrU32 id = 0;
    LyrTaskHandle t =
        LyrTaskCreate(Observe, "AVeryLongTaskNameIndeed", 120, 100000, reinterpret_cast<uintptr_t>(&seen), 0, &id);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return seen.ran.load(); }));
    EXPECT_EQ(id, seen.tid.load());
    EXPECT_NE(id, LyrTaskSelfID());
    // Linux thread names hold 15 characters and a terminating zero, so the 23-character name is
    // cut after "AVeryLongTaskNa".
    EXPECT_STREQ(seen.name, "AVeryLongTaskNa");
    // With 4096-byte pages, 100000 bytes need 25 pages, and 25 * 4096 = 102400.
    EXPECT_GE(seen.stack, 102400u) << "100000 bytes rounded up to a page";
    EXPECT_EQ(LyrTaskHandleVerify(t), 1);
    seen.release = true;
    EXPECT_TRUE(lyr::TaskWaitEnd(t, 5000));
    LyrTaskHandleClose(t);

    // The optional arguments are left out here: no name, a stack size of 0 and no place for the
    // id. Only the missing entry further down makes the creation fail.
    Seen small;
    t = LyrTaskCreate(Observe, nullptr, 120, 0, reinterpret_cast<uintptr_t>(&small), 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return small.ran.load(); }));
    EXPECT_GE(small.stack, 65536u) << "never below 64 KiB";
    small.release = true;
    EXPECT_TRUE(lyr::TaskWaitEnd(t, 5000));
    LyrTaskHandleClose(t);
    EXPECT_EQ(LyrTaskCreate(nullptr, "x", 120, 0, 0, 0, nullptr), nullptr);
}

// Takes both ends of each band. A priority is read back as the lowest value of its band, not as it
// was set: 119 lies in 100..119, so it reads 100 and runs at nice -2.
TEST(Task, PriorityBandsMapBothWays) {
    struct Case {
        uint8_t set;
        uint8_t reads;
        int nice;
    } cases[] = {
        {0, 0, -10},   {49, 0, -10},  {50, 50, -5},  {99, 50, -5},  {100, 100, -2}, {119, 100, -2},
        {120, 120, 0}, {149, 120, 0}, {150, 150, 5}, {199, 150, 5}, {200, 200, 10}, {255, 200, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.set));
        EXPECT_EQ(lyr::BandOf(c.set).low, c.reads);
        EXPECT_EQ(lyr::BandOf(c.set).nice, c.nice);
        Seen seen;
        LyrTaskHandle t = LyrTaskCreate(Observe, "prio", c.set, 0, reinterpret_cast<uintptr_t>(&seen), 0, nullptr);
        ASSERT_NE(t, nullptr) << "a band refused for lack of privilege is no failure";
        ASSERT_TRUE(WaitUntil([&] { return seen.ran.load(); }));
        // 0xEE is 238, which is no band's lowest value, so a call that reports success without
        // storing anything is noticed.
        uint8_t got = 0xEE;
        EXPECT_EQ(LyrTaskGetPriority(t, &got), 1);
        EXPECT_EQ(got, c.reads);
        // Without the privilege to raise a thread, an urgent band keeps the
        // creator's nice value.
        if (c.nice >= 0 || seen.nice.load() != 0) {
            EXPECT_EQ(seen.nice.load(), c.nice);
        }
        seen.release = true;
        EXPECT_TRUE(lyr::TaskWaitEnd(t, 5000));
        LyrTaskHandleClose(t);
    }
}

TEST(Task, SetPriorityChangesTheBandAndForeignThreadsReadNormal) {
    Seen seen;
    LyrTaskHandle t = LyrTaskCreate(Observe, "prio", 120, 0, reinterpret_cast<uintptr_t>(&seen), 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return seen.ran.load(); }));
    // 210 falls into the band 200..255, so the priority reads back as 200 and the nice value
    // becomes 10.
    EXPECT_EQ(LyrTaskSetPriority(t, 210), 1);
    uint8_t got = 0;
    EXPECT_EQ(LyrTaskGetPriority(t, &got), 1);
    EXPECT_EQ(got, 200);
    errno = 0;
    // Asks by thread id from outside the task. Raising a nice value needs no privilege, so the
    // result can be demanded without the exception made for urgent bands.
    EXPECT_EQ(getpriority(PRIO_PROCESS, seen.tid.load()), 10);
    EXPECT_EQ(LyrTaskGetPriority(t, nullptr), 0);
    EXPECT_EQ(LyrTaskGetPriority(nullptr, &got), 0);
    EXPECT_EQ(LyrTaskSetPriority(nullptr, 1), 0);
    seen.release = true;
    ASSERT_TRUE(lyr::TaskWaitEnd(t, 5000));
    EXPECT_EQ(LyrTaskSetPriority(t, 100), 0) << "an ended task";
    LyrTaskHandleClose(t);

    // A std::thread was given no band by LyrTaskCreate, yet its own handle has to answer with the
    // default priority.
    std::thread foreign([] {
        LyrTaskHandle self = LyrTaskSelfHandle();
        ASSERT_NE(self, nullptr);
        uint8_t p = 0;
        EXPECT_EQ(LyrTaskGetPriority(self, &p), 1);
        EXPECT_EQ(p, lyr::kDefaultPriority);
        LyrTaskHandleClose(self);
    });
    foreign.join();
}

void ReturnAtOnce(uintptr_t p) { reinterpret_cast<std::atomic<int>*>(p)->fetch_add(1); }

// Ends the task from the middle of its entry. If LyrTaskExit came back, the counter would show 101
// instead of 1.
void ExitEarly(uintptr_t p) {
    auto* steps = reinterpret_cast<std::atomic<int>*>(p);
    steps->fetch_add(1);
    LyrTaskExit();
    steps->fetch_add(100);  // never runs
}

// Covers both ways a task ends by itself, returning and calling LyrTaskExit. The ended task's
// handle stays usable for queries until it is closed, while the calls that would act on the thread
// return 0.
TEST(Task, HandlesOfEndedTasksAreRefusedCleanly) {
    for (LyrTaskEntry entry : {ReturnAtOnce, ExitEarly}) {
        std::atomic<int> steps{0};
        LyrTaskHandle t = LyrTaskCreate(entry, "end", 120, 0, reinterpret_cast<uintptr_t>(&steps), 0, nullptr);
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(lyr::TaskWaitEnd(t, 5000));
        // A time-out of 0 only asks for the state, and an end already waited for can be asked
        // about again.
        EXPECT_TRUE(lyr::TaskWaitEnd(t, 0)) << "ended long ago";
        EXPECT_EQ(steps.load(), 1);
        EXPECT_EQ(LyrTaskHandleVerify(t), 0);
        EXPECT_EQ(LyrTaskSuspend(t), 0);
        EXPECT_EQ(LyrTaskResume(t), 0);
        EXPECT_EQ(LyrTaskTerminate(t), 0);
        uint8_t p = 0;
        EXPECT_EQ(LyrTaskGetPriority(t, &p), 1) << "the stored band stays readable";
        LyrTaskHandleClose(t);
    }
    EXPECT_EQ(LyrTaskHandleVerify(nullptr), 0);
    EXPECT_FALSE(lyr::TaskWaitEnd(nullptr, 10));
    LyrTaskHandleClose(nullptr);
}

// Never returns, so a successful TaskWaitEnd on it can only be the work of LyrTaskTerminate.
void SleepForever(uintptr_t p) {
    reinterpret_cast<std::atomic<bool>*>(p)->store(true);
    for (;;) LyrTaskDelay(1000);
}

void ReadForever(uintptr_t p) {
    auto* rd = reinterpret_cast<LyrMbHandle>(p);
    uint64_t v;
    while (LyrRcvMsg(rd, -1, &v, 8, nullptr) == 1) {
    }
    // Reached only if a receive stops returning 1. Sleeping on here keeps the entry from
    // returning, which the test would mistake for a successful termination.
    for (;;) LyrTaskDelay(1000);
}

TEST(Task, TerminateEndsATaskThatWouldNotEnd) {
    std::atomic<bool> started{false};
    LyrTaskHandle t = LyrTaskCreate(SleepForever, "sleeper", 120, 0, reinterpret_cast<uintptr_t>(&started), 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
    int64_t start = NowMs();
    // The task is still running, so the wait must fail, and only after its full 50 ms; the clock
    // check below rules out an early return.
    EXPECT_FALSE(lyr::TaskWaitEnd(t, 50));
    EXPECT_GE(NowMs() - start, 50);
    EXPECT_EQ(LyrTaskTerminate(t), 1);
    EXPECT_TRUE(lyr::TaskWaitEnd(t, 5000));
    EXPECT_EQ(LyrTaskHandleVerify(t), 0);
    LyrTaskHandleClose(t);

    // A task asleep in a mailbox wait ends too.
    LyrMbHandle rd, wr;
    ASSERT_EQ(LyrCreateMailbox("t", 4, 8, &rd, &wr), 1);
    t = LyrTaskCreate(ReadForever, "reader", 120, 0, reinterpret_cast<uintptr_t>(rd), 0, nullptr);
    ASSERT_NE(t, nullptr);
    // Besides showing that the reader lives, these 30 ms give it time to reach its mailbox wait
    // before it is terminated.
    EXPECT_FALSE(lyr::TaskWaitEnd(t, 30));
    EXPECT_EQ(LyrTaskTerminate(t), 1);
    EXPECT_TRUE(lyr::TaskWaitEnd(t, 5000));
    LyrTaskHandleClose(t);
    // The mailbox is closed only after the reader has ended, since the reader uses `rd` until
    // then.
    EXPECT_EQ(LyrCloseMailbox(rd, wr), 1);
}

// Shared by a test and its task: the task advances `count` or `phase`, and the test sets `stop` to
// let the busy counter return.
struct Worker {
    std::atomic<uint64_t> count{0};
    std::atomic<bool> stop{false};
    std::atomic<int> phase{0};
};

// Counts without sleeping or making any system call, so suspending it has to stop a thread in the
// middle of plain computation.
void CountUntilStopped(uintptr_t p) {
    auto* w = reinterpret_cast<Worker*>(p);
    while (!w->stop.load()) w->count.fetch_add(1);
}

void SuspendMyself(uintptr_t p) {
    auto* w = reinterpret_cast<Worker*>(p);
    w->phase = 1;
    // A null handle stands for the calling task. The call returns 1 only once another thread has
    // resumed it, so phase 2 proves the resume.
    EXPECT_EQ(LyrTaskSuspend(nullptr), 1);
    w->phase = 2;
}

TEST(Task, ATaskSuspendedByItselfRunsOnOnlyWhenResumed) {
    Worker w;
    LyrTaskHandle t = LyrTaskCreate(SuspendMyself, "self", 120, 0, reinterpret_cast<uintptr_t>(&w), 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return w.phase.load() == 1; }));
    // Phase 1 is stored just before the suspend call, so this watch also gives the task 50 ms to
    // go to sleep before the resume.
    int64_t start = NowMs();
    while (NowMs() - start < 50) ASSERT_EQ(w.phase.load(), 1);
    EXPECT_EQ(LyrTaskResume(t), 1);
    EXPECT_TRUE(WaitUntil([&] { return w.phase.load() == 2; }));
    EXPECT_TRUE(lyr::TaskWaitEnd(t, 5000));
    LyrTaskHandleClose(t);
}

TEST(Task, AnotherTaskIsSuspendedUntilEveryResume) {
    Worker w;
    LyrTaskHandle t = LyrTaskCreate(CountUntilStopped, "counter", 120, 0, reinterpret_cast<uintptr_t>(&w), 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return w.count.load() > 1000; }));
    ASSERT_EQ(LyrTaskSuspend(t), 1);
    ASSERT_EQ(LyrTaskSuspend(t), 1);  // suspends nest
    // Read once the suspends have returned. The exact comparison below holds only if the thread
    // has already stopped by then.
    uint64_t frozen = w.count.load();
    LyrTaskDelay(30);
    EXPECT_EQ(w.count.load(), frozen);
    EXPECT_EQ(LyrTaskHandleVerify(t), 1);
    // Two suspends are outstanding, so this resume brings the count from 2 to 1 and the counter
    // must stay frozen.
    EXPECT_EQ(LyrTaskResume(t), 1);
    LyrTaskDelay(30);
    EXPECT_EQ(w.count.load(), frozen) << "one suspend still outstanding";
    EXPECT_EQ(LyrTaskResume(t), 1);
    EXPECT_TRUE(WaitUntil([&] { return w.count.load() > frozen; }));
    EXPECT_EQ(LyrTaskResume(t), 1) << "resuming a running task is harmless";
    // Set while the task runs; a suspended task would never look at the flag and the wait would
    // time out.
    w.stop = true;
    EXPECT_TRUE(lyr::TaskWaitEnd(t, 5000));
    LyrTaskHandleClose(t);
}

// Spends nearly all its time in LyrTaskDelay, so a suspend or terminate tends to find it asleep,
// unlike the busy counter.
void CountSlowly(uintptr_t p) {
    auto* w = reinterpret_cast<Worker*>(p);
    for (;;) {
        w->count.fetch_add(1);
        LyrTaskDelay(1);
    }
}

TEST(Task, TerminateEndsSuspendedTasks) {
    Worker self;
    LyrTaskHandle a = LyrTaskCreate(SuspendMyself, "self", 120, 0, reinterpret_cast<uintptr_t>(&self), 0, nullptr);
    Worker other;
    LyrTaskHandle b = LyrTaskCreate(CountSlowly, "other", 120, 0, reinterpret_cast<uintptr_t>(&other), 0, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return self.phase.load() == 1 && other.count.load() > 2; }));
    ASSERT_EQ(LyrTaskSuspend(b), 1);
    // `a` stopped itself and `b` was stopped from outside. Neither is resumed first, so
    // termination itself has to get them out of their suspended state.
    for (LyrTaskHandle t : {a, b}) {
        EXPECT_FALSE(lyr::TaskWaitEnd(t, 20));
        EXPECT_EQ(LyrTaskTerminate(t), 1);
        EXPECT_TRUE(lyr::TaskWaitEnd(t, 5000));
        LyrTaskHandleClose(t);
    }
    EXPECT_EQ(self.phase.load(), 1) << "the self-suspended task never ran on";
}

// Records how the task's thread-local objects were destroyed: a task that
// is ended while parked by another task must unwind outside the parking
// signal handler, where the park signal is not blocked.
struct EndProbe {
    // Stored after `insideParkHandler`. Without this flag a destructor that never ran would leave
    // both at 0 and look like success.
    std::atomic<int> destroyed{0};
    std::atomic<int> insideParkHandler{0};
};
EndProbe g_endProbe;

struct ThreadEndWitness {
    // Set only by the task under test, so the witness of any other thread leaves the probe
    // untouched.
    bool armed = false;
    ~ThreadEndWitness() {
        if (!armed) return;
        sigset_t now;
        // With a null new set nothing is changed; the call only copies the thread's current mask
        // into `now`.
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        // The kernel normally blocks a signal while its handler runs, so finding the park signal
        // blocked means the thread is unwinding from within the handler.
        g_endProbe.insideParkHandler = sigismember(&now, SIGRTMIN + 6) == 1 ? 1 : 0;
        g_endProbe.destroyed = 1;
    }
};
thread_local ThreadEndWitness t_witness;

void CountSlowlyWithWitness(uintptr_t p) {
    // Using the object here creates this thread's copy, and with it the destructor call at thread
    // end.
    t_witness.armed = true;
    CountSlowly(p);
}

TEST(Task, ATaskParkedByAnotherEndsOutsideTheParkingHandler) {
    Worker w;
    LyrTaskHandle t =
        LyrTaskCreate(CountSlowlyWithWitness, "parked", 120, 0, reinterpret_cast<uintptr_t>(&w), 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return w.count.load() > 2; }));
    ASSERT_EQ(LyrTaskSuspend(t), 1);
    uint64_t frozen = w.count.load();
    LyrTaskDelay(20);
    // One more step is tolerated, where the busy counter's test demands an exact match.
    EXPECT_LE(w.count.load(), frozen + 1);
    EXPECT_EQ(LyrTaskTerminate(t), 1);
    EXPECT_TRUE(lyr::TaskWaitEnd(t, 5000));
    LyrTaskHandleClose(t);
    // Relies on TaskWaitEnd reporting the end only after the thread-local destructors have run.
    EXPECT_EQ(g_endProbe.destroyed.load(), 1);
    EXPECT_EQ(g_endProbe.insideParkHandler.load(), 0)
        << "thread-local destructors ran inside the parking signal handler";
}

TEST(Task, SelfHandleOfAThreadThePlatformDidNotStart) {
    LyrTaskHandle mine = LyrTaskSelfHandle();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(LyrTaskHandleVerify(mine), 1);
    LyrTaskHandle handle = nullptr;
    LyrU32 id = 0;
    // Works in both directions: true tells the test that `handle` and `id` are written, and false
    // then lets the thread finish.
    std::atomic<bool> go{false};
    std::thread foreign([&] {
        handle = LyrTaskSelfHandle();
        id = LyrTaskSelfID();
        go = true;
        while (go.load()) LyrTaskDelay(1);
    });
    ASSERT_TRUE(WaitUntil([&] { return go.load(); }));
    EXPECT_EQ(LyrTaskHandleVerify(handle), 1);
    EXPECT_NE(id, LyrTaskSelfID());
    go = false;
    foreign.join();
    EXPECT_EQ(LyrTaskHandleVerify(handle), 0) << "its thread has ended";
    EXPECT_TRUE(lyr::TaskWaitEnd(handle, 0));
    LyrTaskHandleClose(handle);
    LyrTaskHandleClose(mine);
}

// The lower bound is exact and the upper ones are wide, so a busy machine does not fail the test.
// The safe and unsafe calls are only required to return.
TEST(Task, DelaySleepsAtLeastItsTimeAndZeroYields) {
    int64_t start = NowMs();
    LyrTaskDelay(30);
    int64_t took = NowMs() - start;
    EXPECT_GE(took, 30);
    EXPECT_LT(took, 3000);
    start = NowMs();
    LyrTaskDelay(0);
    EXPECT_LT(NowMs() - start, 1000);
    LyrTaskSafe();
    LyrTaskUnsafe();
}

}  // namespace
