// lyr.h: the public interface of the lyr messaging platform.
//
// A host program links liblyr.so, calls LyrInit, derives its instances from
// CInstance, makes applications from CAppTemplate and exchanges CMessage
// records with instances in this process or on other nodes.
//
// Results: the operating-system layer, LyrInit, IsLyrInitd, the node queries
// and the alias-table operations return non-zero for success and 0 for
// failure. The messaging calls and the instance timer calls return 0 for
// success and a LyrResult code otherwise.
//
// Widths: every 8-, 16- and 32-bit field keeps its width; LyrU32 is the
// platform's "unsigned long" and is 32 bits on every host. Values that carry
// an address or a handle are pointer-sized.
#ifndef LYR_H
#define LYR_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define LYR_API __attribute__((visibility("default")))
#define LYR_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))  // checks a printf-like call's format
#else
#define LYR_API
#define LYR_PRINTF(fmt, args)
#endif

// The platform's 32-bit unsigned and signed integers.
typedef uint32_t LyrU32;
typedef int32_t LyrS32;

// ---------------------------------------------------------------------------
// Handles. Each is a pointer to a small platform object; null means none.
// ---------------------------------------------------------------------------
typedef struct LyrTask* LyrTaskHandle;      // a task (thread)
typedef struct LyrMailboxEnd* LyrMbHandle;  // the read or write end of a mailbox
typedef struct LyrSem* LyrSemHandle;        // a binary or counting semaphore

// Entry of a task. The parameter is pointer-sized so that it can carry an
// object address (an application's CApp*, for example).
typedef void (*LyrTaskEntry)(uintptr_t param);

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------
// Results of the messaging calls and the instance timer calls.
enum LyrResult {
    LYR_OK = 0,             // success
    LYR_FAIL = 1,           // failure
    LYR_NO_REPLY = 3,       // no reply in time
    LYR_REPLY_TOO_BIG = 4,  // reply larger than the caller's buffer
    LYR_ALIAS_HELD = 5      // alias already held by an instance of the application
};

#define LYR_MAX_APP_NUM 512     // applications are numbered 1 to 512
#define LYR_MAX_MSG_LEN 32768   // content bytes of one message
#define LYR_MAX_ALIAS_LEN 255   // alias bytes of one message
#define LYR_WIRE_HEADER_LEN 39  // header of a message on a node connection
#define MAX_LOG_MSG_LEN 6000    // formatted log text, terminator included

// Message types.
#define MSGT_POST 0        // ordinary one-way message
#define MSGT_INST_SEND 1   // synchronous message from an instance
#define MSGT_INST_REPLY 2  // reply to MSGT_INST_SEND
#define MSGT_CALL_SEND 3   // synchronous message from LyrSend
#define MSGT_CALL_REPLY 4  // reply to MSGT_CALL_SEND travelling to another node
#define MSGT_TIMER 5       // timer expiry: event = timer number, 4-byte body = param

// System events.
#define LYR_CONFIRM 255         // reserved
#define LYR_POWERON 256         // starts the node manager (instance 1 of application 122)
#define LYR_SWITCHMASTER 257    // reserved
#define LYR_SWITCHSLAVE 258     // reserved
#define LYR_OVERFLOW 259        // answer to an IDLE_ANY message when no instance is idle; its content
#define LYR_EXCEPTION_IND 260   // reserved
#define LYR_INSNOTEXIST 261     // reserved
#define LYR_DISCONNECT 262      // a node was deleted; content: the 4-byte node id
#define LYR_BROADCASTACK 263    // answer after a BROADCAST_ACK delivery; its content
#define LYR_NODECLOSE 264       // reserved
#define LYR_NETBRAECHO 265      // heartbeat echo between node managers
#define LYR_NETBRAECHOACK 272   // answer to a heartbeat echo
#define LYR_QUIT 288            // ends an application's task (LyrQuit)
#define LYR_NETSTATEST 289      // ping of a node manager (LyrNodeConnTest)
#define LYR_NETSTATESTACK 290   // answer to a ping
#define LYR_APPCONN_ACK 291     // answer of the application echo test (LyrAppEchoTest)
#define SYNC_REPLY_EVENT 60001  // event of the reply to a synchronous send
#define SYNC_SEND_TIMER 10000   // timer number CInstance::send uses for its time-out

// Trace flag bits.
#define TRC_STATE 1  // state changes (NextState)
#define TRC_MSG 2    // messages received, posted and sent, with a dump
#define TRC_TIMER 4  // timer calls

// Log record kinds.
#define LOG_KIND_NORMAL 0  // shown on the screen only while screen output is on
#define LOG_KIND_FORCED 1  // shown even while screen output is off (command replies)

// Makes an id from an application and an instance number.
#define LYR_MAKE_ID(app, inst) ((LyrU32)(((LyrU32)(app) << 16) | ((LyrU32)(inst)&0xffffu)))

// ---------------------------------------------------------------------------
// The message record.
//
// One LyrAllocMem block holds the header, then `length` content bytes, then
// `aliaslen` alias bytes. `content` and `alias` point into that block: use
// them, never a fixed offset. On a node connection the header is a separate
// 39-byte encoding (network byte order, address slots sent as zeros).
// ---------------------------------------------------------------------------
// A message record: the header fields below, then the content and the alias
// in the same block.
typedef struct CMessage {
    LyrU32 srcnode;     // node the message came from; 0 = this process
    LyrU32 dstnode;     // destination node; 0 = this process
    LyrU32 dstid;       // destination id: application << 16 | instance
    LyrU32 srcid;       // source id
    uint16_t type;      // MSGT_*
    uint16_t event;     // event number
    uint16_t length;    // content bytes, 0 to 32768
    char* content;      // content bytes, null when length is 0
    char* ackbuf;       // reply attached by SetSyncAck (a separate block), or null
    uint16_t acklen;    // bytes in ackbuf
    uint16_t reserved;  // always 0
    char* alias;        // destination alias bytes after the content, or null
    uint8_t aliaslen;   // alias bytes, 0 to 255
} CMessage;

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Tasks
// ---------------------------------------------------------------------------

// Starts a task at `entry` with `param`. The stack is at least 64 KiB (the
// request is rounded up to a page). The platform priority (0 most urgent,
// 255 least) maps onto six bands; when the system refuses a band for lack of
// privilege the task still runs and the band is kept and reported by
// LyrTaskGetPriority. Stores the task id through `outTaskId` when given.
// Returns the handle, or null when the thread cannot be created. The name
// names the thread (first 15 characters); `flags` is not used.
LYR_API LyrTaskHandle LyrTaskCreate(LyrTaskEntry entry, const char* name, uint8_t priority, LyrU32 stackSize,
                                    uintptr_t param, LyrU32 flags, LyrU32* outTaskId);
// Applies the band of `priority` to the task. 1, or 0 for a null or ended task.
LYR_API int LyrTaskSetPriority(LyrTaskHandle task, uint8_t priority);
// Stores the lower bound of the task's band (120 for tasks the platform did
// not start and never prioritised). 0 without storing for a null pointer or task.
LYR_API int LyrTaskGetPriority(LyrTaskHandle task, uint8_t* outPriority);
// Binds a process (type 0; `handle` is read as a pid, null for this process)
// or a task (type 1; null for the caller) to processor `cpuId` (< 32).
// Prints the reason and returns 0 on failure.
LYR_API int LyrTaskSetAffinity(void* handle, LyrU32 cpuId, uint8_t taskType);
// Suspends the task, or the caller when null. Returns 1, 0 for an ended task.
LYR_API int LyrTaskSuspend(LyrTaskHandle task);
// Resumes a suspended task. Returns 1, 0 for a null or ended task.
LYR_API int LyrTaskResume(LyrTaskHandle task);
// Ends a task that does not end by itself. Last resort: the task may hold a
// lock. Returns 1 when the request was made.
LYR_API int LyrTaskTerminate(LyrTaskHandle task);
// Ends the calling task (does not return).
LYR_API void LyrTaskExit(void);
// The calling thread's kernel id.
LYR_API LyrU32 LyrTaskSelfID(void);
// A handle of the calling task, usable from other tasks; the caller owns it
// and gives it back with LyrTaskHandleClose.
LYR_API LyrTaskHandle LyrTaskSelfHandle(void);
// 1 while the task runs, 0 once it has ended or for a null handle.
LYR_API int LyrTaskHandleVerify(LyrTaskHandle task);
// Gives a handle back. The task itself is not affected. Null is ignored.
LYR_API void LyrTaskHandleClose(LyrTaskHandle task);
// LyrTaskSafe and LyrTaskUnsafe bracket every semaphore-guarded stretch;
// both do nothing on this platform.
LYR_API void LyrTaskSafe(void);
LYR_API void LyrTaskUnsafe(void);
// Sleeps the caller for `ms` milliseconds; 0 yields.
LYR_API void LyrTaskDelay(LyrU32 ms);
// Re-prioritises every registered task: "LyrLogTask" 200, "TimerTask" 40,
// every other 45.
LYR_API void LyrSetPriRealTime(void);

// ---------------------------------------------------------------------------
// Mailboxes: in-process bounded queues of fixed-size blocks. Many writers,
// one reader; blocks arrive whole and in order per writer.
// ---------------------------------------------------------------------------

// Creates a mailbox for `maxMsgs` blocks of `msgSize` bytes (1 to 64).
// 0 when an out pointer is null or an argument is 0.
LYR_API int LyrCreateMailbox(const char* name, LyrU32 maxMsgs, LyrU32 msgSize, LyrMbHandle* outRead,
                             LyrMbHandle* outWrite);
