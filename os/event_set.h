// event_set.h: one wait for readability on any number of sockets (epoll).
//
// The set keeps its sockets between waits, so a wait costs the same for ten
// sockets as for ten thousand, and only changes cost a call. Each socket
// carries a 64-bit key that the caller chose when adding it and reads back
// for every ready socket after a wait. One task owns a set; it is not
// locked. A socket must be removed before it is closed, or a number reused
// for another socket may carry the old key.
#ifndef LYR_OS_EVENT_SET_H
#define LYR_OS_EVENT_SET_H

#include <cstdint>

#include "os/spin_wait.h"

namespace lyr {

class EventSet {
public:
    // Ready sockets reported by one wait at most; the others stay ready
    // (level-triggered) and come with the next wait.
    static constexpr int kMaxReady = 256;

    EventSet() = default;
    ~EventSet();
    EventSet(const EventSet&) = delete;
    EventSet& operator=(const EventSet&) = delete;

    // Makes the kernel's set: false (errno kept) when it cannot.
    bool Open();
    void Close();
    bool IsOpen() const { return epfd_ != -1; }
    // Watches `fd` for readability with `key`; a socket already watched gets
    // the new key. False (errno kept) when the kernel refuses.
    bool Watch(int fd, uint64_t key);
    // Stops watching `fd`; nothing for a socket not watched.
    void Unwatch(int fd);
    // Keeps `fd` in the set but reports it (false) or again (true) no
    // more: cheaper than taking it out and back. False when the kernel
    // refuses.
    bool Arm(int fd, uint64_t key, bool armed);
    // Waits up to `timeoutMs` (-1: without limit) for readability, first
    // looking without sleeping for up to `spinUs` microseconds when the
    // previous wait ended within that time (see AdaptiveSpin). The number of
    // ready sockets, 0 on time-out, -1 (errno kept) when the wait failed.
    int Wait(int timeoutMs, uint32_t spinUs = 0);
    // Key of the i-th ready socket of the last wait.
    uint64_t ReadyKey(int i) const { return ready_[i].key; }

private:
    // Laid out as the system's epoll_event (checked where it is used).
    struct __attribute__((packed)) Ready {
        uint32_t events;
        uint64_t key;
    };
    int WaitNow(int timeoutMs);

    int epfd_ = -1;
    Ready ready_[kMaxReady] = {};
    AdaptiveSpin spin_;
};

}  // namespace lyr

#endif  // LYR_OS_EVENT_SET_H
