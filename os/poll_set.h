// poll_set.h: one wait for readability on many sockets.
//
// At most LYR_MAX_FDSET_SIZE sockets per wait, each with two numbers the
// caller chose when adding it and reads back after the wait (the post daemon
// keeps a node id and its registration generation there, 0 for its listen socket
// and loop-back receiver). One task owns a set; it is not locked.
#ifndef LYR_OS_POLL_SET_H
#define LYR_OS_POLL_SET_H

#include <cstdint>

#include "lyr.h"
#include "os/spin_wait.h"

namespace lyr {

class PollSet {
public:
    void Clear() { n_ = 0; }
    // false when the set is full or the socket is -1.
    bool Add(int fd, uint32_t node, uint32_t generation);
    bool Contains(int fd) const;
    // Waits without limit for readability: the number of ready sockets, 0
    // or -1 (errno kept) when the wait failed.
    int Wait();
    // The same, first checking without sleeping for up to `spinUs`
    // microseconds when the previous wait of this set ended within that
    // time: traffic that comes back quickly is then taken without a
    // wake-up, while a set that waits longer than that, idle or not, goes
    // straight to sleep and burns no processor time.
    int Wait(uint32_t spinUs);
    // Waits at most `timeoutMs` for readability (no spin): as Wait, 0 on
    // time-out.
    int WaitFor(int timeoutMs);
    uint32_t Size() const { return n_; }
    int Fd(uint32_t i) const { return fds_[i].fd; }
    uint32_t Node(uint32_t i) const { return node_[i]; }
    uint32_t Generation(uint32_t i) const { return generation_[i]; }
    // Readable, closed or failed: a receive will not block.
    bool Ready(uint32_t i) const { return (fds_[i].revents & kReadyEvents) != 0; }

private:
    // Laid out as the system's pollfd (checked where poll is called).
    struct Entry {
        int fd;
        short events;
        short revents;
    };
    // POLLIN | POLLERR | POLLHUP | POLLNVAL.
    static constexpr short kReadyEvents = 0x001 | 0x008 | 0x010 | 0x020;
    int PollNow(int timeoutMs);

    Entry fds_[LYR_MAX_FDSET_SIZE];
    uint32_t node_[LYR_MAX_FDSET_SIZE];
    uint32_t generation_[LYR_MAX_FDSET_SIZE];
    uint32_t n_ = 0;
    AdaptiveSpin spin_;
};

}  // namespace lyr

#endif  // LYR_OS_POLL_SET_H