// Closes the write end, then the read end; a blocked reader fails once the
// queue is empty. Returns the result of closing the read end (1, or 0 for
// null). Either end may be null.
LYR_API int LyrCloseMailbox(LyrMbHandle readEnd, LyrMbHandle writeEnd);
// Writes one block of `length` (the mailbox's block size) bytes, waiting for
// room while the mailbox is full. 0 for a null handle or buffer, a wrong
// length or a closed mailbox. The timeout is not used.
LYR_API int LyrSndMsg(LyrMbHandle writeEnd, const void* buf, LyrU32 length, LyrS32 timeout);
// Reads one block into `buf` (`length` at least the block size), waiting as
// long as it takes. 0 once the write end is closed and nothing waits.
LYR_API int LyrRcvMsg(LyrMbHandle readEnd, LyrS32 timeout, void* buf, LyrU32 length, LyrU32* outBytes);
// The number of blocks waiting; 0 for a null handle or a size of 0.
LYR_API LyrU32 LyrMBAvailMsgs(LyrMbHandle readEnd, LyrU32 msgSize);

// ---------------------------------------------------------------------------
// Semaphores: not owned; a binary semaphore may be given by another task.
// ---------------------------------------------------------------------------
LYR_API int LyrSemBCreate(LyrSemHandle* outSem);  // count 1 of maximum 1
// A counting semaphore of `initial` of at most `maximum`. 1 with the handle
// stored, 0 on failure.
LYR_API int LyrSemCCreate(LyrSemHandle* outSem, LyrU32 initial, LyrU32 maximum);
LYR_API int LyrSemTake(LyrSemHandle sem);                   // waits without limit
LYR_API int LyrSemTakeByTime(LyrSemHandle sem, LyrU32 ms);  // 0 on time-out
LYR_API int LyrSemGive(LyrSemHandle sem);                   // 0 at the maximum count
// Frees the semaphore; 1, or 0 for a null handle.
LYR_API int LyrSemDelete(LyrSemHandle sem);

// ---------------------------------------------------------------------------
// Sockets and clock. -1 means no socket.
// ---------------------------------------------------------------------------
// Starts the socket layer (LyrInit); 1. Safe to call again.
LYR_API int SockInit(void);
// Sends every byte; retries ENOBUFS after 50 ms, three attempts per remainder.
LYR_API int SockSend(int sock, const void* buf, LyrU32 length);
// One receive; 0 on failure or when the peer has closed.
LYR_API int SockRecv(int sock, void* buf, LyrU32 size, LyrU32* outBytes);
// Closes the socket: 1, or 0 for -1 or a failed close (the descriptor is
// released even then).
LYR_API int SockClose(int sock);
// Ends the socket layer; nothing to do on this platform: always 1.
LYR_API int SockCleanup(void);

LYR_API LyrU32 LyrTickGet(void);       // milliseconds, wraps after 49.7 days
LYR_API uint64_t LyrTickGet64(void);   // 64-bit milliseconds, under the tick lock
LYR_API uint64_t _LyrTickGet64(void);  // the same without the lock
LYR_API LyrU32 LyrClkRateGet(void);    // 1000

// ---------------------------------------------------------------------------
// Serial ports
//
// Port n (1 to 255; n is taken modulo 256, and 0 names no port) is the
// device that the device pattern names for index n - 1: "/dev/ttyS%d" by
// default, so COM1 is /dev/ttyS0. A port is opened for reading and
// writing, not shared (a second open of the same device fails), and in raw
// mode: bytes pass unchanged. Every function holds no state of its own and
// prints nothing; results are 1 for success and 0 for failure (the
// system's refusal included). Both null and LYR_SERIAL_INVALID mean no
// port, and a closed handle is refused.
// ---------------------------------------------------------------------------
typedef struct LyrSerialPort* LyrSerialHandle;              // an open serial port; null means none
#define LYR_SERIAL_INVALID ((LyrSerialHandle)(intptr_t)-1)  // the failure result of LyrSerialOpen

#ifndef MAXDWORD
#define MAXDWORD 0xffffffffu  // the largest 32-bit value, as the read time-outs use it
#endif

// Read and write time-outs in milliseconds. Reading n bytes waits at most
// ReadTotalTimeoutMultiplier * n + ReadTotalTimeoutConstant in all (both 0:
// no limit) and at most ReadIntervalTimeout between two bytes once the
// first has come (0: no limit). (MAXDWORD, 0, 0) returns at once with what
// has arrived; (MAXDWORD, MAXDWORD, c) with 0 < c < MAXDWORD returns as
// soon as one byte is there, waiting at most c for it. Writing n bytes
// waits at most WriteTotalTimeoutMultiplier * n + WriteTotalTimeoutConstant
// (both 0: no limit). A time-out is no failure: the call succeeds with the
// bytes moved so far. A newly opened port has no limits at all.
typedef struct COMMTIMEOUTS {
    LyrU32 ReadIntervalTimeout;
    LyrU32 ReadTotalTimeoutMultiplier;
    LyrU32 ReadTotalTimeoutConstant;
    LyrU32 WriteTotalTimeoutMultiplier;
    LyrU32 WriteTotalTimeoutConstant;
} COMMTIMEOUTS;

// Line settings. LyrSetCommState applies BaudRate (one of the standard
// rates 50 to 4000000), ByteSize (5 to 8), Parity (NOPARITY .. SPACEPARITY),
// StopBits (ONESTOPBIT; ONE5STOPBITS only with 5 bits; TWOSTOPBITS not with
// 5 bits), fParity (check received parity), hardware handshake (fOutxCtsFlow
// or fRtsControl == RTS_CONTROL_HANDSHAKE), software flow control (fOutX,
// fInX, with XonChar and XoffChar, which must differ) and fails for any
// other value of those fields. The other fields are kept as given and read
// back by LyrGetCommState, which fills the applied ones from the line.
typedef struct DCB {
    LyrU32 DCBlength;  // sizeof(DCB), filled by LyrGetCommState
    LyrU32 BaudRate;
    LyrU32 fBinary : 1;  // always 1
    LyrU32 fParity : 1;
    LyrU32 fOutxCtsFlow : 1;
    LyrU32 fOutxDsrFlow : 1;
    LyrU32 fDtrControl : 2;
    LyrU32 fDsrSensitivity : 1;
    LyrU32 fTXContinueOnXoff : 1;
    LyrU32 fOutX : 1;
    LyrU32 fInX : 1;
    LyrU32 fErrorChar : 1;
    LyrU32 fNull : 1;
    LyrU32 fRtsControl : 2;
    LyrU32 fAbortOnError : 1;
    LyrU32 fDummy2 : 17;
    uint16_t wReserved;
    uint16_t XonLim;
    uint16_t XoffLim;
    uint8_t ByteSize;
    uint8_t Parity;
    uint8_t StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    uint16_t wReserved1;
} DCB;

// Queue counts of LyrClearCommError; the hold flags are always 0.
typedef struct COMSTAT {
    LyrU32 fCtsHold : 1;
    LyrU32 fDsrHold : 1;
    LyrU32 fRlsdHold : 1;
    LyrU32 fXoffHold : 1;
    LyrU32 fXoffSent : 1;
    LyrU32 fEof : 1;
    LyrU32 fTxim : 1;
    LyrU32 fReserved : 25;
    LyrU32 cbInQue;   // bytes received and not yet read
    LyrU32 cbOutQue;  // bytes written and not yet sent
} COMSTAT;

#define NOPARITY 0               // DCB Parity: none
#define ODDPARITY 1              // DCB Parity: odd
#define EVENPARITY 2             // DCB Parity: even
#define MARKPARITY 3             // DCB Parity: always 1
#define SPACEPARITY 4            // DCB Parity: always 0
#define ONESTOPBIT 0             // DCB StopBits: one
#define ONE5STOPBITS 1           // DCB StopBits: one and a half (two on Linux lines)
#define TWOSTOPBITS 2            // DCB StopBits: two
#define DTR_CONTROL_DISABLE 0    // DCB fDtrControl: DTR off
#define DTR_CONTROL_ENABLE 1     // DCB fDtrControl: DTR on
#define DTR_CONTROL_HANDSHAKE 2  // DCB fDtrControl: DTR handshake
#define RTS_CONTROL_DISABLE 0    // DCB fRtsControl: RTS off
#define RTS_CONTROL_ENABLE 1     // DCB fRtsControl: RTS on
#define RTS_CONTROL_HANDSHAKE 2  // DCB fRtsControl: RTS/CTS handshake
#define RTS_CONTROL_TOGGLE 3     // DCB fRtsControl: RTS while sending

// LyrEscapeCommFunction codes.
#define SETXOFF 1   // stop sending, as if XOFF had been received
#define SETXON 2    // resume sending
#define SETRTS 3    // raise RTS
#define CLRRTS 4    // lower RTS
#define SETDTR 5    // raise DTR
#define CLRDTR 6    // lower DTR
#define RESETDEV 7  // not supported on serial lines: 0
#define SETBREAK 8  // start a break
#define CLRBREAK 9  // end a break

// LyrPurgeComm flags; the two abort flags have no effect.
#define PURGE_TXABORT 0x0001
#define PURGE_RXABORT 0x0002  // no effect
#define PURGE_TXCLEAR 0x0004  // drops bytes written and not yet sent
#define PURGE_RXCLEAR 0x0008  // drops bytes received and not yet read

// LyrClearCommError error flags, each set when the line saw the condition
// since the last call (or the open).
#define CE_RXOVER 0x0001
#define CE_OVERRUN 0x0002   // a received byte was lost: the hardware buffer overran
#define CE_RXPARITY 0x0004  // a parity error
#define CE_FRAME 0x0008     // a framing error
#define CE_BREAK 0x0010     // a break was received

