// Suspending tasks. A task that suspends itself waits on its own condition;
// another task is parked by a private real-time signal whose handler waits
// on the task's park word (a futex, which is async-signal-safe and no
// cancellation point) until the suspend count drops to 0. Like suspending a
// thread anywhere, parking another task can leave a lock it holds (the
// heap's included) taken until it is resumed; a task ended while parked is
// therefore let out of the handler first and unwinds at its next
// cancellation point in its own code, never inside the handler.
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "os/sync.h"
#include "os/task.h"

namespace lyr {

namespace {

// How long a suspender waits for the target to park; a target that blocks
// the signal parks when it unblocks it.
constexpr int64_t kParkWaitMs = 1000;

int SuspendSignal() { return SIGRTMIN + 6; }

void OnSuspend(int, siginfo_t* info, void*) {
    if (info->si_code != SI_QUEUE || info->si_pid != getpid()) return;
    auto* t = static_cast<LyrTask*>(info->si_value.sival_ptr);
    if (!t) return;
    int savedErrno = errno;
    // A task must not unwind out of this handler: the code it interrupted
    // may hold the heap's lock, which the thread's exit needs. The futex wait
    // is no cancellation point, and a LyrTaskTerminate lets the task out of
    // the wait before it cancels it. A blocking call that the signal
    // interrupted may have switched the task to asynchronous cancellation,
    // which would act at once, in here: the handler runs deferred, and a task
    // being terminated stays deferred, so that the cancellation acts at its
    // next cancellation point, outside the handler.
    int cancelType = PTHREAD_CANCEL_DEFERRED;
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &cancelType);
    t->parkedInSignal.store(1, std::memory_order_seq_cst);
    t->parkAcks.fetch_add(1, std::memory_order_seq_cst);
    FutexWake(&t->parkAcks, INT_MAX);
    while (t->suspends.load(std::memory_order_seq_cst) > 0 && t->terminating.load(std::memory_order_seq_cst) == 0) {
        uint32_t seq = t->parkSeq.load(std::memory_order_seq_cst);
        if (t->suspends.load(std::memory_order_seq_cst) <= 0) break;
        FutexWait(&t->parkSeq, seq, -1);
    }
    if (t->terminating.load(std::memory_order_seq_cst) == 0) pthread_setcanceltype(cancelType, nullptr);
    t->parkedInSignal.store(0, std::memory_order_seq_cst);
    FutexWake(&t->parkedInSignal, INT_MAX);
    errno = savedErrno;
}

pthread_once_t g_handlersOnce = PTHREAD_ONCE_INIT;
bool g_handlersOk = false;

void InstallHandlers() {
    struct sigaction sa {};
    sa.sa_sigaction = OnSuspend;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    g_handlersOk = sigaction(SuspendSignal(), &sa, nullptr) == 0;
}

class PthreadLock {
public:
    explicit PthreadLock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
    ~PthreadLock() { pthread_mutex_unlock(&m_); }
    PthreadLock(const PthreadLock&) = delete;
    PthreadLock& operator=(const PthreadLock&) = delete;

private:
    pthread_mutex_t& m_;
};

int64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

bool SuspendSelf(LyrTask* self) {
    // The wait is a cancellation point: LyrTaskTerminate ends a task that
    // suspended itself and is never resumed (LyrQuit does so).
    PthreadLock hold(self->suspendLock);
    self->suspends.fetch_add(1, std::memory_order_seq_cst);
    while (self->suspends.load(std::memory_order_seq_cst) > 0)
        pthread_cond_wait(&self->suspendCond, &self->suspendLock);
    return true;
}

bool SuspendOther(LyrTask* t) {
    pthread_once(&g_handlersOnce, InstallHandlers);
    if (!g_handlersOk) return false;
    if (t->suspends.fetch_add(1, std::memory_order_seq_cst) > 0) return true;
    uint32_t acks = t->parkAcks.load(std::memory_order_seq_cst);
    sigval value{};
    value.sival_ptr = t;
    if (pthread_sigqueue(t->thread, SuspendSignal(), value) != 0) {
        t->suspends.fetch_sub(1, std::memory_order_seq_cst);
        return false;
    }
    int64_t deadline = MonotonicMs() + kParkWaitMs;
    while (t->parkAcks.load(std::memory_order_seq_cst) == acks && t->running.load(std::memory_order_seq_cst)) {
        int64_t left = deadline - MonotonicMs();
        if (left <= 0) break;
        FutexWait(&t->parkAcks, acks, left < 10 ? left : 10);
    }
    return true;
}

bool ResumeTask(LyrTask* t) {
    int c = t->suspends.load(std::memory_order_seq_cst);
    do {
        if (c <= 0) return true;
    } while (!t->suspends.compare_exchange_weak(c, c - 1, std::memory_order_seq_cst));
    if (c - 1 > 0) return true;
    WakeSuspended(t);
    return true;
}

void WakeSuspended(LyrTask* t) {
    {
        PthreadLock hold(t->suspendLock);
        pthread_cond_broadcast(&t->suspendCond);
    }
    t->parkSeq.fetch_add(1, std::memory_order_seq_cst);
    FutexWake(&t->parkSeq, INT_MAX);
}

bool LeaveParking(LyrTask* t, int64_t timeoutMs) {
    if (t->parkedInSignal.load(std::memory_order_seq_cst) == 0) return true;
    t->parkSeq.fetch_add(1, std::memory_order_seq_cst);
    FutexWake(&t->parkSeq, INT_MAX);
    int64_t deadline = MonotonicMs() + timeoutMs;
    while (t->parkedInSignal.load(std::memory_order_seq_cst) != 0) {
        int64_t left = deadline - MonotonicMs();
        if (left <= 0) return false;
        FutexWait(&t->parkedInSignal, 1, left < 10 ? left : 10);
    }
    return true;
}

}  // namespace lyr
