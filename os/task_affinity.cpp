// Binding a task or a whole process to one processor. Linux affinity is per
// thread, so a process is bound by binding each of its threads.
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "os/os_report.h"
#include "os/task.h"

namespace {

// Binds every thread of `pid`. false with errno set when the thread list
// cannot be read or a thread refuses.
bool BindProcess(pid_t pid, const cpu_set_t& set) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    DIR* dir = opendir(path);
    if (!dir) return false;
    int failure = 0;
    int bound = 0;
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        long tid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || tid <= 0) continue;
        if (sched_setaffinity(static_cast<pid_t>(tid), sizeof set, &set) == 0)
            ++bound;
        else if (errno != ESRCH)  // a thread that has just ended is no failure
            failure = errno;
    }
    closedir(dir);
    if (failure == 0 && bound == 0) failure = ESRCH;
    errno = failure;
    return failure == 0;
}

}  // namespace

extern "C" {

LYR_API int LyrTaskSetAffinity(void* handle, LyrU32 cpuId, uint8_t taskType) {
    if (cpuId >= 32) {
        lyr::OsReport("lyr:LyrTaskSetAffinity set dwCpuId is too big! dwCpuId=%d\n", static_cast<int>(cpuId));
        return 0;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpuId, &set);
    if (taskType == 0) {
        pid_t pid = handle ? static_cast<pid_t>(reinterpret_cast<uintptr_t>(handle)) : getpid();
        if (!BindProcess(pid, set)) {
            lyr::OsReport("lyr:LyrTaskSetAffinity set ProcessAffinityMask Failed! WSAGetLastError=%d\n", errno);
            return 0;
        }
        return 1;
    }
    if (taskType == 1) {
        int rc;
        if (!handle) {
            rc = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        } else {
            LyrTask* t = lyr::TaskFromHandle(static_cast<LyrTaskHandle>(handle));
            rc = t && t->running.load() ? pthread_setaffinity_np(t->thread, sizeof set, &set) : ESRCH;
        }
        if (rc != 0) {
            errno = rc;
            lyr::OsReport("lyr:LyrTaskSetAffinity set ThreadAffinityMask Failed! WSAGetLastError=%d\n", errno);
            return 0;
        }
        return 1;
    }
    lyr::OsReport("lyr:LyrTaskSetAffinity set tasktype error! byTaskType=%d\n", static_cast<int>(taskType));
    return 0;
}

}  // extern "C"