// Sets the device pattern: a path with exactly one %d (or %u), which
// receives n - 1 for port n, and no other conversion ("%%" stands for a
// percent sign), shorter than 200 characters. Null restores "/dev/ttyS%d".
// 1, or 0 with the pattern unchanged. Takes effect for later opens.
LYR_API int LyrSerialSetDevicePattern(const char* pattern);
// Opens port `port` modulo 256. The handle, or LYR_SERIAL_INVALID when the
// port number is 0, the device does not exist, is no terminal or is open
// already (here or, for unprivileged processes, elsewhere).
LYR_API LyrSerialHandle LyrSerialOpen(LyrU32 port);
// Closes the port; calls blocked on it in other tasks return failure.
// Null, LYR_SERIAL_INVALID and a closed handle are ignored.
LYR_API void LyrSerialClose(LyrSerialHandle port);
// Reads up to `toRead` bytes within the port's time-outs (without any it
// waits for all of them) and stores the count through `outRead` when that
// is not null. 1, also after a time-out; 0 without reading for no port, a
// null buffer or a count of 0; 0 when the line fails or the port is closed
// meanwhile (the bytes read until then are counted).
LYR_API int LyrSerialRead(LyrSerialHandle port, void* buf, LyrU32 toRead, LyrU32* outRead);
// Writes `toWrite` bytes within the port's write time-out and stores the
// count through `outWritten` when that is not null. 1, also after a
// time-out and for a count of 0; 0 for no port, a null buffer, a line
// failure or a port closed meanwhile.
LYR_API int LyrSerialWrite(LyrSerialHandle port, const void* buf, LyrU32 toWrite, LyrU32* outWritten);
// LyrGetCommTimeouts and LyrSetCommTimeouts: 0 for no port or a null
// record; otherwise 1.
LYR_API int LyrGetCommTimeouts(LyrSerialHandle port, COMMTIMEOUTS* timeouts);
LYR_API int LyrSetCommTimeouts(LyrSerialHandle port, const COMMTIMEOUTS* timeouts);
// LyrGetCommState and LyrSetCommState: 0 for no port, a null record, a
// value that cannot be applied (see DCB) or the system's refusal;
// otherwise 1.
LYR_API int LyrGetCommState(LyrSerialHandle port, DCB* dcb);
LYR_API int LyrSetCommState(LyrSerialHandle port, const DCB* dcb);
// One of the escape codes above. 0 for no port, an unknown code or the
// system's refusal (a pseudo-terminal has no modem lines, for example).
LYR_API int LyrEscapeCommFunction(LyrSerialHandle port, LyrU32 function);
// The PURGE_ flags; 0 for no port, an unknown flag or the system's refusal.
LYR_API int LyrPurgeComm(LyrSerialHandle port, LyrU32 flags);
// Stores the CE_ flags of the line's errors since the last call and the
// queue counts. 0 when any of the three is null or the system cannot tell
// the queue counts. Lines that keep no error counts report no errors.
LYR_API int LyrClearCommError(LyrSerialHandle port, LyrU32* outErrors, COMSTAT* stat);

// ---------------------------------------------------------------------------
// Memory pools
// ---------------------------------------------------------------------------

// At least `size` bytes from the smallest of seventeen classes (64 B to
// 4 MB), 16-byte aligned; null above 4 MB. Fresh blocks are zero-filled,
// recycled ones keep their bytes. Usable at any time.
LYR_API void* LyrAllocMem(LyrU32 size);
// Gives a block back; null and a second free are ignored. A pointer whose
// block header carries no class tag (also a timer block) is refused with
// "MemError : LyrFreeMem Find no stack !" and not counted. Any thread.
LYR_API void LyrFreeMem(void* p);
// Prints the pool statistics to the screen, one line per stack.
LYR_API void LyrMemShow(void);
// Reads only `on`: 1 when it is non-zero, else 0; no other effect.
LYR_API int LyrSetMemCheck(LyrU32 on, LyrU32 unused1, LyrU32 unused2);

// ---------------------------------------------------------------------------
// Logging and tracing. Callers format in their own task and never wait for
// the screen or the disk; texts are dropped, and counted, when the queue is
// nearly full.
// ---------------------------------------------------------------------------
// Leveled text (0 most important): written to the screen and the file
// whose global threshold (20 at start; LyrSetLogLevel with appId 0) it
// passes, i.e. when the level is at most the threshold.
LYR_API void LyrLog(uint8_t level, const char* format, ...) LYR_PRINTF(2, 3);
// Texts written to the screen and/or the file as `screen` and `file` say
// (non-zero: yes): LyrPrintf for replies to operator commands, LyrTrcPrintf
// for traces, LyrDumpPrintf for an application's dumps. Both 0 does nothing.
LYR_API void LyrPrintf(int screen, int file, const char* format, ...) LYR_PRINTF(3, 4);
LYR_API void LyrTrcPrintf(int screen, int file, const char* format, ...) LYR_PRINTF(3, 4);
LYR_API void LyrDumpPrintf(int screen, int file, const char* format, ...) LYR_PRINTF(3, 4);
// Queues `length` bytes unchanged; a length of 0 is refused.
LYR_API void LyrMsgTrace(int screen, int file, const char* text, LyrU32 length);

// Thresholds of application `appId`, or the global ones for appId 0 (used
// by texts from outside any application): LyrSetLogLevel sets both,
// LyrSetFileLogLevel the file's and LyrSetScrnLogLevel the screen's.
LYR_API void LyrSetLogLevel(uint16_t appId, uint8_t fileLevel, uint8_t scrnLevel);
LYR_API void LyrSetFileLogLevel(uint16_t appId, uint8_t level);
LYR_API void LyrSetScrnLogLevel(uint16_t appId, uint8_t level);
// Trace flags (TRC_* bits) of application `appId`, or the global ones for
// appId 0: LyrSetTrcFlag sets both, LyrSetFileTrcFlag the file's and
// LyrSetScrnTrcFlag the screen's.
LYR_API void LyrSetTrcFlag(uint16_t appId, uint16_t fileFlags, uint16_t scrnFlags);
LYR_API void LyrSetFileTrcFlag(uint16_t appId, uint16_t flags);
LYR_API void LyrSetScrnTrcFlag(uint16_t appId, uint16_t flags);
// LyrTrcAllOn sets and LyrTrcAllOff clears every trace bit of every
// application.
LYR_API void LyrTrcAllOn(void);
LYR_API void LyrTrcAllOff(void);
// LyrSendTrcOn and LyrSendTrcOff switch the trace of every message sent to
// a node, LyrRcvTrcOn and LyrRcvTrcOff of every message received from one.
LYR_API void LyrSendTrcOn(void);
LYR_API void LyrSendTrcOff(void);
LYR_API void LyrRcvTrcOn(void);
LYR_API void LyrRcvTrcOff(void);
// LyrStopScrnLog turns screen output off and LyrResumeScrnLog on again
// (normal records are still counted while it is off; forced ones are still
// shown).
LYR_API void LyrStopScrnLog(void);
LYR_API void LyrResumeScrnLog(void);
LYR_API uint16_t LyrSetLogEventDataLength(LyrU32 ignored);  // always 0
// Records written so far to the screen (LyrScrnLogNum) and to the file
// (LyrFileLogNum), and the number of the current log file (LyrLogFileNo).
LYR_API LyrU32 LyrScrnLogNum(void);
LYR_API LyrU32 LyrFileLogNum(void);
LYR_API LyrU32 LyrLogFileNo(void);
// Prints the log system's state line.
LYR_API void LyrLogShow(void);
// Starts the log queue and the log task (LyrInit): 1, or 0 on failure.
LYR_API int LogSysInit(void);
// The log task's entry, started by LogSysInit; ends at LyrQuit.
LYR_API void LogTask(uintptr_t unused);

// Opens or continues «log/NAME», rotated into «log/0NAME», «log/1NAME», …
// at `maxSizeKB` (at most 5120) with `fileCount` archive numbers. 0 for a
// null name, 200 or more characters, a name with "/" (a folder in the name
// would leave the archives without a folder), ".." or a control character,
// or when a file is already open.
LYR_API int LyrOpenLogFile(const char* name, LyrU32 maxSizeKB, LyrU32 fileCount);
// Closes the log file: 1 when one was open and closed cleanly, else 0.
// Texts go to the screen only afterwards.
LYR_API int LyrCloseLogFile(void);

// ---------------------------------------------------------------------------
// Messaging
// ---------------------------------------------------------------------------

// Starts the platform. 1 when it runs afterwards, 0 on failure (what had
// started is stopped again, so a later call starts clean).
// - `openShell` non-zero opens a local shell window (LyrShellStart) and
//   pauses start-up for 1000 ms after the telnet daemon and again after
//   the post daemon have started;
// - `telnetPort` is the debug shell's telnet port; 0 opens it on the first
//   free port from 2500 up. The shell listens on the address
//   LyrSetListenAddr set, every address by default: a host that must keep
//   it off the network calls LyrSetListenAddr(htonl(INADDR_LOOPBACK))
//   first;
// - `moduleName` names the loaded module whose exported functions the shell
//   may call (LyrRegistModule adds more); null or empty for none, at most
//   256 characters;
// - `maxNodeNum` is the size of the node table: node ids run from 1 to it
//   (1 to 10240);
// - `dispatchQueueLen` is the number of records the dispatch task's queue
//   holds for other nodes (1 to 10240).
LYR_API int LyrInit(int openShell, uint16_t telnetPort, const char* moduleName, LyrU32 maxNodeNum,
                    LyrU32 dispatchQueueLen);
// Ends every application and platform task and releases what LyrInit made.
LYR_API void LyrQuit(void);
// 1 while the platform runs (from a successful LyrInit to LyrQuit), else 0.
LYR_API int IsLyrInitd(void);

