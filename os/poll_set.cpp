#include "os/poll_set.h"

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
    return poll(fds_, n_, -1);
}

}  // namespace lyr
