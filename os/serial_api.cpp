// The exported serial port functions: thin adapters over SerialPort.
#include "lyr.h"
#include "os/serial_port.h"

using lyr::SerialPort;

extern "C" {

// The result becomes 1 or 0 here; the functions below pass on what SerialPort returns.
LYR_API int LyrSerialSetDevicePattern(const char* pattern) { return SerialPort::SetDevicePattern(pattern) ? 1 : 0; }
// The handle returned here is what the calls below take as their port.
LYR_API LyrSerialHandle LyrSerialOpen(LyrU32 port) { return SerialPort::Open(port); }
LYR_API void LyrSerialClose(LyrSerialHandle port) { SerialPort::Close(port); }
// Handle, buffer and counts go through unchecked, so any refusal of a null or stale one has to
// come from SerialPort.
LYR_API int LyrSerialRead(LyrSerialHandle port, void* buf, LyrU32 toRead, LyrU32* outRead) {
    return SerialPort::Read(port, buf, toRead, outRead);
}
LYR_API int LyrSerialWrite(LyrSerialHandle port, const void* buf, LyrU32 toWrite, LyrU32* outWritten) {
    return SerialPort::Write(port, buf, toWrite, outWritten);
}
LYR_API int LyrGetCommTimeouts(LyrSerialHandle port, COMMTIMEOUTS* timeouts) {
    return SerialPort::GetTimeouts(port, timeouts);
}
// Takes a whole structure: to change one field, a caller first reads the current values with
// LyrGetCommTimeouts. The same holds for LyrSetCommState and its DCB.
LYR_API int LyrSetCommTimeouts(LyrSerialHandle port, const COMMTIMEOUTS* timeouts) {
    return SerialPort::SetTimeouts(port, timeouts);
}
LYR_API int LyrGetCommState(LyrSerialHandle port, DCB* dcb) { return SerialPort::GetState(port, dcb); }
LYR_API int LyrSetCommState(LyrSerialHandle port, const DCB* dcb) { return SerialPort::SetState(port, dcb); }
LYR_API int LyrEscapeCommFunction(LyrSerialHandle port, LyrU32 function) { return SerialPort::Escape(port, function); }
LYR_API int LyrPurgeComm(LyrSerialHandle port, LyrU32 flags) { return SerialPort::Purge(port, flags); }
LYR_API int LyrClearCommError(LyrSerialHandle port, LyrU32* outErrors, COMSTAT* stat) {
    return SerialPort::ClearError(port, outErrors, stat);
}

}  // extern "C"