// Builds a record and hands it to the destination: an application's mailbox
// (dstnode 0) or the dispatch pool (another node). With `bDropIfFull`
// non-zero a post to a full mailbox is dropped at once. 0 on success, 1 on
// failure.
LYR_API int LyrPostMsg(LyrU32 dstid, uint16_t event, const void* content, uint16_t length, LyrU32 dstnode, LyrU32 srcid,
                       LyrU32 srcnode, int bDropIfFull, uint8_t type, LyrS32 timeout);
// LyrPostMsg of an ordinary message (MSGT_POST) that is dropped when the
// destination's mailbox is full, traced first when asked.
LYR_API int LyrPost(LyrU32 dstid, uint16_t event, const void* content, uint16_t length, LyrU32 dstnode, LyrU32 srcid,
                    LyrU32 srcnode, LyrS32 timeout);
// Posts a synchronous message and waits at most `timeout` ms for the reply.
// 0, 1, 3 (no reply) or 4 (reply larger than `ackbufsize`; its length is
// stored through `acklen`).
LYR_API int LyrSend(LyrU32 dstid, uint16_t event, const void* content, uint16_t length, LyrU32 dstnode, LyrU32 srcid,
                    LyrU32 srcnode, void* ackbuf, uint16_t ackbufsize, uint16_t* acklen, uint16_t timeout);
// The application task; its parameter is the CApp*.
LYR_API void LyrAppEntry(uintptr_t app);
// Posts an echo request to application `appId`: LyrPost's result, 1 for 0,
// the id itself above 512.
LYR_API int LyrAppEchoTest(LyrU32 appId);
// Sets the priority of the application's task: 1, or 0 with a text when
// the application does not exist or the task refuses it.
LYR_API int LyrSetAppPriority(uint16_t appId, uint8_t priority);
// Stores the application's priority when `outPriority` is not null: 1, or
// 0 when the application does not exist.
LYR_API int LyrGetAppPriority(uint16_t appId, uint8_t* outPriority);
// MsgHton converts the record's header fields (nodes, ids, type, event,
// length, acklen) to network byte order in place, MsgNtoh back to host
// order. A null record is ignored.
LYR_API void MsgHton(CMessage* msg);
LYR_API void MsgNtoh(CMessage* msg);
// Stamps a record that arrived from node `node`: its source node becomes
// `node`, its destination node 0 (this process). A null record is ignored.
LYR_API void MsgIdChange(CMessage* msg, LyrU32 node);
// This process's own node id: always 0.
LYR_API LyrU32 LyrGetLocalID(void);
// The write end (SendQueIdFind) or the read end (RcvQueIdFind) of the
// application's main mailbox; null when the application does not exist.
LYR_API LyrMbHandle SendQueIdFind(uint16_t appId);
LYR_API LyrMbHandle RcvQueIdFind(uint16_t appId);

// ---------------------------------------------------------------------------
// Timers
// ---------------------------------------------------------------------------
// Timeouts arrive as MSGT_TIMER records (source instance 0, node 0) whose
// event is the low 16 bits of the timer number and whose 4-byte body is
// `param`: a 32-bit value, never an address (an address does not fit on a
// 64-bit host). A relative timer of length d armed at tick t fires once the
// tick has reached t + d rounded up to a multiple of 100 ms: never early,
// late by less than 100 ms plus the timer task's 3 ms poll. A timeout the target's queue refuses is tried
// again after the length plus 101 ms, up to 100 times, then dropped.

// Starts the timer task (LyrInit). 1, or 0 when the task cannot be created.
// Timers armed earlier keep their expiry.
LYR_API int TimerSysInit(void);
// The timer task's entry: every 3 ms it posts the due relative timers and
// every 300th pass the due absolute ones; it ends, giving every timer back,
// once the platform quits. Started by TimerSysInit only.
LYR_API void TimerTask(uintptr_t unused);
// Arms a relative timer of `intervalMs` for an application and instance (no
// check is made on the numbers; the two ids are kept as 16-bit values, the
// timer number in full). Returns the timer's handle, or null when no timer
// record could be had. Any task may call it; the handle is not an instance
// list entry, so only the timer's expiry ends it.
LYR_API void* SetTimerEx(LyrU32 appId, LyrU32 instId, LyrU32 timerId, LyrU32 intervalMs, LyrU32 param);
// Prints the five statistics lines to the screen; returns the byte count of
// the last one. Takes no lock: the figures need not agree at one instant.
LYR_API int LyrTimerShow(void);
// Prints the statistics and then every timer of the display registry (the
// first 255 armed and still pending), one line each.
LYR_API void TimerShowAll(void);

// ---------------------------------------------------------------------------
// Nodes: TCP connections to other processes that run the platform. Node ids
// run from 1 to the maxNodeNum given to LyrInit; 0 is this process. IPv4
// addresses are 32-bit values in network byte order, ports in host order.
// ---------------------------------------------------------------------------

// Disconnect reasons, printed as numbers when a node is deleted.
#define NODE_DISC_CONNECHO 1  // the heartbeat check found the partner silent
#define NODE_DISC_SENDFAIL 2  // a send failed, or the node had no socket
#define NODE_DISC_RECVFAIL 3  // a receive failed or the peer closed
#define NODE_DISC_APP 4       // LyrDisconnectTcpNode

// Sockets of the set SvrFdSet fills, at most (listen socket, loop-back
// receiver and node sockets in id order). The post daemon's own wait has no
// such limit: it covers every node up to maxNodeNum.
#define LYR_MAX_FDSET_SIZE 512

#pragma pack(push, 1)
// The two ends of a node's connection, as LyrGetNodeAddr fills it.
typedef struct NodeAddr {
    LyrU32 localIp;      // network byte order
    uint16_t localPort;  // host byte order
    LyrU32 peerIp;       // network byte order
    uint16_t peerPort;   // host byte order
} NodeAddr;
#pragma pack(pop)

// The IPv4 address (network byte order) on which the platform's listening
// sockets are made from now on: the node server's and the debug shell's.
// 0, the default, is every address of the machine; htonl(INADDR_LOOPBACK)
// keeps both off the network. Call it before LyrInit, so that the shell's
// socket is made on it too.
LYR_API void LyrSetListenAddr(LyrU32 addr);
// Makes a listening TCP socket (backlog 15) on the address LyrSetListenAddr
// set, every local address by default; `addr` is not used, `reuse` non-zero
// sets SO_REUSEADDR. The caller owns the socket. -1 with a text when the
// socket cannot be made, bound or listened on.
LYR_API int CreateTcpNodeNoRegist(LyrU32 addr, uint16_t port, int reuse);
// Makes the process's node server socket, whose connections the post daemon
// accepts as nodes (heartbeat interval 10, count 3). -1 with a text when one
// exists already or the socket cannot be made. Kept until LyrQuit.
LYR_API int LyrCreateTcpNode(LyrU32 addr, uint16_t port, int reuse);
// Connects to `ip`:`port` within `timeoutMs` (0 waits without limit) and
// registers the connection as a node with the given heartbeat interval
// (seconds, 0 = no check) and count. Stores the local address through
// `outLocalIp` when given. The node id, or 0 after one text; a failure
// leaves no socket and no node behind. Blocks the caller meanwhile.
LYR_API LyrU32 LyrConnectTcpNode(LyrU32 ip, uint16_t port, uint16_t hbInterval, uint8_t hbCount, LyrU32 timeoutMs,
                                 LyrU32* outLocalIp);
// Deletes the node (reason 4), telling its registered instances first.
// 1 when it existed, 0 otherwise.
LYR_API int LyrDisconnectTcpNode(LyrU32 nodeId);
// Wakes the post daemon so that it rebuilds its socket set. 1 or 0.
LYR_API int SockChangeNotify(void);
// Does nothing; always 0.
LYR_API int LyrEnableBroadcastAck(void);

// 1 for an existing node, 0 otherwise.
LYR_API LyrU32 LyrIsValidTcpNode(LyrU32 nodeId);
// The peer address of an existing node, else 0.
LYR_API LyrU32 LyrNodeIpGet(LyrU32 nodeId);
// The peer address last registered under this id, whether or not the node
// still exists (0 if none ever was, or for an invalid id).
LYR_API LyrU32 LyrNodeLastIpGet(LyrU32 nodeId);
// The local address of the node's socket; 0xFFFFFFFF when the system cannot
// tell it; 0 for an invalid id or a node without a socket.
LYR_API LyrU32 LyrNodeLocalIpGet(LyrU32 nodeId);
// Fills `out` with both ends of the node's connection and returns 1; 0 with
// `out` untouched for a null pointer, an invalid or free id, or when the
// system cannot tell the addresses.
LYR_API int LyrGetNodeAddr(LyrU32 nodeId, NodeAddr* out);

// The post daemon's task entry (started by LyrInit); ends at LyrQuit.
LYR_API void PostDaemon(uintptr_t unused);
// The post daemon's socket set (the platform's own, opaque to hosts).
typedef struct LyrSockSet LyrSockSet;
// Empties `set` and fills it for the post daemon's next wait: the listen
// socket, the loop-back receiver, then every receiving node in id order, at
// most 512 sockets in all. Nothing for a null set. Only the post daemon
// calls it.
LYR_API void SvrFdSet(LyrSockSet* set);
// Reads what is waiting on the node's socket and delivers every message it
// completes. Only the post daemon calls it.
LYR_API void NodeMsgRcv(int sock, LyrU32 nodeId);
// Reads one header (and its content) from the loop-back receiver: 0 for a
// change notification or a relayed message, 1 on failure.
LYR_API int NodeMsgDispatch(int sock);

// Starts the dispatch queue and its task (LyrInit). 1 or 0.
LYR_API int DispatchSysInit(void);
// Queues the dispatch task's quit record: the task sends everything queued
// before it, then ends (LyrQuit).
LYR_API void DispatchSysExit(void);
// The dispatch task's entry; `pool` is not used.
LYR_API void DispatchTaskEntry(uintptr_t pool);
// Sends all `length` bytes on the socket. 1, or 0 for -1, a null buffer or a
// failed send (with a text).
LYR_API int LyrSockSend(int sock, const void* buf, LyrU32 length);

