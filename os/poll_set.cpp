#include "os/poll_set.h"

#include <climits>

#include "os/os_internal.h"

namespace lyr {

bool PollSet::Add(int fd, uint32_t node, uint32_t stamp) {
    if (fd < 0 || n_ >= LYR_MAX_FDSET_SIZE) return false;
    fds_[n_] = pollfd{fd, POLLIN, 0};
    node_[n_] = node;
    stamp_[n_] = stamp;
    ++n_;
    return true;
}

bool PollSet::Contains(int fd) const {
    for (uint32_t i = 0; i < n_; ++i)
        if (fds_[i].fd == fd) return true;
    return false;
}

int PollSet::Wait() {
    for (uint32_t i = 0; i < n_; ++i) fds_[i].revents = 0;
    lastWaitNs_ = INT64_MAX;
    return poll(fds_, n_, -1);
}

int PollSet::WaitFor(int timeoutMs) {
    for (uint32_t i = 0; i < n_; ++i) fds_[i].revents = 0;
    lastWaitNs_ = INT64_MAX;
    return poll(fds_, n_, timeoutMs);
}

int PollSet::Wait(uint32_t spinUs) {
    for (uint32_t i = 0; i < n_; ++i) fds_[i].revents = 0;
    const int64_t window = static_cast<int64_t>(spinUs) * 1000;
    const int64_t start = MonotonicNs();
    int rc;
    if (window > 0 && lastWaitNs_ <= window) {
        do {
            rc = poll(fds_, n_, 0);
            if (rc != 0) {
                lastWaitNs_ = MonotonicNs() - start;
                return rc;
            }
        } while (MonotonicNs() - start < window);
    }
    rc = poll(fds_, n_, -1);
    lastWaitNs_ = MonotonicNs() - start;
    return rc;
}

}  // namespace lyr
