/*
 * Collects sockets with their two numbers in parallel arrays and hands the first array to poll as
 * it stands. A plain wait clears the old results and sleeps; the spinning one polls with a zero
 * time-out first. All three waits report to the shared spin object, so the next spinning wait can
 * decide from what went before.
 */
#include "os/poll_set.h"

#include <poll.h>

#include <climits>
#include <cstddef>

#include "os/os_internal.h"

namespace lyr {

bool PollSet::Add(int fd, uint32_t node, uint32_t generation) {
    if (fd < 0 || n_ >= LYR_MAX_FDSET_SIZE) return false;
    fds_[n_] = Entry{fd, POLLIN, 0};
    node_[n_] = node;
    generation_[n_] = generation;
    ++n_;
    return true;
}

bool PollSet::Contains(int fd) const {
    for (uint32_t i = 0; i < n_; ++i)
        if (fds_[i].fd == fd) return true;
    return false;
}

int PollSet::PollNow(int timeoutMs) {
    static_assert(sizeof(Entry) == sizeof(pollfd) && offsetof(Entry, fd) == offsetof(pollfd, fd) &&
                  offsetof(Entry, events) == offsetof(pollfd, events) &&
                  offsetof(Entry, revents) == offsetof(pollfd, revents));
    static_assert(kReadyEvents == (POLLIN | POLLERR | POLLHUP | POLLNVAL));
    return poll(reinterpret_cast<pollfd*>(fds_), n_, timeoutMs);
}

int PollSet::Wait() {
    for (uint32_t i = 0; i < n_; ++i) fds_[i].revents = 0;
    spin_.EndedWithout();
    return PollNow(-1);
}

int PollSet::WaitFor(int timeoutMs) {
    for (uint32_t i = 0; i < n_; ++i) fds_[i].revents = 0;
    spin_.EndedWithout();
    return PollNow(timeoutMs);
}

int PollSet::Wait(uint32_t spinUs) {
    for (uint32_t i = 0; i < n_; ++i) fds_[i].revents = 0;
    int rc = 0;
    int64_t start = 0;
    // A failed poll (-1) ends the spin just as a ready socket does; otherwise the task sleeps.
    if (!spin_.Spin(
            static_cast<int64_t>(spinUs) * 1000, [&] { return (rc = PollNow(0)) != 0; }, &start))
        rc = PollNow(-1);
    spin_.Ended(start);
    return rc;
}

}  // namespace lyr