// Outbound flow of one node. The dispatch task never waits for a node's
// socket: what the socket cannot take yet waits in that node's own queue,
// in order, of at most LYR_NODE_SEND_QUEUE_LEN records and
// LYR_NODE_SEND_QUEUE_BYTES bytes, and goes out as soon as the socket has
// room, so a peer that stops reading holds up no other node. A post to a
// node whose queue is full waits for room while that node lives (posts to
// other nodes go on meanwhile). A node whose socket accepts no byte for its
// heartbeat window (interval x count seconds; LYR_NODE_SEND_STALL_MS where
// the node has no heartbeat) while records wait is deleted as a failed send
// (reason 2); the posts waiting for it then fail (result 1, with the text of
// a failed put), as they do when the platform quits. The node manager's
// heartbeats never wait: one that finds the queue full counts as unanswered.
//
// Beside each node's limits, what waits to be sent to all nodes together is
// bounded by LYR_NODE_SEND_TOTAL_BYTES, counted at the memory really held:
// a post's frame is copied into its node's queue of 16 KB chunks, and every
// chunk a node holds counts whole. Once
// that is reached, a post to a node holding more than its share (the bound
// divided among the nodes holding anything) waits as for a full queue, and
// a node that stays over its share for its stall window is deleted as one
// that stalled; nodes within their share go on. The sum can pass the bound
// by what nodes held beyond their share when it was reached (at most the
// bound again), until those nodes drain or are deleted.
#define LYR_NODE_SEND_QUEUE_LEN 10240
#define LYR_NODE_SEND_QUEUE_BYTES (8u * 1024u * 1024u)
#define LYR_NODE_SEND_STALL_MS 30000
#define LYR_NODE_SEND_TOTAL_BYTES (128ull * 1024u * 1024u)

// Lossless receiving, per node: with `on` non-zero, a record from the node
// that its application cannot take (waiting limit reached) is not dropped;
// the post daemon keeps it, stops reading that node until the application
// has room and goes on with it then, so TCP slows the sender down (whose
// posts wait once its own queue for this node is full). Other
// nodes are not held up; the held node's heartbeat answers wait with its
// other records, so a heartbeat window shorter than the application's
// longest stall deletes the node. Node id 0 sets the switch given to nodes registered
// from then on (0 again at every LyrInit). 1 when the node exists (always
// for 0), else 0. The drop rule stays the default.
LYR_API int LyrNodeLosslessSet(LyrU32 nodeId, LyrU32 on);

// Secure node links. Off by default: a node link is then the plain node
// stream, byte for byte. Switched on, every node link of the process (those
// accepted by the node server, those made by LyrConnectTcpNode and through a
// SOCKS5 proxy) is TLS 1.3: both ends prove who they are before one byte of
// the node stream passes, and the stream is encrypted and authenticated. A
// connection that fails its handshake never becomes a node and takes no node
// slot; accepted handshakes in progress are bounded in number and in time
// (LyrNodeTlsHandshakeLimit), and one that is not done in time is closed.
// Both ends must use the same mode: a plain peer cannot talk to a secure
// process, nor the other way round. Each setting is made before LyrInit
// (after LyrQuit for the next run): 1, or 0 with a text on standard error
// while the platform runs or when a file cannot be used (the mode then
// stays as it was).
//
// Certificates: `caFile` holds the CA certificate(s) (PEM) a peer's
// certificate must chain to, `certFile` this process's certificate (chain),
// `keyFile` its private key. Every peer with an unexpired certificate that
// the CA signed is admitted, whatever its name or address; the node listing
// shows the subject it proved.
LYR_API int LyrNodeTlsCertSet(const char* caFile, const char* certFile, const char* keyFile);
// Pre-shared key: `keyFile` holds the key as 32 to 128 hexadecimal digits
// (16 to 64 bytes; white space ignored), shared by every node with the same
// `identity` (1 to 128 bytes). The key is read once, here; it is never
// printed or logged.
LYR_API int LyrNodeTlsPskSet(const char* keyFile, const char* identity);
// Back to plain links.
LYR_API int LyrNodeTlsOff(void);
// The mode in force: LYR_NODE_TLS_PLAIN, LYR_NODE_TLS_CERT or LYR_NODE_TLS_PSK.
LYR_API LyrU32 LyrNodeTlsMode(void);
#define LYR_NODE_TLS_PLAIN 0
#define LYR_NODE_TLS_CERT 1
#define LYR_NODE_TLS_PSK 2
// At most `maxInProgress` accepted handshakes at once (a connection beyond
// them is closed at once), each closed when not done within `deadlineMs`;
// 0 counts as 1. The same deadline bounds an outgoing handshake when
// LyrConnectTcpNode has no time-out. Defaults: 64 and 5000 ms. Takes effect
// at the next LyrInit.
LYR_API void LyrNodeTlsHandshakeLimit(LyrU32 maxInProgress, LyrU32 deadlineMs);

// Heartbeats between the node managers of both ends, in ticks of one second.
// 1 when the node exists and took the values, else 0.
LYR_API int LyrSetHBParam(LyrU32 nodeId, uint16_t interval, uint8_t count);
// Whether this side answers the node's heartbeats: 1 or 0 (also for a free id).
LYR_API LyrU32 LyrIsNodeCheckEnable(LyrU32 nodeId);
// LyrEnableNodeCheck and LyrDisableNodeCheck switch those answers on and
// off; an invalid id is refused with a text.
LYR_API void LyrEnableNodeCheck(LyrU32 nodeId);
LYR_API void LyrDisableNodeCheck(LyrU32 nodeId);
// Pings the node's node manager (every node for an id above maxNodeNum); the
// answer prints a line.
LYR_API void LyrNodeConnTest(LyrU32 nodeId);
// Switches the show dumps of the hourly banner; returns `on`.
LYR_API LyrU32 LyrStatusMsgOutSet(LyrU32 on);

// Disconnect registrations: the instance receives LYR_DISCONNECT (content:
// the 4-byte node id) when the node is deleted. 0 registered; 1 refused (list
// full, or already registered: RegQ only); 7 no such node, LYR_DISCONNECT
// posted at once; 8 invalid node or application id. LyrNodeDiscCBReg
// replaces the list with this one instance, LyrNodeDiscCBRegQ appends to it
// (31 at most).
LYR_API int LyrNodeDiscCBReg(LyrU32 nodeId, uint16_t appId, uint16_t instId);
LYR_API int LyrNodeDiscCBRegQ(LyrU32 nodeId, uint16_t appId, uint16_t instId);
// Posts one LYR_DISCONNECT for the node to the instance.
LYR_API void NodeDiscCallBack(LyrU32 nodeId, uint16_t appId, uint16_t instId);

// Prints the node listing to the screen.
LYR_API void LyrNodeShow(void);

// ---------------------------------------------------------------------------
// System information: processor idle share, memory, disk, local time and the
// host's IPv4 addresses. Any task may call these.
// ---------------------------------------------------------------------------
#pragma pack(push, 1)
// Capacities in this order; kilobytes for memory, megabytes for a disk.
typedef struct CapacityInfo {
    LyrU32 total;
    LyrU32 used;
    LyrU32 free;
} CapacityInfo;

// Local date and time.
typedef struct TimeInfo {
    uint16_t year;    // e.g. 2026
    uint16_t month;   // 1 to 12
    uint16_t day;     // 1 to 31
    uint16_t hour;    // 0 to 23
    uint16_t minute;  // 0 to 59
    uint16_t second;  // 0 to 59
} TimeInfo;

// One network adapter. Nothing fills the bytes after the index.
typedef struct AdapterInfo {
    LyrU32 index;
    uint8_t reserved[206];
} AdapterInfo;

#define LYR_MAX_ADAPTERS 32  // records in AdapterInfoAll
typedef struct AdapterInfoAll {
    LyrU32 count;
    AdapterInfo adapters[LYR_MAX_ADAPTERS];
} AdapterInfoAll;
#pragma pack(pop)

// Stores the processors' idle percentage (0 to 100) and returns 1; 0 for a
// null pointer (nothing counted) or a failed measurement. The first request
// of a process reports 100; a request less than three seconds after the
// last measurement is answered from it; otherwise the share of idle time
// since the last measurement. Requests wait for each other.
LYR_API int LyrGetCpuInfo(uint8_t* outIdlePercent);
// Takes a measurement as LyrGetCpuInfo does and prints it with the
// measurement statistics to the screen.
LYR_API void LyrCpuShow(void);
// Physical memory in kilobytes: total, used (total - available) and free
// (available to new work without swapping). 1, or 0 for a null pointer or
// when the system cannot tell.
LYR_API int LyrGetMemInfo(CapacityInfo* out);
// The volume holding directory `path` in megabytes: total, used and free
// (free counts the blocks kept for the administrator too). 1, or 0 for a
// null argument, an empty path or one longer than 255 characters, or when
// the system cannot tell (no such path).
LYR_API int LyrGetDiskInfo(const char* path, CapacityInfo* out);
// Reads the local time: 1, or 0 for a null pointer.
LYR_API int LyrGetTimeInfo(TimeInfo* out);
// Sets the system clock to the given local time (seconds whole): 1 on
// success; 0 for a null pointer, fields out of range, or when the system
// refuses (setting the clock needs the CAP_SYS_TIME privilege).
LYR_API int LyrSetTimeInfo(const TimeInfo* in);
// Stores up to `capacity` of the host's IPv4 addresses (network order):
// first those the resolver gives for the host name, in its order, then the
// other addresses of the network interfaces, each address once. The number
// stored; 0 for a null array, a capacity of 0, or when the host name cannot
// be read or resolved.
LYR_API uint16_t LyrAddrListGet(LyrU32* outAddrs, uint16_t capacity);
// 1 when `ip` (network order) is one of this machine's addresses (as
// LyrAddrListGet lists them), else 0. 127.0.0.1 answers 1 at once.
LYR_API int LyrIsLocalHost(LyrU32 ip);
// Adapters are not reported: sets the count to 0 and returns 0 (0 for null).
LYR_API int LyrGetEthernetAdapterInfoAll(AdapterInfoAll* out);
// Finds no adapter of any index and leaves the record as it was.
LYR_API void LyrGetEthernetAdapterInfo(LyrU32 index, AdapterInfo* out);

