/*
 * Runs serial lines through non-blocking terminal descriptors behind gated handles. Open claims
 * the device, puts the line in raw mode and publishes a pooled port; the other operations reach it
 * through a Call, which holds the port's gate. Read and Write try the system call first and sleep
 * in WaitLine when it cannot proceed, so a Close, which signals an eventfd, ends their waits. The
 * descriptors are closed when the last call leaves a closed port. Time-outs, DCB and error counts
 * share settingsLock_, which is not held during a wait.
 */
#include "os/serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "os/os_internal.h"

namespace lyr {

namespace {

constinit ObjectPool<SerialPort> g_pool;

constexpr char kDefaultPattern[] = "/dev/ttyS%d";

// The device pattern and the devices open in this process (a second open
// of the same device fails even where the system would let this process
// share it, as a privileged one may).
constinit Mutex g_devicesLock;
char g_pattern[256] GUARDED_BY(g_devicesLock) = "/dev/ttyS%d";
constexpr int kMaxOpenDevices = 256;
dev_t g_openDevices[kMaxOpenDevices] GUARDED_BY(g_devicesLock);
int g_openDeviceCount GUARDED_BY(g_devicesLock) = 0;

// Compares device numbers, not names, so two paths to one device count as the same. A full table
// refuses the open as well.
bool ClaimDevice(dev_t device) {
    MutexLock hold(g_devicesLock);
    for (int i = 0; i < g_openDeviceCount; ++i)
        if (g_openDevices[i] == device) return false;
    if (g_openDeviceCount == kMaxOpenDevices) return false;
    g_openDevices[g_openDeviceCount++] = device;
    return true;
}

void ReleaseDevice(dev_t device) {
    MutexLock hold(g_devicesLock);
    for (int i = 0; i < g_openDeviceCount; ++i) {
        if (g_openDevices[i] == device) {
            g_openDevices[i] = g_openDevices[--g_openDeviceCount];
            return;
        }
    }
}

int64_t NowMs() { return MonotonicNs() / 1000000; }

struct LineCounts {
    uint32_t frame, overrun, parity, brk, bufOverrun;
};

bool ReadLineCounts(int fd, LineCounts* out) {
    serial_icounter_struct ic{};
    if (ioctl(fd, TIOCGICOUNT, &ic) != 0) return false;
    *out =
        LineCounts{static_cast<uint32_t>(ic.frame), static_cast<uint32_t>(ic.overrun), static_cast<uint32_t>(ic.parity),
                   static_cast<uint32_t>(ic.brk), static_cast<uint32_t>(ic.buf_overrun)};
    return true;
}

}  // namespace

// One call on a handle: refuses null, LYR_SERIAL_INVALID and closed or
// stale handles, and finishes a closed port when it is the last call out.
class SerialPort::Call {
public:
    // A stale handle has still entered the gate, so port_ is set whatever usable_ says and the
    // destructor makes the matching exit. Null and LYR_SERIAL_INVALID never enter.
    explicit Call(LyrSerialHandle h) {
        if (!h || h == LYR_SERIAL_INVALID) return;
        uintptr_t raw = reinterpret_cast<uintptr_t>(h);
        port_ = reinterpret_cast<SerialPort*>(raw & kHandleAddrMask);
        uint64_t word = port_->gate_.Enter();
        usable_ = CallGate::Usable(word, HandleGeneration(raw));
    }
    ~Call() {
        if (port_ && port_->gate_.Exit()) Finish(port_);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    SerialPort* get() const { return usable_ ? port_ : nullptr; }

private:
    SerialPort* port_ = nullptr;
    bool usable_ = false;
};

bool SerialPort::SetDevicePattern(const char* pattern) {
    if (!pattern) pattern = kDefaultPattern;
    if (!SerialPatternValid(pattern)) return false;
    MutexLock hold(g_devicesLock);
    std::strncpy(g_pattern, pattern, sizeof g_pattern - 1);
    return true;
}

LyrSerialHandle SerialPort::Open(uint32_t port) {
    char name[512];
    {
        MutexLock hold(g_devicesLock);
        if (!SerialDeviceName(g_pattern, port, name, sizeof name)) return LYR_SERIAL_INVALID;
    }
    // O_NONBLOCK keeps the open from waiting for a carrier and makes reads and writes return
    // EAGAIN, on which their loops rely. O_NOCTTY keeps the line from becoming the process's
    // controlling terminal.
    int fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return LYR_SERIAL_INVALID;
    struct stat st {};
    termios tio{};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || tcgetattr(fd, &tio) != 0) {
        ::close(fd);
        return LYR_SERIAL_INVALID;
    }
    // Claimed before any setting is changed, so a refused second open leaves the line of the first
    // as it was.
    if (!ClaimDevice(st.st_rdev)) {
        ::close(fd);
        return LYR_SERIAL_INVALID;
    }
    int wakeFd = -1;
    SerialPort* p = nullptr;
    cfmakeraw(&tio);
    // CLOCAL ignores the modem's carrier line. VMIN of 1 makes an empty non-blocking read give
    // EAGAIN; with VMIN and VTIME both 0 it would return 0, which Read takes for a hang-up.
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (ioctl(fd, TIOCEXCL) != 0 || tcsetattr(fd, TCSANOW, &tio) != 0 ||
        (wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0 || !(p = g_pool.Take())) {
        ioctl(fd, TIOCNXCL);
        ::close(fd);
        if (wakeFd >= 0) ::close(wakeFd);
        ReleaseDevice(st.st_rdev);
        return LYR_SERIAL_INVALID;
    }
    p->fd_ = fd;
    p->wakeFd_ = wakeFd;
    p->device_ = st.st_rdev;
    {
        MutexLock hold(p->settingsLock_);
        p->timeouts_ = COMMTIMEOUTS{};
        p->dcb_ = DCB{};
        p->dcb_.fDtrControl = DTR_CONTROL_ENABLE;
        p->dcb_.fRtsControl = RTS_CONTROL_ENABLE;
        FillDcb(tio, &p->dcb_);
        LineCounts c{};
        // The counters' starting values, so that ClearError reports only what happened after the
        // open. A driver without TIOCGICOUNT leaves haveCounts_ false.
        p->haveCounts_ = ReadLineCounts(fd, &c);
        p->frame_ = c.frame;
        p->overrun_ = c.overrun;
        p->parity_ = c.parity;
        p->brk_ = c.brk;
        p->bufOverrun_ = c.bufOverrun;
    }
    p->gate_.Renew(p->generation);
    return reinterpret_cast<LyrSerialHandle>(MakeHandle(p, p->generation));
}

void SerialPort::Finish(SerialPort* p) {
    ioctl(p->fd_, TIOCNXCL);
    ::close(p->fd_);
    ::close(p->wakeFd_);
    // Released after the close, so no new open in this process can claim the device while the old
    // descriptor still exists.
    ReleaseDevice(p->device_);
    p->fd_ = -1;
    p->wakeFd_ = -1;
    g_pool.Give(p);
}

// WaitLine does not read the eventfd back, so it stays readable and ends later waits too, not just
// the one asleep now.
void SerialPort::Wake() {
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
}

void SerialPort::Close(LyrSerialHandle h) {
    Call call(h);
    SerialPort* p = call.get();
    // The first close to set the flag wakes the waiters; the port itself is finished by the last
    // Call to leave, which may be this one.
    if (p && p->gate_.SetFlag(CallGate::kClosed)) p->Wake();
}

// Returns 1 when the line is ready, -1 when it failed or the port was closed, and 0 for a time-out
// or a signal; callers then try again and recompute the time left.
int SerialPort::WaitLine(short events, int64_t ms) {
    pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    int timeout = ms < 0 ? -1 : (ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    int n = ::poll(fds, 2, timeout);
    if (n < 0) return errno == EINTR ? 0 : -1;
    if (n == 0) return 0;
    if (fds[1].revents != 0) return -1;
    // Tested before the hang-up bits, so bytes that came in before the line dropped are still
    // read.
    if (fds[0].revents & events) return 1;
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return -1;
    return 0;
}

int SerialPort::Read(LyrSerialHandle h, void* buf, uint32_t toRead, uint32_t* outRead) {
    Call call(h);
    SerialPort* p = call.get();
    if (!p || !buf || toRead == 0) return 0;
    COMMTIMEOUTS t;
    {
        MutexLock hold(p->settingsLock_);
        t = p->timeouts_;
    }
    const ReadPlan plan = MakeReadPlan(t, toRead);
    char* out = static_cast<char*>(buf);
    const int64_t start = NowMs();
    int64_t lastByte = start;
    uint32_t got = 0;
    int result = 1;
    for (;;) {
        ssize_t r = ::read(p->fd_, out + got, toRead - got);
        if (r > 0) {
            got += static_cast<uint32_t>(r);
            lastByte = NowMs();
            if (got == toRead || plan.endOnAnyByte) break;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 || errno != EAGAIN) {
            result = 0;  // the line hung up or failed
            break;
        }
        if (plan.returnAtOnce) break;
        bool limited = false;
        int64_t left = 0;
        int64_t now = NowMs();
        if (plan.totalMs >= 0) {
            limited = true;
            left = start + plan.totalMs - now;
        }
        // The interval limit counts from the last byte and applies once there is one; the nearer
        // limit wins. With a total of 500 and an interval of 50, a last byte at 480 ms and now at
        // 490, the total leaves 10 and the gap 40, so the wait is 10.
        if (got > 0 && plan.intervalMs >= 0) {
            int64_t gap = lastByte + plan.intervalMs - now;
            left = limited && left < gap ? left : gap;
            limited = true;
        }
        if (limited && left <= 0) break;  // a time-out ends the read successfully
        // A result of 0 goes round again, and the read comes before the time check, so bytes that
        // arrive just at the limit are still taken.
        if (p->WaitLine(POLLIN, limited ? left : -1) < 0) {
            result = 0;
            break;
        }
    }
    if (outRead) *outRead = got;
    return result;
}

int SerialPort::Write(LyrSerialHandle h, const void* buf, uint32_t toWrite, uint32_t* outWritten) {
    Call call(h);
    SerialPort* p = call.get();
    if (!p || !buf) return 0;
    COMMTIMEOUTS t;
    {
        MutexLock hold(p->settingsLock_);
        t = p->timeouts_;
    }
    const int64_t limit = WriteLimitMs(t, toWrite);
    const char* in = static_cast<const char*>(buf);
    const int64_t start = NowMs();
    uint32_t done = 0;
    int result = 1;
    while (done < toWrite) {
        ssize_t r = ::write(p->fd_, in + done, toWrite - done);
        if (r > 0) {
            done += static_cast<uint32_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 || errno != EAGAIN) {
            result = 0;
            break;
        }
        int64_t left = limit >= 0 ? start + limit - NowMs() : -1;
        // Running out of time is no failure: the caller sees it from a count below toWrite.
        if (limit >= 0 && left <= 0) break;
        if (p->WaitLine(POLLOUT, left) < 0) {
            result = 0;
            break;
        }
    }
    if (outWritten) *outWritten = done;
    return result;
}

int SerialPort::GetTimeouts(LyrSerialHandle h, COMMTIMEOUTS* t) {
    Call call(h);
    SerialPort* p = call.get();
    if (!p || !t) return 0;
    MutexLock hold(p->settingsLock_);
    *t = p->timeouts_;
    return 1;
}

int SerialPort::SetTimeouts(LyrSerialHandle h, const COMMTIMEOUTS* t) {
    Call call(h);
    SerialPort* p = call.get();
    if (!p || !t) return 0;
    MutexLock hold(p->settingsLock_);
    p->timeouts_ = *t;
    return 1;
}

int SerialPort::GetState(LyrSerialHandle h, DCB* dcb) {
    Call call(h);
    SerialPort* p = call.get();
    if (!p || !dcb) return 0;
    termios tio{};
    MutexLock hold(p->settingsLock_);
    if (tcgetattr(p->fd_, &tio) != 0) return 0;
    FillDcb(tio, &p->dcb_);
    *dcb = p->dcb_;
    return 1;
}

int SerialPort::SetState(LyrSerialHandle h, const DCB* dcb) {
    Call call(h);
    SerialPort* p = call.get();
    if (!p || !dcb) return 0;
    termios tio{};
    MutexLock hold(p->settingsLock_);
    if (tcgetattr(p->fd_, &tio) != 0) return 0;
    const termios before = tio;
    if (!ApplyDcb(*dcb, &tio)) return 0;
    if (tcsetattr(p->fd_, TCSANOW, &tio) != 0) return 0;
    // tcsetattr succeeds when the driver took any of the changes; a line
    // that dropped some (a pseudo-terminal keeps 8 bits without parity) is
    // put back as it was and the call fails.
    termios now{};
    // Both sides start from the caller's DCB and go through FillDcb, so fields it does not fill
    // compare equal and a difference comes from a setting the driver did not keep.
    DCB wanted = *dcb, taken = *dcb;
    FillDcb(tio, &wanted);
    if (tcgetattr(p->fd_, &now) != 0) return 0;
    FillDcb(now, &taken);
    if (std::memcmp(&wanted, &taken, sizeof(DCB)) != 0) {
        tcsetattr(p->fd_, TCSANOW, &before);
        return 0;
    }
    p->dcb_ = *dcb;
    p->dcb_.DCBlength = sizeof(DCB);
    p->dcb_.fBinary = 1;
    return 1;
}

int SerialPort::Escape(LyrSerialHandle h, uint32_t function) {
    Call call(h);
    SerialPort* p = call.get();
    if (!p) return 0;
    int bits = 0;
    switch (function) {
    case SETXOFF:
        return tcflow(p->fd_, TCOOFF) == 0 ? 1 : 0;
    case SETXON:
        return tcflow(p->fd_, TCOON) == 0 ? 1 : 0;
    case SETBREAK:
        return ioctl(p->fd_, TIOCSBRK) == 0 ? 1 : 0;
    case CLRBREAK:
        return ioctl(p->fd_, TIOCCBRK) == 0 ? 1 : 0;
    case SETRTS:
    case CLRRTS:
        bits = TIOCM_RTS;
        break;
    case SETDTR:
    case CLRDTR:
        bits = TIOCM_DTR;
        break;
    default:
        return 0;  // RESETDEV and unknown codes
    }
    // One call changes one line and leaves the other: SETDTR sets only the TIOCM_DTR bit through
    // TIOCMBIS, CLRDTR clears it through TIOCMBIC.
    bool set = function == SETRTS || function == SETDTR;
    return ioctl(p->fd_, set ? TIOCMBIS : TIOCMBIC, &bits) == 0 ? 1 : 0;
}

int SerialPort::Purge(LyrSerialHandle h, uint32_t flags) {
    Call call(h);
    SerialPort* p = call.get();
    constexpr uint32_t kKnown = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
    if (!p || (flags & ~kKnown) != 0) return 0;
    bool rx = flags & PURGE_RXCLEAR, tx = flags & PURGE_TXCLEAR;
    // The abort flags alone are accepted and change nothing; a waiting Read or Write goes on.
    if (!rx && !tx) return 1;
    return tcflush(p->fd_, rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH) == 0 ? 1 : 0;
}

int SerialPort::ClearError(LyrSerialHandle h, uint32_t* outErrors, COMSTAT* stat) {
    Call call(h);
    SerialPort* p = call.get();
    if (!p || !outErrors || !stat) return 0;
    int inQueue = 0, outQueue = 0;
    // Done before the counters are touched, so a failure here does not use up errors the caller
    // has not seen.
    if (ioctl(p->fd_, TIOCINQ, &inQueue) != 0 || ioctl(p->fd_, TIOCOUTQ, &outQueue) != 0) return 0;
    uint32_t errors = 0;
    {
        // The comparison and the update share one lock hold, so two tasks do not both report the
        // same error.
        MutexLock hold(p->settingsLock_);
        LineCounts c{};
        if (p->haveCounts_ && ReadLineCounts(p->fd_, &c)) {
            // Any difference counts, which also survives a wrap of the counter. With 3 stored and
            // 5 read, CE_FRAME is reported once; 5 is then stored and the next call stays quiet
            // unless it moves again.
            if (c.frame != p->frame_) errors |= CE_FRAME;
            if (c.overrun != p->overrun_) errors |= CE_OVERRUN;
            if (c.parity != p->parity_) errors |= CE_RXPARITY;
            if (c.brk != p->brk_) errors |= CE_BREAK;
            if (c.bufOverrun != p->bufOverrun_) errors |= CE_RXOVER;
            p->frame_ = c.frame;
            p->overrun_ = c.overrun;
            p->parity_ = c.parity;
            p->brk_ = c.brk;
            p->bufOverrun_ = c.bufOverrun;
        }
    }
    *outErrors = errors;
    std::memset(stat, 0, sizeof *stat);
    stat->cbInQue = static_cast<uint32_t>(inQueue);
    stat->cbOutQue = static_cast<uint32_t>(outQueue);
    return 1;
}

}  // namespace lyr
