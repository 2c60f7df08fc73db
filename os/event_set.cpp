/*
 * Wraps one epoll instance whose waits write the ready entries straight into `ready_`, where
 * ReadyKey finds the callers' keys. Open must succeed before sockets are added or waited for,
 * since those calls pass `epfd_` on unchecked. A wait that finds sockets overwrites earlier
 * entries, so keys are read before waiting again.
 */
#include "os/event_set.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace lyr {

static_assert(sizeof(epoll_event) == 12 && offsetof(epoll_event, data) == 4,
              "EventSet::Ready is laid out as epoll_event on this target");

EventSet::~EventSet() { Close(); }

bool EventSet::Open() {
    if (epfd_ != -1) return true;
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    return epfd_ != -1;
}

void EventSet::Close() {
    if (epfd_ == -1) return;
    close(epfd_);
    epfd_ = -1;
}

bool EventSet::Watch(int fd, uint64_t key) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = key;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
    // Only EEXIST leads to the second call, which replaces the key; other errors keep their errno.
    return errno == EEXIST && epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

bool EventSet::Arm(int fd, uint64_t key, bool armed) {
    epoll_event ev{};
    ev.events = armed ? static_cast<uint32_t>(EPOLLIN) : 0u;
    // MOD replaces the whole entry, so the key is given again even when only the mask changes.
    ev.data.u64 = key;
    return epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventSet::Unwatch(int fd) {
    epoll_event ev{};  // ignored by the kernel, required before 2.6.9
    epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, &ev);
}

int EventSet::WaitNow(int timeoutMs) {
    return epoll_wait(epfd_, reinterpret_cast<epoll_event*>(ready_), kMaxReady, timeoutMs);
}

int EventSet::Wait(int timeoutMs, uint32_t spinUs) {
    int rc = 0;
    int64_t start = 0;
    if (spinUs == 0) {
        rc = WaitNow(timeoutMs);
        spin_.EndedWithout();
        return rc;
    }
    // The look also ends on -1, so a failed poll is returned without a sleeping wait after it. A
    // `spinUs` of 50 becomes 50000 ns.
    if (!spin_.Spin(
            static_cast<int64_t>(spinUs) * 1000, [&] { return (rc = WaitNow(0)) != 0; }, &start))
        rc = WaitNow(timeoutMs);
    if (rc == 0)
        spin_.EndedWithout();
    else
        spin_.Ended(start);
    return rc;
}

}  // namespace lyr