// ---------------------------------------------------------------------------
// SOCKS5 client (RFC 1928 with the RFC 1929 user name and password method),
// IPv4 only. Each call blocks its caller for the connect and each reply,
// every wait bounded by the time-out (0 waits without limit). Every failure
// prints one text and leaves nothing open that the call made.
// ---------------------------------------------------------------------------
#pragma pack(push, 1)
#define LYR_SOCKS5_NO_AUTH 0        // method: no authentication
#define LYR_SOCKS5_USER_PASSWORD 2  // method: user name and password
typedef struct Sock5ProxyInfo {
    LyrU32 proxyIp;            // network byte order
    uint16_t proxyPort;        // host byte order
    uint8_t authNum;           // methods offered, 1 to 255
    uint8_t authMethods[255];  // the first authNum are offered, in this order
    char userName[65];         // NUL-terminated, at most 64 characters
    char password[65];         // NUL-terminated, at most 64 characters
} Sock5ProxyInfo;
#pragma pack(pop)

// Connects to the proxy within `timeoutMs` (raised to 1000 when the connect
// has to be waited for, and the raised value bounds the replies too) and
// negotiates a method: the connected, authenticated proxy socket, owned by
// the caller, or -1 after a text (null info, no method offered, a user name
// or password over 64 characters with method 2 offered, no connection, a
// refused or unknown answer). `unused` is not looked at.
LYR_API int LyrConnectToSock5Proxy(const Sock5ProxyInfo* info, LyrU32 timeoutMs, LyrU32 unused);
// Has the proxy CONNECT to `ip`:`port` and registers the connection as a
// node (peer address 0) with the heartbeat interval and count, like
// LyrConnectTcpNode. Stores the local address of the connection to the proxy
// through `outLocalIp` when given. The node id, or 0 after a text (the proxy
// socket is closed then). Bytes the partner sends right after the proxy's
// reply stay for the node's reader.
LYR_API LyrU32 LyrConnectTcpNodeThroughSock5Proxy(const Sock5ProxyInfo* info, LyrU32 ip, uint16_t port,
                                                  uint16_t hbInterval, uint8_t hbCount, LyrU32 timeoutMs,
                                                  LyrU32* outLocalIp, LyrU32 unused);
// Asks the proxy on `sock` (from LyrConnectToSock5Proxy) for a UDP relay for
// datagrams from `ip`:`port`: 1 with the relay's address (network order) and
// port (host order) stored through the pointers given, or 0 after a text.
// The socket stays open either way; the relay lasts until the caller closes
// it with LyrDisConnectFromSock5Proxy.
LYR_API int LyrUdpAssociateThroughSock5Proxy(int sock, LyrU32 ip, uint16_t port, LyrU32* outRelayIp,
                                             uint16_t* outRelayPort, LyrU32 timeoutMs);
// Closes a proxy socket: 1, or 0 for -1 (or any other negative value).
LYR_API int LyrDisConnectFromSock5Proxy(int sock);

// ---------------------------------------------------------------------------
// Event and application descriptions, message dumps
// ---------------------------------------------------------------------------

// Stores a copy of the text for the event (0 to 65534), replacing an earlier
// one. Ignored before LyrInit and after LyrQuit, for a null text and 65535.
LYR_API void LyrAddEventDesc(const char* desc, uint16_t event);
// The event's description, or null (never described, or 65535). The text
// stays valid until LyrQuit, also when a later description replaces it.
LYR_API const char* LyrEventDesc(uint16_t event);
// Prints "Event %4d: %s\n" ((null) for none), or "Event %4d not exist\n" for 65535.
LYR_API void LyrEventDescShow(uint16_t event);
// Stores a copy of the text for application 1 to 512; ignored as LyrAddEventDesc.
LYR_API void LyrAppDescAdd(uint16_t appId, const char* desc);
// Writes the text form of the message (heading lines, then at most 160
// content bytes, 1136 after LyrMsgDumpSet(1), in rows of 16) into `buf`,
// NUL-terminated and cut at `bufLen`. Returns the characters written without
// the NUL; 0 for a length of 0 or less, and, with a text, above 6000.
LYR_API int MsgDump2Buf(char* buf, int bufLen, const CMessage* msg);
// Non-zero selects long dumps; returns the value.
LYR_API LyrU32 LyrMsgDumpSet(LyrU32 on);
// Prints a text file (path below 200 characters) to the screen in pieces of
// at most 79 characters; "Lyr: open file %s failed.\n" when it cannot be read.
LYR_API void LyrCat(const char* path);

// ---------------------------------------------------------------------------
// Debug shell: a telnet server (one client at a time) with a login and
// calls of exported functions by name. Replies go to the screen only.
// ---------------------------------------------------------------------------

// The telnet daemon's task entry (LyrInit starts it; the parameter is the
// port, 0 for the first free one from 2500 up). Ends at LyrQuit. A busy
// port, also one given, falls back to the first free one from 2500 up.
LYR_API void LyrTeleDaemon(uintptr_t port);
// The port the shell listens on, 0 while it listens on none (not yet, or no
// port could be had).
LYR_API uint16_t LyrTelnetPort(void);
// The shell reader's task entry (the daemon starts it). Ends at LyrQuit.
LYR_API void TeleSockEcho(uintptr_t unused);
// Queues `length` bytes as a forced screen record for the telnet client.
LYR_API void TeleCmdEcho(const char* text, LyrU32 length);
// Sends a NUL-terminated text to the connected client, every line feed as
// line feed and carriage return. 1 when sent, 0 without a client or text.
LYR_API int TelePrint(const char* text);
// Queues the prompt of the shell's state ("Username:", "Password:" or the
// command prompt ending in "->").
LYR_API void PromptShow(void);
// The last component of `path` (after the final '/' or '\\'), cut in place
// at its first '.'.
LYR_API char* GetBaseModName(char* path);
// Sets the command prompt (at most 21 characters; "->" follows it): 1, or 0
// for a null or longer text.
LYR_API int LyrSetPrompt(const char* prompt);
// Sets the login pair (each below 20 characters, null for empty); an empty
// password admits nobody. The password is kept only as a salted hash.
LYR_API void LyrTelAuthor(const char* user, const char* password);
// One step of the login with the first `length` characters of `input`. A
// failed password is answered with "Username:" after a pause of 1 s (no
// text), which slows guessing to one attempt a second per connection.
LYR_API void CheckAuthorization(const char* input, LyrU32 length);
// Trims one input line (`length` characters) and routes it by the shell's
// state: the login, or a call.
LYR_API void CmdParse(const char* line, uint8_t length);
// Routes a trimmed line (modified in place; below 255 characters) by the
// shell's state; logged in, calls the function it names with up to ten
// arguments and prints "\nvalue=%d\n".
LYR_API void RunCmd(char* line);
// The value of a plain argument word: its leading decimal number, or the
// word's address when that is 0 and the word does not begin with '0'.
LYR_API intptr_t WordParse(const char* word);
// Adds an already loaded module (file name as loaded) to the modules whose
// functions the shell may call: 1, or 0 when not loaded or 20 are registered.
LYR_API int LyrRegistModule(const char* moduleName);
// Calls a fixed list of platform functions (a test aid); among its effects
// the shell's login pair becomes empty.
LYR_API void LyrCmdFuncEnable(void);
// Starts a local telnet client on the shell's port (in a terminal window
// when a display is available); "Lyr: create process for shell failed.\n"
// when it cannot be started.
LYR_API void LyrShellStart(void);
// Ends the client LyrShellStart started, if it still runs.
LYR_API void LyrShellExit(void);

// Built-in diagnostic commands; each prints to the screen only.
// lyrhelp lists the built-in commands.
LYR_API void lyrhelp(void);
// lyrver prints the version and the build's date and time.
LYR_API void lyrver(void);
// Prints the failure counters and, for every application, its name, queue
// limit, counters and screen thresholds.
LYR_API void LyrAppShow(void);
// Prints the instances of application `appId` and its history ring;
// "this application is not exist!" when there is none.
LYR_API void LyrInstShow(uint16_t appId);
// LyrInstShow of every application that exists.
LYR_API void LyrInstShowAll(void);
// Instance 0: every instance's InstanceDump; 0xFFFF: the busy ones; 0xFFFC:
// the daemon's DaemonInstanceDump; otherwise that instance's InstanceDump.
LYR_API void LyrInstDump(uint16_t appId, uint16_t instNo, LyrU32 param);
// Prints the dispatch task's counters: the node it sends to, its queue
// length and the records queued, sent and waiting at most.
LYR_API void LyrDispatchShow(void);

// ---------------------------------------------------------------------------
// Statistics: snapshots of the platform's counters for monitoring (lyrhost
// --metrics). Reading them takes no lock, so the figures need not agree at
// one instant; counters count from LyrInit (node counters from the node's
// registration) and wrap at their width. Any task may call them.
// ---------------------------------------------------------------------------
#define LYR_STATS_NAME_LEN 32         // application name bytes kept, terminator included
#define LYR_STATS_POOL_CLASSES 17     // size classes 64 B << 0 .. 64 B << 16 (4 MB)
#define LYR_STATS_NO_RTT 0xFFFFFFFFu  // lastRttUs when no ping was answered

