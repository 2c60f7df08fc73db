// task.h: the task object behind LyrTaskHandle.
//
// One object per thread the platform started (LyrTaskCreate) or was asked
// about (LyrTaskSelfHandle on any other thread). It is reference-counted:
// the thread holds one reference while it runs and every handle holds one,
// so the object outlives both the thread and stray handles until the last
// LyrTaskHandleClose. Threads the platform starts stay joinable until the
// object goes, which keeps their pthread_t valid for signals and cancel.
#ifndef LYR_OS_TASK_H
#define LYR_OS_TASK_H

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "lyr.h"

struct LyrTask {
    static constexpr uint32_t kMagic = 0x4c797254;  // "LyrT"

    std::atomic<uint32_t> magic{kMagic};
    std::atomic<uint32_t> refs{1};
    pthread_t thread{};
    bool ownThread = false;  // started by LyrTaskCreate (joinable)
    std::atomic<pid_t> tid{0};
    // 1 from the start of the entry until it returns or the thread exits.
    std::atomic<uint32_t> running{0};
    // 0 until the thread has ended; tasks waiting for the end sleep on it.
    std::atomic<uint32_t> ended{0};
    // The stored platform priority, or -1 when never set.
    std::atomic<int> priority{-1};

    // Suspension: a count of outstanding suspends, the condition a
    // self-suspended task waits on, and the acknowledgements of the signal
    // handler that parks a task suspended by another.
    std::atomic<int> suspends{0};
    std::atomic<uint32_t> parkedInSignal{0};
    std::atomic<uint32_t> parkAcks{0};
    // Bumped (and woken) whenever a parked task may leave its handler.
    std::atomic<uint32_t> parkSeq{0};
    pthread_mutex_t suspendLock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t suspendCond;

    // The futex word the task sleeps on in a cancellable wait, so that
    // LyrTaskTerminate can wake it into its cancellation.
    std::atomic<std::atomic<uint32_t>*> waitWord{nullptr};
    // Set by LyrTaskTerminate before it requests the cancellation.
    std::atomic<uint32_t> terminating{0};

    LyrTaskEntry entry = nullptr;
    uintptr_t param = 0;
    char name[16] = {};  // the thread's name, at most 15 characters
    // 0 while starting, 1 once the thread has applied its band, 2 when the
    // band was refused for a reason other than privilege.
    std::atomic<uint32_t> started{0};

    LyrTask();
    ~LyrTask();
    LyrTask(const LyrTask&) = delete;
    LyrTask& operator=(const LyrTask&) = delete;
};

namespace lyr {

// The task object of a handle, or null for null and for anything that is
// not a live task object.
LyrTask* TaskFromHandle(LyrTaskHandle h);
// The calling thread's task object, made on first use. The thread's own
// reference; do not release it. Null only when memory runs out.
LyrTask* SelfTask();
void TaskAddRef(LyrTask* t);
void TaskRelease(LyrTask* t);

// Applies the band of `priority` to the thread `tid` and stores it. true
// also when the system refuses for lack of privilege; false when the
// thread is gone or the system refuses for another reason.
bool ApplyPriority(LyrTask* t, pid_t tid, uint8_t priority);

// A function every task the platform started calls as it ends, however it
// ends, before the task counts as ended (so before LyrQuit's wait for it
// is over): a layer above gives back per-thread state of a library there,
// which would otherwise be freed only after that, racing the process's
// exit. Null for none; set once, before tasks end.
void SetTaskEndHook(void (*hook)());

// Suspends and resumes; see LyrTaskSuspend/LyrTaskResume.
bool SuspendSelf(LyrTask* self);
bool SuspendOther(LyrTask* t);
bool ResumeTask(LyrTask* t);
// Wakes a task whose suspend count has just dropped to 0.
void WakeSuspended(LyrTask* t);
// For a task being terminated (`terminating` set): lets a task parked by
// another out of the parking handler and waits up to `timeoutMs` until it
// has left; true once it has (or was never parked).
bool LeaveParking(LyrTask* t, int64_t timeoutMs);

}  // namespace lyr

#endif  // LYR_OS_TASK_H
