// Suspending tasks. A task that suspends itself waits on its own condition;
// another task is parked by a private real-time signal whose handler sits in
// sigsuspend until the suspend count drops to 0 and the resume signal comes.
// Like suspending a thread anywhere, parking another task can leave a lock it
// holds (the heap's included) taken until it is resumed.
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
int ResumeSignal() { return SIGRTMIN + 7; }

void OnResume(int) {}

void OnSuspend(int, siginfo_t* info, void*) {
    if (info->si_code != SI_QUEUE || info->si_pid != getpid()) return;
    auto* t = static_cast<LyrTask*>(info->si_value.sival_ptr);
    if (!t) return;
    int savedErrno = errno;
    // sigsuspend is a cancellation point, but a task must not unwind out of
    // this handler: the code it interrupted may hold the heap's lock, which
    // the thread's exit needs. A LyrTaskTerminate that comes meanwhile ends
    // the wait (the count drops to 0) and acts at the task's next
    // cancellation point after the handler.
    int cancelState = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    t->parkedInSignal.store(1, std::memory_order_seq_cst);
    t->parkAcks.fetch_add(1, std::memory_order_seq_cst);
    FutexWake(&t->parkAcks, INT_MAX);
    sigset_t waitMask;
    sigfillset(&waitMask);
    sigdelset(&waitMask, ResumeSignal());
    while (t->suspends.load(std::memory_order_seq_cst) > 0) sigsuspend(&waitMask);
    t->parkedInSignal.store(0, std::memory_order_seq_cst);
    pthread_setcancelstate(cancelState, nullptr);
    errno = savedErrno;
}

pthread_once_t g_handlersOnce = PTHREAD_ONCE_INIT;
bool g_handlersOk = false;

void InstallHandlers() {
    struct sigaction sa {};
    sa.sa_sigaction = OnSuspend;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    // The resume signal stays pending until sigsuspend lets it in, so a
    // resume that comes before the handler sleeps is not lost.
    sigaddset(&sa.sa_mask, ResumeSignal());
    bool ok = sigaction(SuspendSignal(), &sa, nullptr) == 0;
    struct sigaction ra {};
    ra.sa_handler = OnResume;
    ra.sa_flags = SA_RESTART;
    sigemptyset(&ra.sa_mask);
    ok = ok && sigaction(ResumeSignal(), &ra, nullptr) == 0;
    g_handlersOk = ok;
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
    while (t->parkAcks.load(std::memory_order_seq_cst) == acks &&
           t->running.load(std::memory_order_seq_cst)) {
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
    if (t->parkedInSignal.load(std::memory_order_seq_cst)) pthread_kill(t->thread, ResumeSignal());
}

}  // namespace lyr