// One application.
typedef struct LyrAppStats {
    uint16_t appId;                 // 1 to 512
    char name[LYR_STATS_NAME_LEN];  // cut to fit, always terminated
    LyrU32 delivered;               // records its task has handled
    LyrU32 dropped;                 // posts refused because its queue was full
    LyrU32 waiting;                 // records posted to it and not yet handled
} LyrAppStats;

// One node.
typedef struct LyrNodeStats {
    LyrU32 nodeId;              // 1 to maxNodeNum
    LyrU32 peerIp;              // network byte order
    LyrU32 msgsIn;              // messages received from it
    LyrU32 msgsOut;             // messages handed to the dispatch task for it
    uint64_t bytesIn;           // wire bytes of msgsIn: header, content, alias
    uint64_t bytesOut;          // wire bytes of msgsOut
    LyrU32 heartbeatsSent;      // heartbeat echoes sent to it
    LyrU32 heartbeatsAnswered;  // echo answers received from it
    LyrU32 lastRttUs;           // round trip of the last answered LyrNodeConnTest, microseconds; LYR_STATS_NO_RTT: none
} LyrNodeStats;

// The slot of LyrPlatformStats.disconnects that no reason uses: of the nodes
// counted under NODE_DISC_RECVFAIL, those whose peer closed its end of the
// connection (an orderly end, as when a program quits) rather than failing.
#define LYR_STATS_DISC_PEER_CLOSED 0

// The platform as a whole.
typedef struct LyrPlatformStats {
    LyrU32 disconnects[5];                           // deleted nodes by reason, indexed by NODE_DISC_*; index
                                                     // LYR_STATS_DISC_PEER_CLOSED: see there
    LyrU32 poolBlocksInUse[LYR_STATS_POOL_CLASSES];  // blocks taken from each class's stack (in use, or resting in a
                                                     // task's cache)
    LyrU32 logRecords;                               // records queued for the log task
    LyrU32 logDropped;                               // records dropped because the log queue was nearly full
    LyrU32 dispatchQueueLen;                         // messages waiting for the dispatch task
} LyrPlatformStats;

// Fills up to `max` entries, one per application that exists, in id order;
// returns how many were filled (0 for a null `out`).
LYR_API LyrU32 LyrAppStatsGet(LyrAppStats* out, LyrU32 max);
// Fills up to `max` entries, one per existing node, in id order; returns how
// many were filled (0 for a null `out` or before LyrInit).
LYR_API LyrU32 LyrNodeStatsGet(LyrNodeStats* out, LyrU32 max);
// Fills `out` and returns 1; 0 for a null pointer.
LYR_API int LyrPlatformStatsGet(LyrPlatformStats* out);

// ---------------------------------------------------------------------------
// Self-test agent: applications 120 "LyrTestServer" and 121 "LyrTestClient"
// (ten instances each, aliases "svrInst1".."svrInst10" and "cltInst1"..
// "cltInst10") that a remote controller drives with ordinary messages to
// run message, log and timer tests. Any node that can reach this process
// can make it connect out and send load: start the agent only where that
// is wanted.
//
// Limits on what a controller's configuration may ask; larger values are
// clamped when the configuration is taken, and contents that do not hold
// a configuration are ignored.
// ---------------------------------------------------------------------------
#define LYR_AGENT_MAX_DATA_LEN 32768       // initial data and message lengths, bytes
#define LYR_AGENT_MAX_ALIAS_LEN 20         // destination alias; longer is refused
#define LYR_AGENT_MAX_BURSTS 1000000       // bursts of one message test
#define LYR_AGENT_MAX_TIMERS 1000          // expiries or timers of one timer test
#define LYR_AGENT_MAX_INTERVAL_MS 60000    // timer-test interval
#define LYR_AGENT_MAX_TASK_WAIT_MS 10000   // waits of timer mode 2 in the task, in all
#define LYR_AGENT_MAX_LOG_TEXTS 100000     // texts of one log test
#define LYR_AGENT_CONNECT_TIMEOUT_MS 5000  // the sender's connect to its peer

// Starts the platform when it does not run yet (LyrInit(1, 0, null, 512,
// 1024)), makes sure a node server listens, and creates the two agent
// applications unless their tasks still run. Returns the node server's port:
// the one already listening, else `port` once listening on it; 0 with a
// level-1 text when the listen fails (the applications are still created,
// reachable over nodes this process connects), and 0 when the platform
// cannot be started. After LyrQuit a new call creates them afresh.
LYR_API uint16_t LyrAgentStart(uint16_t port);
// A host's check of the peers the agent's sending instances are told to
// connect to: the peer's IPv4 address (network byte order) and port; 0
// refuses the peer, any other value allows it.
typedef int (*LyrAgentPeerFilter)(LyrU32 peerIp, uint16_t peerPort);
// Sets the check (null, the default, allows every peer); any time. A refused
// configuration logs "LyrAgent: appA instI: connect to ADDR:PORT refused by
// the host; no test." at level 1 and starts no test.
LYR_API void LyrAgentSetPeerFilter(LyrAgentPeerFilter filter);

