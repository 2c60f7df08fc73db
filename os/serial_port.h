// serial_port.h: the objects behind LyrSerialHandle and the pieces of a
// port's work that need no device.
//
// A handle is the port object's address with its generation in the top 16
// bits (call_gate.h), so a closed or stale handle is refused. A port holds
// the terminal's descriptor and an event descriptor that closing signals:
// every wait of a read or a write watches both, so a close from another
// task ends them. The descriptors are closed by the last call out.
#ifndef LYR_OS_SERIAL_PORT_H
#define LYR_OS_SERIAL_PORT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "lyr.h"
#include "os/call_gate.h"
#include "os/sync.h"

struct termios;  // <termios.h> defines ECHO, which lyr.h uses as a name

namespace lyr {

// How a read of `count` bytes waits, from COMMTIMEOUTS. A limit < 0 means
// none.
struct ReadPlan {
    bool returnAtOnce;   // take what has arrived, never wait
    bool endOnAnyByte;   // done as soon as at least one byte is read
    int64_t totalMs;     // from the start of the call
    int64_t intervalMs;  // from the last byte, once one has come
};
ReadPlan MakeReadPlan(const COMMTIMEOUTS& t, uint32_t count);
// The write limit for `count` bytes; < 0 means none.
int64_t WriteLimitMs(const COMMTIMEOUTS& t, uint32_t count);

// The device name for port `port` (taken modulo 256) under `pattern`, into
// `out`. false for port 0 or a name that does not fit.
bool SerialDeviceName(const char* pattern, uint32_t port, char* out, size_t size);
// true for a usable device pattern (see LyrSerialSetDevicePattern).
bool SerialPatternValid(const char* pattern);

// termios <-> DCB. ApplyDcb changes `tio` only when every applied field of
// `dcb` is valid; false otherwise. FillDcb overwrites the applied fields of
// `dcb` from `tio` and leaves the others.
bool ApplyDcb(const DCB& dcb, termios* tio);
void FillDcb(const termios& tio, DCB* dcb);

class SerialPort {
public:
    // Opens the device of `port`. LYR_SERIAL_INVALID on failure.
    static LyrSerialHandle Open(uint32_t port);
    static void Close(LyrSerialHandle h);
    static int Read(LyrSerialHandle h, void* buf, uint32_t toRead, uint32_t* outRead);
    static int Write(LyrSerialHandle h, const void* buf, uint32_t toWrite, uint32_t* outWritten);
    static int GetTimeouts(LyrSerialHandle h, COMMTIMEOUTS* t);
    static int SetTimeouts(LyrSerialHandle h, const COMMTIMEOUTS* t);
    static int GetState(LyrSerialHandle h, DCB* dcb);
    static int SetState(LyrSerialHandle h, const DCB* dcb);
    static int Escape(LyrSerialHandle h, uint32_t function);
    static int Purge(LyrSerialHandle h, uint32_t flags);
    static int ClearError(LyrSerialHandle h, uint32_t* outErrors, COMSTAT* stat);

    // The device pattern; null restores the default. false when invalid.
    static bool SetDevicePattern(const char* pattern);

    SerialPort() = default;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    SerialPort* nextFree = nullptr;
    uint16_t generation = 0;
    SerialPort* nextAll = nullptr;

private:
    class Call;
    static void Finish(SerialPort* port);
    // Waits for `events` on the line or a close, at most `ms` (< 0: no
    // limit). 1 ready, 0 time-out, -1 closed or failed.
    int WaitLine(short events, int64_t ms);
    void Wake();

    CallGate gate_;
    int fd_ = -1;
    int wakeFd_ = -1;
    dev_t device_ = 0;
    Mutex settingsLock_;
    COMMTIMEOUTS timeouts_ GUARDED_BY(settingsLock_){};
    DCB dcb_ GUARDED_BY(settingsLock_){};
    bool haveCounts_ GUARDED_BY(settingsLock_) = false;
    // Line error counts at the last ClearError.
    uint32_t frame_ GUARDED_BY(settingsLock_) = 0;
    uint32_t overrun_ GUARDED_BY(settingsLock_) = 0;
    uint32_t parity_ GUARDED_BY(settingsLock_) = 0;
    uint32_t brk_ GUARDED_BY(settingsLock_) = 0;
    uint32_t bufOverrun_ GUARDED_BY(settingsLock_) = 0;
};

}  // namespace lyr

#endif  // LYR_OS_SERIAL_PORT_H
