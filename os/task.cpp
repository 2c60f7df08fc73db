#include "os/task.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "os/os_internal.h"
#include "os/sync.h"
#include "os/task_priority.h"

LyrTask::LyrTask() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&suspendCond, &attr);
    pthread_condattr_destroy(&attr);
}

LyrTask::~LyrTask() {
    magic.store(0, std::memory_order_relaxed);
    pthread_cond_destroy(&suspendCond);
    pthread_mutex_destroy(&suspendLock);
}

namespace lyr {

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Sanitized frames carry red zones around every local buffer.
constexpr size_t kMinStack = 256 * 1024;
#else
constexpr size_t kMinStack = 64 * 1024;
#endif
constexpr uint32_t kStartedOk = 1;
constexpr uint32_t kStartedBandRefused = 2;

// A cancellation or pthread_exit unwinds without the address sanitizer
// knowing, which leaves the frames it skips poisoned; tell it first, as a
// C++ throw does.
void BeforeForcedUnwind() {
#if defined(__SANITIZE_ADDRESS__)
    __asan_handle_no_return();
#endif
}

void MarkEnded(LyrTask* t) {
    t->running.store(0, std::memory_order_seq_cst);
    t->ended.store(1, std::memory_order_seq_cst);
    FutexWake(&t->ended, INT_MAX);
}

// The calling thread's task object. Its destructor runs when the thread
// ends, however it ends (return, LyrTaskExit, cancellation).
constinit std::atomic<void (*)()> g_taskEndHook{nullptr};

struct SelfSlot {
    LyrTask* task = nullptr;
    ~SelfSlot() {
        if (!task) return;
        if (void (*hook)() = g_taskEndHook.load(std::memory_order_acquire)) hook();
        LyrTask* t = task;
        task = nullptr;
        MarkEnded(t);
        TaskRelease(t);
    }
};
thread_local SelfSlot t_self;

void* TaskMain(void* arg) {
    auto* t = static_cast<LyrTask*>(arg);
    t_self.task = t;
    pid_t tid = gettid();
    t->tid.store(tid, std::memory_order_relaxed);
    BlockSigpipe();
    if (t->name[0]) pthread_setname_np(pthread_self(), t->name);
    bool bandOk = ApplyPriority(t, tid, static_cast<uint8_t>(t->priority.load()));
    t->started.store(bandOk ? kStartedOk : kStartedBandRefused, std::memory_order_seq_cst);
    FutexWake(&t->started, INT_MAX);
    t->entry(t->param);
    return nullptr;
}

size_t StackBytes(LyrU32 request) {
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) page = 4096;
    size_t rounded = (static_cast<size_t>(request) + page - 1) / page * page;
    return rounded < kMinStack ? kMinStack : rounded;
}

int64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

void SetTaskEndHook(void (*hook)()) { g_taskEndHook.store(hook, std::memory_order_release); }

LyrTask* TaskFromHandle(LyrTaskHandle h) {
    if (!h) return nullptr;
    auto* t = reinterpret_cast<LyrTask*>(h);
    return t->magic.load(std::memory_order_relaxed) == LyrTask::kMagic ? t : nullptr;
}

LyrTask* SelfTask() {
    if (t_self.task) return t_self.task;
    auto* t = new (std::nothrow) LyrTask();
    if (!t) return nullptr;
    t->thread = pthread_self();
    t->tid.store(gettid(), std::memory_order_relaxed);
    t->running.store(1, std::memory_order_relaxed);
    t->started.store(kStartedOk, std::memory_order_relaxed);
    t_self.task = t;
    return t;
}

void TaskAddRef(LyrTask* t) { t->refs.fetch_add(1, std::memory_order_relaxed); }

void TaskRelease(LyrTask* t) {
    if (t->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (t->ownThread) {
        // The last reference goes either in the thread itself as it ends,
        // or in another task after the thread has let go of its own.
        if (pthread_equal(pthread_self(), t->thread))
            pthread_detach(t->thread);
        else
            pthread_join(t->thread, nullptr);
    }
    delete t;
}

bool ApplyPriority(LyrTask* t, pid_t tid, uint8_t priority) {
    t->priority.store(priority, std::memory_order_relaxed);
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), BandOf(priority).nice) == 0) return true;
    // Raising a thread's priority needs privilege; the band is kept anyway.
    return errno == EPERM || errno == EACCES;
}

bool CancellableFutexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeoutMs) {
    LyrTask* self = t_self.task;
    // Announce the word before looking for a cancellation: a terminating
    // task requests it first and then wakes the word, so one of the two
    // sides sees the other.
    auto actOnTerminate = [self] {
        if (self && self->terminating.load(std::memory_order_seq_cst)) BeforeForcedUnwind();
        pthread_testcancel();
    };
    if (self) self->waitWord.store(word, std::memory_order_seq_cst);
    actOnTerminate();
    bool woken = FutexWait(word, expected, timeoutMs);
    if (self) self->waitWord.store(nullptr, std::memory_order_seq_cst);
    actOnTerminate();
    return woken;
}

bool TaskWaitEnd(LyrTaskHandle task, uint32_t ms) {
    LyrTask* t = TaskFromHandle(task);
    if (!t) return false;
    int64_t deadline = MonotonicMs() + ms;
    while (t->ended.load(std::memory_order_seq_cst) == 0) {
        int64_t left = deadline - MonotonicMs();
        if (left <= 0) return false;
        CancellableFutexWait(&t->ended, 0, left);
    }
    return true;
}

void BlockSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace lyr

extern "C" {

LYR_API LyrTaskHandle LyrTaskCreate(LyrTaskEntry entry, const char* name, uint8_t priority, LyrU32 stackSize,
                                    uintptr_t param, LyrU32 /*flags*/, LyrU32* outTaskId) {
    if (!entry) return nullptr;
    auto* t = new (std::nothrow) LyrTask();
    if (!t) return nullptr;
    t->ownThread = true;
    t->refs.store(2, std::memory_order_relaxed);  // the thread's and the caller's
    t->entry = entry;
    t->param = param;
    t->priority.store(priority, std::memory_order_relaxed);
    t->running.store(1, std::memory_order_relaxed);
    if (name) std::strncpy(t->name, name, sizeof t->name - 1);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, lyr::StackBytes(stackSize));
    int rc = pthread_create(&t->thread, &attr, lyr::TaskMain, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete t;
        return nullptr;
    }
    while (t->started.load(std::memory_order_seq_cst) == 0) lyr::FutexWait(&t->started, 0, -1);
    if (t->started.load(std::memory_order_relaxed) == lyr::kStartedBandRefused) {
        lyr::TaskRelease(t);  // the thread keeps running on its own reference
        return nullptr;
    }
    if (outTaskId) *outTaskId = static_cast<LyrU32>(t->tid.load(std::memory_order_relaxed));
    return t;
}

LYR_API int LyrTaskSetPriority(LyrTaskHandle task, uint8_t priority) {
    LyrTask* t = lyr::TaskFromHandle(task);
    if (!t || !t->running.load(std::memory_order_seq_cst)) return 0;
    return lyr::ApplyPriority(t, t->tid.load(std::memory_order_relaxed), priority) ? 1 : 0;
}

LYR_API int LyrTaskGetPriority(LyrTaskHandle task, uint8_t* outPriority) {
    LyrTask* t = lyr::TaskFromHandle(task);
    if (!t || !outPriority) return 0;
    int p = t->priority.load(std::memory_order_relaxed);
    *outPriority = p < 0 ? lyr::kDefaultPriority : lyr::BandOf(static_cast<uint8_t>(p)).low;
    return 1;
}

LYR_API void LyrTaskExit(void) {
    if (LyrTask* t = lyr::t_self.task) t->running.store(0, std::memory_order_seq_cst);
    lyr::BeforeForcedUnwind();
    pthread_exit(nullptr);
}

LYR_API int LyrTaskTerminate(LyrTaskHandle task) {
    LyrTask* t = lyr::TaskFromHandle(task);
    if (!t || !t->running.load(std::memory_order_seq_cst)) return 0;
    if (t == lyr::t_self.task) LyrTaskExit();
    // Cancellation acts at the task's next cancellation point (sleeps,
    // socket calls, the platform's own waits) and unwinds its stack.
    t->terminating.store(1, std::memory_order_seq_cst);
    // A task parked by another leaves the parking handler before the
    // cancellation is asked for, so that it acts at a cancellation point of
    // the task's own code and never unwinds through the handler (which may
    // have stopped the task inside malloc).
    lyr::LeaveParking(t, 1000);
    if (pthread_cancel(t->thread) != 0) return 0;
    // A task suspended by itself is let go so that it reaches its cancellation.
    if (t->suspends.exchange(0, std::memory_order_seq_cst) > 0) lyr::WakeSuspended(t);
    if (std::atomic<uint32_t>* word = t->waitWord.load(std::memory_order_seq_cst)) lyr::FutexWake(word, INT_MAX);
    return 1;
}

LYR_API LyrU32 LyrTaskSelfID(void) { return static_cast<LyrU32>(gettid()); }

LYR_API LyrTaskHandle LyrTaskSelfHandle(void) {
    LyrTask* t = lyr::SelfTask();
    if (!t) return nullptr;
    lyr::TaskAddRef(t);
    return t;
}

LYR_API int LyrTaskHandleVerify(LyrTaskHandle task) {
    LyrTask* t = lyr::TaskFromHandle(task);
    return t && t->running.load(std::memory_order_seq_cst) ? 1 : 0;
}

LYR_API void LyrTaskHandleClose(LyrTaskHandle task) {
    if (LyrTask* t = lyr::TaskFromHandle(task)) lyr::TaskRelease(t);
}

LYR_API void LyrTaskSafe(void) {}
LYR_API void LyrTaskUnsafe(void) {}

LYR_API void LyrTaskDelay(LyrU32 ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
    if (until.tv_nsec >= 1000000000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

LYR_API int LyrTaskSuspend(LyrTaskHandle task) {
    if (!task) {
        LyrTask* self = lyr::SelfTask();
        return self && lyr::SuspendSelf(self) ? 1 : 0;
    }
    LyrTask* t = lyr::TaskFromHandle(task);
    if (!t || !t->running.load(std::memory_order_seq_cst)) return 0;
    if (t == lyr::t_self.task) return lyr::SuspendSelf(t) ? 1 : 0;
    return lyr::SuspendOther(t) ? 1 : 0;
}

LYR_API int LyrTaskResume(LyrTaskHandle task) {
    LyrTask* t = lyr::TaskFromHandle(task);
    if (!t || !t->running.load(std::memory_order_seq_cst)) return 0;
    return lyr::ResumeTask(t) ? 1 : 0;
}

}  // extern "C"