// ---------------------------------------------------------------------------
// Host program (lyrhost --load LIB.so): a shared object of host applications
// exports one C function of this name and type. lyrhost calls it once, after
// the platform, the node server and (with --agent) the self-test agent have
// started; it creates the object's applications and returns 0, or any other
// value to make lyrhost stop with exit code 1. It must not call LyrQuit.
// ---------------------------------------------------------------------------
// The entry's name, for dlsym.
#define LYR_HOST_APPS_ENTRY "LyrHostAppsStart"
// The entry's type.
typedef int (*LyrHostAppsStartFn)(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef __cplusplus
static_assert(sizeof(DCB) == 28 && sizeof(COMMTIMEOUTS) == 20 && sizeof(COMSTAT) == 12,
              "the serial records keep their sizes");
#endif

#ifdef __cplusplus

class CApp;

// One entry of an application's alias hash table.
struct AliasEntry {
    uint16_t instNo;  // 0xffff = slot free
    LyrU32 home;      // bucket the alias hashed to
    LyrU32 next;      // index into the overflow slots; 0xffff = end of chain
};

// The arrays of an application's alias table, as CAppTemplate holds them.
struct AliasTableRef {
    AliasEntry* buckets;    // one per instance
    AliasEntry* overflow;   // slots for aliases whose bucket is taken
    LyrU32* overflowCount;  // overflow slots in use
    uint16_t n;             // instance count: number of buckets and overflow slots
    uint8_t maxAliasLen;    // longest alias the table takes
};

// Base class of every instance. The application task calls its entry
// functions with records it owns: read them during the call, never free or
// keep them. No virtual destructor: delete a derived instance through its
// own type. Virtual slot order: DaemonInstanceEntry, InstanceEntry,
// InstanceDump, DaemonInstanceDump, InstanceExit.
class LYR_API CInstance {
public:
    enum : uint16_t {
        IDLE_ANY = 0,
        BY_ALIAS = 0xfffb,
        DAEMON = 0xfffc,
        ECHO = 0xfffd,
        BROADCAST_ACK = 0xfffe,
        BROADCAST = 0xffff
    };

    // CInstance() makes an instance in state 0 without alias or timers; the
    // copy constructor and operator= take the fields as they are.
    CInstance();
    CInstance(const CInstance& other);
    CInstance& operator=(const CInstance& other);

    // The daemon's entry, for records addressed to DAEMON. Default: logs
    // that the daemon got a message it does not handle.
    virtual void DaemonInstanceEntry(CMessage* const msg, CApp* app);
    // The instance's entry: every record delivered to this instance.
    virtual void InstanceEntry(CMessage* const msg) = 0;
    // InstanceDump and DaemonInstanceDump print the instance's or the
    // daemon's state for LyrInstDump, with its `param`. Default: nothing.
    virtual void InstanceDump(LyrU32 param);
    virtual void DaemonInstanceDump(LyrU32 param);
    // Called for every instance when its application quits. Default: nothing.
    virtual void InstanceExit();

    // GetAppID and GetInsID: the application and instance numbers;
    // CurState and LastState: the current state and the one before the
    // last NextState.
    uint16_t GetAppID();
    uint16_t GetInsID();
    LyrU32 CurState();
    LyrU32 LastState();

    // 0 stored, 1 refused, 5 held already by an instance of the application.
    int SetAlias(const char* alias, uint8_t len);
    // Gives the instance's alias up, if it holds one.
    void DeleteAlias();
    // 1 and the alias copied, or 0 when `buf` is null or too short or no alias is held.
    int GetAlias(char* buf, uint8_t bufLen, uint8_t* outLen);
    // The length of the alias held, 0 for none.
    uint8_t GetAliasLen();

    // The instance's timer list, timer number -> timer service handle:
    // AddInstTimerInfo adds an entry, DelInstTimerInfo removes one,
    // FindInstTimerInfo gives the handle (null for none) and
    // DelAllInstTimerInfo empties the list.
    void AddInstTimerInfo(LyrU32 timerNo, void* handle);
    void DelInstTimerInfo(LyrU32 timerNo);
    void* FindInstTimerInfo(LyrU32 timerNo);
    void DelAllInstTimerInfo();

protected:
    // Moves to `state` (traced with TRC_STATE, by `stateName` when given).
    void NextState(LyrU32 state, const char* stateName = nullptr);
    // LyrLog with the application's own thresholds.
    void log(uint8_t level, const char* format, ...) LYR_PRINTF(3, 4);

    // Posts from this instance (source id = its own id): 0, or 1 for a
    // content above 32768 bytes, a missing destination or a dropped post.
    // Call from the instance's entry functions (its application's task).
    int post(LyrU32 dstid, uint16_t event, const void* content, uint16_t length, LyrU32 dstnode);
    int post(const char* alias, uint8_t aliasLen, uint16_t appId, uint16_t event, const void* content, uint16_t length,
             LyrU32 dstnode);
    // Waits in the application task for the reply; `timeout` 0 waits without
    // limit. Messages that arrive meanwhile are processed after it returns.
    // 0 with the reply copied, 3 on time-out, 4 when the reply is longer
    // than `ackbufsize` (its length is stored through `acklen` in both
    // cases), 1 when nothing could be sent or no time-out could be armed.
    int send(LyrU32 dstid, uint16_t event, const void* content, uint16_t length, LyrU32 dstnode, void* ackbuf,
             uint16_t ackbufsize, uint16_t* acklen, uint16_t timeout);
    int send(const char* alias, uint8_t aliasLen, uint16_t appId, uint16_t event, const void* content, uint16_t length,
             LyrU32 dstnode, void* ackbuf, uint16_t ackbufsize, uint16_t* acklen, uint16_t timeout);
    // SetSyncAck (and reply, the same call) attaches the reply to the record
    // being handled (a later call replaces it); the application task sends
    // it once the entry function returns.
    // 1 for a null or empty reply, one above 32768 bytes, or outside a
    // delivery.
    int SetSyncAck(const void* reply, uint16_t length);
    int reply(const void* reply, uint16_t length);

    // Timers: SetTimer arms a relative timer of `ms`, SetAbsTimer one at a
    // local date and time, KillTimer and KillAbsTimer end them. The timeout
    // arrives as a MSGT_TIMER record whose event is the low 16 bits of the
    // number and whose 4-byte body is `param`. Setting a number in use
    // replaces that timer. 0 armed or killed, 1 refused.
    int SetTimer(LyrU32 timerNo, LyrS32 ms, LyrU32 param);
    int SetAbsTimer(LyrU32 timerNo, uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
                    uint8_t second, LyrU32 param);
    int KillTimer(LyrU32 timerNo);
    int KillAbsTimer(LyrU32 timerNo);

public:
    // Platform-owned: set by CApp::CreateApp, read-only for hosts.
    uint16_t appId;
    uint16_t insId;
    char aliasBuf[LYR_MAX_ALIAS_LEN];
    uint8_t aliasLen;
    uint8_t maxAliasLen;
    LyrU32 curState;
    LyrU32 lastState;
    LyrSemHandle timerLock;
    void* timerList;  // newest first
};

// One entry of an application's history ring.
struct InstHistory {
    uint16_t instNo;     // the instance called
    LyrU32 state;        // its state before the call
    uint16_t eventRecv;  // the event it received
    uint16_t eventSend;  // the last event the application sent before
};

// Base class of every application. Make concrete applications from
// CAppTemplate. Virtual slot order: destructor (two slots), InstanceAt,
// SetInstAlias, FindInstByAlias, InstanceCount, MaxAliasLength,
// ResetAliasTable, ClearInstAlias.
class LYR_API CApp {
public:
    // CApp() makes an application not yet created; the copy constructor and
    // operator= take the fields as they are.
    CApp();
    CApp(const CApp& other);
    CApp& operator=(const CApp& other);
    virtual ~CApp();

    // What CAppTemplate provides: InstanceAt, the instance of a number (or
    // the daemon, or null); the alias table, SetInstAlias, FindInstByAlias,
    // ResetAliasTable and ClearInstAlias (results as for
    // CInstance::SetAlias); InstanceCount, the instance count; and
    // MaxAliasLength, the longest alias.
    virtual CInstance* InstanceAt(uint16_t instNo) = 0;
    virtual int SetInstAlias(uint16_t instNo, const char* alias, uint8_t len) = 0;
    virtual CInstance* FindInstByAlias(const char* alias, uint8_t len) = 0;
    virtual uint16_t InstanceCount() = 0;
    virtual uint8_t MaxAliasLength() = 0;
    virtual int ResetAliasTable() = 0;
    virtual int ClearInstAlias(uint16_t instNo, const char* alias, uint8_t len) = 0;

    // Starts the application: 0, or 1 with a level-1 text (an id outside
    // 1..512, this object's task still running, a mailbox or the task that
    // cannot be made). Another object already under the id is replaced,
    // with a warning. The priority is raised to at least 80, the stack to
    // at least 204800 bytes; `queueSize` records may wait before posts are
    // dropped. Any task may call it; the object must outlive its task.
    int CreateApp(const char* name, uint16_t appId, uint8_t priority, uint16_t queueSize, LyrU32 stackSize);
    // Releases the application: instance exits and timers, the name, both
    // mailboxes with the records still waiting in them, the table entry.
    // Run by the application's own task on LYR_QUIT.
    void QuitApp();
    // SetPriority and GetPriority: the task's priority (SetPriority 1, or 0
    // with a text when the task refuses it); SetName and NameGet: the name;
    // LogLevelSet and TrcFlagSet: the application's log thresholds and
    // trace flags.
    int SetPriority(uint8_t priority);
    uint8_t GetPriority();
    void SetName(const char* name);
    char* NameGet();
    void LogLevelSet(uint8_t fileLevel, uint8_t scrnLevel);
    void TrcFlagSet(uint16_t fileFlags, uint16_t scrnFlags);

    // Counters, each returning its new value: records posted, handled and
    // waiting; records parked during a synchronous send (Inc: 1 while
    // below maxWaiting; Dec: 1 when one was parked); timeouts handled.
    LyrU32 MsgIncomeNumInc();
    LyrU32 MsgIncomeNumDec();
    LyrU32 MsgProcessedNumInc();
    LyrU32 GetMsgIncomeNum();
    LyrU32 GetMsgWaitingNum();
    LyrU32 BakMsgNumInc();
    LyrU32 BakMsgNumDec();
    LyrU32 GetBakMsgNum();
    LyrU32 TimerProcessedIncrease();

    // The history ring of the last 100 instance calls: InstInfoAdd adds one,
    // InstInfoShow prints them.
    void InstInfoAdd(uint16_t instNo, LyrU32 state, uint16_t eventRecv, uint16_t eventSend);
    void InstInfoShow();

protected:
    // The alias-table algorithm over a template's arrays, behind
    // ResetAliasTable, SetInstAlias, FindInstByAlias and ClearInstAlias:
    // AliasTableReset, AliasTableSet, AliasTableFind and AliasTableClear.
    static int AliasTableReset(const AliasTableRef& t);
    static int AliasTableSet(CApp* app, const AliasTableRef& t, uint16_t instNo, const char* alias, uint8_t len);
    static CInstance* AliasTableFind(CApp* app, const AliasTableRef& t, const char* alias, uint8_t len);
    static int AliasTableClear(const AliasTableRef& t, uint16_t instNo, const char* alias, uint8_t len);

public:
    // Platform-owned fields, read-only for hosts. msgInCome and msgProcessed
    // are snapshots, refreshed by the counter methods (use those for exact
    // values). appLock stays null: the history's lock is internal.
    LyrU32 msgInCome;
    LyrU32 msgProcessed;
    LyrU32 msgWaitingTop;
    LyrU32 timersProcessed;
    LyrU32 maxWaiting;
    LyrU32 msgdropped;
    char* appName;
    LyrMbHandle mailWrite;
    LyrMbHandle mailRead;
    LyrU32 bakMsgNum;
    LyrMbHandle bakWrite;
    LyrMbHandle bakRead;
    LyrU32 taskId;
    uint16_t scrnTraceFlag;
    uint16_t fileTraceFlag;
    uint8_t scrnLogLevel;
    uint8_t fileLogLevel;
    uint16_t appId;
    uint8_t priority;
    uint16_t pendCursor;
    LyrTaskHandle taskHandle;
    LyrSemHandle appLock;
    CMessage* curMsg;
    uint16_t lastSendEvent;
    // The history ring: under the platform's per-application history lock,
    // which the thread-safety analysis cannot see from this public header.
    uint8_t histHead;
    uint8_t histTail;
    InstHistory history[100];
};

// A concrete application: one daemon and N instances of class I, and an
// alias table for aliases of at most A bytes. Nothing is allocated.
template <class I, uint16_t N, uint8_t A>
class CAppTemplate : public CApp {
    static_assert(__is_base_of(CInstance, I), "I must derive from CInstance");
    static_assert(N >= 1 && N < 0xfffb, "instance numbers must stay below the special ones");

public:
    CAppTemplate() : CApp() {}
    ~CAppTemplate() override {}

    // The template's arrays behind CApp's table operations.
    CInstance* InstanceAt(uint16_t instNo) override {
        if (instNo == CInstance::DAEMON) return &daemon;
        if (instNo >= 1 && instNo <= N) return &instances[instNo - 1];
        return nullptr;
    }
    int SetInstAlias(uint16_t instNo, const char* alias, uint8_t len) override {
        return AliasTableSet(this, Table(), instNo, alias, len);
    }
    CInstance* FindInstByAlias(const char* alias, uint8_t len) override {
        return AliasTableFind(this, Table(), alias, len);
    }
    uint16_t InstanceCount() override { return N; }
    uint8_t MaxAliasLength() override { return A; }
    int ResetAliasTable() override { return AliasTableReset(Table()); }
    int ClearInstAlias(uint16_t instNo, const char* alias, uint8_t len) override {
        return AliasTableClear(Table(), instNo, alias, len);
    }

    // The daemon (DAEMON), the instances 1 to N and the alias table.
    I daemon;
    I instances[N];
    AliasEntry buckets[N];
    AliasEntry overflow[N];
    LyrU32 overflowCount;

private:
    AliasTableRef Table() { return AliasTableRef{buckets, overflow, &overflowCount, N, A}; }
};

#endif  // __cplusplus

#endif  // LYR_H
