// Serial ports against real pseudo-terminals: socat links two of them, so
// what one port writes the other reads. The device pattern points COM1 and
// COM2 at socat's links.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <errno.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "lyr.h"
#include "testing/test_support.h"

// POSIX leaves this declaration to the program; socat is started with the test's own environment.
extern char** environ;

namespace {

using lyr::test::NowMs;
using lyr::test::WaitUntil;

// A socat process joining two pseudo-terminals, linked as <dir>/tty0 and
// <dir>/tty1; stopped by the destructor or Stop.
class SocatPair {
public:
    // With raw and echo=0 the terminals neither alter bytes nor send them back to the writer. A
    // failed start leaves pid_ at -1, which Ready and Stop check.
    explicit SocatPair(const std::string& dir) : a_(dir + "/tty0"), b_(dir + "/tty1") {
        std::string left = "pty,raw,echo=0,link=" + a_;
        std::string right = "pty,raw,echo=0,link=" + b_;
        char* argv[] = {const_cast<char*>("socat"), const_cast<char*>(left.c_str()), const_cast<char*>(right.c_str()),
                        nullptr};
        if (posix_spawnp(&pid_, "socat", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~SocatPair() { Stop(); }
    // stat follows the links, so this turns true only when both lead to an existing terminal. It
    // gives up after 10 seconds, or at once when socat did not start.
    bool Ready() {
        struct stat st;
        return pid_ > 0 && WaitUntil([&] { return stat(a_.c_str(), &st) == 0 && stat(b_.c_str(), &st) == 0; }, 10000);
    }
    // Waits for the process to end, so its side of both terminals is closed on return. A second
    // call, such as the destructor's after a test stopped it, does nothing.
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    std::string a_, b_;
    pid_t pid_ = -1;
};

// Gives each test two linked, open ports with empty input queues and no time-outs.
class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        // The number in a name is the port minus 1, so port 1 opens tty0 and port 2 opens tty1.
        ASSERT_EQ(LyrSerialSetDevicePattern((dir_.path() + "/tty%d").c_str()), 1);
        ASSERT_TRUE(socat_.Ready()) << "socat did not make its pseudo-terminals";
        com1_ = LyrSerialOpen(1);
        com2_ = LyrSerialOpen(2);
        ASSERT_NE(com1_, LYR_SERIAL_INVALID);
        ASSERT_NE(com2_, LYR_SERIAL_INVALID);
        ASSERT_NE(com1_, nullptr);
        // socat makes its links before it forwards: a byte each way shows
        // that the line is up before a test relies on its timing.
        ASSERT_TRUE(LineCarries(com1_, com2_));
        // Both directions are tried, since one may be forwarding before the other.
        ASSERT_TRUE(LineCarries(com2_, com1_));
    }
    // Tests that close a port early set its handle to null, which closing ignores. The pattern
    // belongs to the whole process, so it is put back for whatever runs next.
    void TearDown() override {
        LyrSerialClose(com1_);
        LyrSerialClose(com2_);
        LyrSerialSetDevicePattern(nullptr);
    }
    // The two zeros are the write limits, so this also removes any write time-out set before.
    void SetReadTimeouts(LyrSerialHandle h, LyrU32 interval, LyrU32 mult, LyrU32 constant) {
        COMMTIMEOUTS t{interval, mult, constant, 0, 0};
        ASSERT_EQ(LyrSetCommTimeouts(h, &t), 1);
    }
    // Bytes waiting to be read on `h`.
    LyrU32 InQueue(LyrSerialHandle h) {
        // A failed call counts as 0 bytes, so WaitInQueue on a bad handle runs into its time-out
        // instead of passing.
        LyrU32 errors = 0;
        COMSTAT st{};
        return LyrClearCommError(h, &errors, &st) == 1 ? st.cbInQue : 0;
    }
    bool WaitInQueue(LyrSerialHandle h, LyrU32 n) {
        return WaitUntil([&] { return InQueue(h) >= n; }, 10000);
    }
    // Sends one byte, waits for it, then purges it, so the probe does not show up in the test's
    // own data.
    bool LineCarries(LyrSerialHandle from, LyrSerialHandle to) {
        LyrU32 written = 0;
        if (LyrSerialWrite(from, "~", 1, &written) != 1 || written != 1 || !WaitInQueue(to, 1)) return false;
        return LyrPurgeComm(to, PURGE_RXCLEAR) == 1 && InQueue(to) == 0;
    }
    void Send(LyrSerialHandle h, const std::string& s) {
        LyrU32 written = 0;
        ASSERT_EQ(LyrSerialWrite(h, s.data(), static_cast<LyrU32>(s.size()), &written), 1);
        ASSERT_EQ(written, s.size());
    }

    lyr::test::ScopedTempDir dir_;
    // Declared after dir_, whose path it needs. Members are destroyed in reverse order, so socat
    // stops before the directory object goes.
    SocatPair socat_{dir_.path()};
    LyrSerialHandle com1_ = nullptr;
    LyrSerialHandle com2_ = nullptr;
};

TEST_F(SerialPortTest, BytesWrittenOnOnePortArriveUnchangedOnTheOther) {
    std::string data;
    // Covers the bytes a terminal in its usual mode would act on, such as 0x03, 0x11 and 0x13, as
    // well as NUL.
    for (int i = 0; i < 256; ++i) data.push_back(static_cast<char>(i));  // raw: no byte is special
    Send(com1_, data);
    char buf[256];
    LyrU32 got = 0;
    ASSERT_EQ(LyrSerialRead(com2_, buf, sizeof buf, &got), 1) << "no time-outs: waits for all";
    ASSERT_EQ(got, 256u);
    // Built with an explicit length, because the data starts with a NUL byte.
    EXPECT_EQ(std::string(buf, got), data);

    Send(com2_, "back");
    ASSERT_EQ(LyrSerialRead(com1_, buf, 4, &got), 1);
    EXPECT_EQ(std::string(buf, got), "back");
}

TEST_F(SerialPortTest, PortNumbersAreTakenModulo256AndOpenedNotShared) {
    EXPECT_EQ(LyrSerialOpen(1), LYR_SERIAL_INVALID) << "COM1 is open already";
    // 257 % 256 is 1, so this reaches the same device and the claim on it refuses.
    EXPECT_EQ(LyrSerialOpen(257), LYR_SERIAL_INVALID) << "257 is COM1 too";
    LyrSerialClose(com1_);
    com1_ = LyrSerialOpen(257);
    ASSERT_NE(com1_, LYR_SERIAL_INVALID);
    Send(com2_, "x");
    char c = 0;
    LyrU32 got = 0;
    ASSERT_EQ(LyrSerialRead(com1_, &c, 1, &got), 1);
    EXPECT_EQ(c, 'x');

    // 0 and 256 both reduce to 0, which has no device name.
    EXPECT_EQ(LyrSerialOpen(0), LYR_SERIAL_INVALID);
    EXPECT_EQ(LyrSerialOpen(256), LYR_SERIAL_INVALID);
    EXPECT_EQ(LyrSerialOpen(3), LYR_SERIAL_INVALID) << "no device behind COM3";
}

// The file opens without trouble; it is refused because it is not a character device.
TEST_F(SerialPortTest, AFileThatIsNoTerminalIsNoPort) {
    std::string file = dir_.path() + "/plain0";
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(LyrSerialSetDevicePattern((dir_.path() + "/plain%d").c_str()), 1);
    EXPECT_EQ(LyrSerialOpen(1), LYR_SERIAL_INVALID);
    // Only one %d or %u is accepted as the conversion.
    EXPECT_EQ(LyrSerialSetDevicePattern("/dev/%s"), 0) << "an unusable pattern is refused";
    EXPECT_EQ(LyrSerialOpen(1), LYR_SERIAL_INVALID) << "and the previous one stays";
}

TEST_F(SerialPortTest, NoPortNullArgumentsAndClosedHandlesAreRefused) {
    // Keeps the value of a handle whose port is closed, to be tried below next to null and
    // LYR_SERIAL_INVALID.
    LyrSerialHandle stale = com2_;
    LyrSerialClose(com2_);
    com2_ = nullptr;

    char buf[8] = {};
    // A marker value: refused calls must return before they store a count.
    LyrU32 n = 77;
    COMMTIMEOUTS t{};
    DCB dcb{};
    COMSTAT st{};
    for (LyrSerialHandle h : {static_cast<LyrSerialHandle>(nullptr), LYR_SERIAL_INVALID, stale}) {
        SCOPED_TRACE(reinterpret_cast<intptr_t>(h));
        EXPECT_EQ(LyrSerialRead(h, buf, sizeof buf, &n), 0);
        EXPECT_EQ(LyrSerialWrite(h, buf, sizeof buf, &n), 0);
        EXPECT_EQ(LyrGetCommTimeouts(h, &t), 0);
        EXPECT_EQ(LyrSetCommTimeouts(h, &t), 0);
        EXPECT_EQ(LyrGetCommState(h, &dcb), 0);
        EXPECT_EQ(LyrSetCommState(h, &dcb), 0);
        EXPECT_EQ(LyrEscapeCommFunction(h, SETXON), 0);
        EXPECT_EQ(LyrPurgeComm(h, PURGE_RXCLEAR), 0);
        EXPECT_EQ(LyrClearCommError(h, &n, &st), 0);
        // Closing a refused handle must do nothing, even a second time.
        LyrSerialClose(h);
    }
    EXPECT_EQ(n, 77u) << "nothing is stored for no port";

    EXPECT_EQ(LyrSerialWrite(com1_, nullptr, 4, &n), 0) << "the write buffer is checked";
    EXPECT_EQ(LyrGetCommTimeouts(com1_, nullptr), 0);
    EXPECT_EQ(LyrSetCommTimeouts(com1_, nullptr), 0);
    EXPECT_EQ(LyrGetCommState(com1_, nullptr), 0);
    EXPECT_EQ(LyrSetCommState(com1_, nullptr), 0);
    EXPECT_EQ(LyrClearCommError(com1_, nullptr, &st), 0);
    EXPECT_EQ(LyrClearCommError(com1_, &n, nullptr), 0);
    // Unlike a read, a write of 0 bytes succeeds, and it stores its count.
    EXPECT_EQ(LyrSerialWrite(com1_, buf, 0, &n), 1);
    EXPECT_EQ(n, 0u);
}

// A null buffer and a zero count both fail before the line is touched, so the input queue must
// stay whole.
TEST_F(SerialPortTest, ReadWithoutBufferOrCountReadsNothing) {
    Send(com2_, "abc");
    ASSERT_TRUE(WaitInQueue(com1_, 3));
    char buf[3];
    LyrU32 n = 0;
    EXPECT_EQ(LyrSerialRead(com1_, nullptr, 3, &n), 0);
    EXPECT_EQ(LyrSerialRead(com1_, buf, 0, &n), 0);
    EXPECT_EQ(InQueue(com1_), 3u) << "the bytes are still waiting";
    ASSERT_EQ(LyrSerialRead(com1_, buf, 3, nullptr), 1) << "the count pointer is optional";
    EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST_F(SerialPortTest, ReturnAtOnceTakesOnlyWhatHasArrived) {
    // MAXDWORD with two zeros is the setting for a read that never waits.
    SetReadTimeouts(com1_, MAXDWORD, 0, 0);
    char buf[16];
    // Starts at 99 to show that the empty read stores a 0 and does not leave the count alone.
    LyrU32 got = 99;
    int64_t t0 = NowMs();
    EXPECT_EQ(LyrSerialRead(com1_, buf, sizeof buf, &got), 1);
    EXPECT_EQ(got, 0u);
    EXPECT_LT(NowMs() - t0, 2000);
    Send(com2_, "hello");
    // The read will not wait for the bytes, so all five must be in the queue first.
    ASSERT_TRUE(WaitInQueue(com1_, 5));
    EXPECT_EQ(LyrSerialRead(com1_, buf, sizeof buf, &got), 1);
    EXPECT_EQ(std::string(buf, got), "hello");
}

TEST_F(SerialPortTest, TotalTimeoutEndsAShortReadSuccessfully) {
    // 10 ms for each of the 10 bytes asked for plus 200 ms; the count requested matters, not the
    // count received.
    SetReadTimeouts(com1_, 0, 10, 200);  // 10 bytes: 300 ms in all
    Send(com2_, "abc");
    ASSERT_TRUE(WaitInQueue(com1_, 3));
    char buf[10];
    LyrU32 got = 0;
    int64_t t0 = NowMs();
    EXPECT_EQ(LyrSerialRead(com1_, buf, sizeof buf, &got), 1);
    int64_t took = NowMs() - t0;
    EXPECT_EQ(std::string(buf, got), "abc");
    // One millisecond less than the limit, because the port counts in whole milliseconds and may
    // end a fraction early.
    EXPECT_GE(took, 299);
    EXPECT_LT(took, 5000);
}

// With only an interval set, silence before the first byte must not end the read. An interval
// counted from the start of the call would give up after 150 ms with nothing.
TEST_F(SerialPortTest, IntervalTimeoutStartsWithTheFirstByte) {
    SetReadTimeouts(com1_, 150, 0, 0);
    // Taken before the sender starts, so that its 300 ms count from here.
    int64_t t0 = NowMs();
    std::thread sender([&] {
        // The read waits without limit for the first byte, then 150 ms for
        // each next one.
        WaitUntil([] { return false; }, 300);
        LyrU32 w;
        LyrSerialWrite(com2_, "ab", 2, &w);
    });
    char buf[10];
    LyrU32 got = 0;
    EXPECT_EQ(LyrSerialRead(com1_, buf, sizeof buf, &got), 1);
    int64_t took = NowMs() - t0;
    sender.join();
    EXPECT_EQ(std::string(buf, got), "ab");
    // 300 ms before the bytes are sent and 150 ms of silence after them, each with a millisecond
    // of slack.
    EXPECT_GE(took, 299 + 149);
    EXPECT_LT(took, 8000);
}

TEST_F(SerialPortTest, FirstByteWaitReturnsWithTheFirstArrivalOrAfterItsLimit) {
    // MAXDWORD as interval and multiplier with a constant in between: wait up to 250 ms for a
    // first byte, then return with whatever is there.
    SetReadTimeouts(com1_, MAXDWORD, MAXDWORD, 250);
    char buf[10];
    LyrU32 got = 9;
    int64_t t0 = NowMs();
    EXPECT_EQ(LyrSerialRead(com1_, buf, sizeof buf, &got), 1);
    int64_t took = NowMs() - t0;
    EXPECT_EQ(got, 0u);
    EXPECT_GE(took, 249);
    EXPECT_LT(took, 5000);

    std::thread sender([&] {
        WaitUntil([] { return false; }, 50);
        LyrU32 w;
        LyrSerialWrite(com2_, "z", 1, &w);
    });
    t0 = NowMs();
    // The limit is far above the 15 seconds checked below, so only the arriving byte can end the
    // read in time. It does not matter whether the byte comes before or after the read starts.
    COMMTIMEOUTS longer{MAXDWORD, MAXDWORD, 20000, 0, 0};
    ASSERT_EQ(LyrSetCommTimeouts(com1_, &longer), 1);
    EXPECT_EQ(LyrSerialRead(com1_, buf, sizeof buf, &got), 1);
    sender.join();
    EXPECT_EQ(std::string(buf, got), "z");
    EXPECT_LT(NowMs() - t0, 15000) << "returned with the byte, not at the limit";
}

TEST_F(SerialPortTest, TimeoutsReadBackAsSet) {
    // Filled with ones, so the zeros checked below must come from the call.
    COMMTIMEOUTS fresh{1, 1, 1, 1, 1};
    ASSERT_EQ(LyrGetCommTimeouts(com1_, &fresh), 1);
    EXPECT_EQ(fresh.ReadIntervalTimeout + fresh.ReadTotalTimeoutMultiplier + fresh.ReadTotalTimeoutConstant +
                  fresh.WriteTotalTimeoutMultiplier + fresh.WriteTotalTimeoutConstant,
              0u)
        << "a new port has no limits";
    // Five different values, so that two swapped fields would be noticed.
    COMMTIMEOUTS t{5, 6, 7, 8, 9};
    ASSERT_EQ(LyrSetCommTimeouts(com1_, &t), 1);
    COMMTIMEOUTS back{};
    ASSERT_EQ(LyrGetCommTimeouts(com1_, &back), 1);
    EXPECT_EQ(std::memcmp(&t, &back, sizeof t), 0);
}

// No time-out is set and nothing is sent, so the close is the only thing that can end this read.
TEST_F(SerialPortTest, CloseFromAnotherTaskEndsABlockedRead) {
    std::atomic<int> result{-1};
    std::atomic<bool> inside{false};
    std::thread reader([&] {
        char buf[4];
        LyrU32 got = 0;
        // Set just before the call, so it shows that the thread is running but not yet that the
        // read is waiting; hence the short pause below.
        inside = true;
        result = LyrSerialRead(com1_, buf, sizeof buf, &got);
    });
    ASSERT_TRUE(WaitUntil([&] { return inside.load(); }, 5000));
    WaitUntil([&] { return result.load() != -1; }, 100);  // give the read time to block
    EXPECT_EQ(result.load(), -1) << "the read waits for its bytes";
    LyrSerialClose(com1_);
    ASSERT_TRUE(WaitUntil([&] { return result.load() != -1; }, 10000));
    reader.join();
    // A close is a failure, unlike a time-out, which returns 1.
    EXPECT_EQ(result.load(), 0);
    com1_ = nullptr;
    EXPECT_EQ(LyrSerialRead(com1_, nullptr, 0, nullptr), 0);
}

// Asks for 16 bytes where 4 were sent, with no time-outs, so the read cannot end by its count and
// must notice the hang-up.
TEST_F(SerialPortTest, ALineThatHangsUpFailsTheRead) {
    Send(com2_, "last");
    ASSERT_TRUE(WaitInQueue(com1_, 4));
    socat_.Stop();
    char buf[16];
    LyrU32 got = 0;
    EXPECT_EQ(LyrSerialRead(com1_, buf, sizeof buf, &got), 0);
    // Only an upper bound: the test does not rely on the waiting bytes outliving the hang-up.
    EXPECT_LE(got, 4u);
}

TEST_F(SerialPortTest, LineSettingsApplyAndReadBack) {
    DCB d{};
    ASSERT_EQ(LyrGetCommState(com1_, &d), 1);
    EXPECT_EQ(d.DCBlength, sizeof(DCB));
    EXPECT_EQ(d.ByteSize, 8) << "opened raw";
    EXPECT_EQ(d.Parity, NOPARITY);
    // Settings that a pseudo-terminal stores although it has no real wire, so they can be read
    // back.
    d.BaudRate = 9600;
    d.StopBits = TWOSTOPBITS;
    d.fOutX = 1;
    d.EofChar = 0x1a;  // kept, though the line has no use for it
    ASSERT_EQ(LyrSetCommState(com1_, &d), 1);
    DCB back{};
    ASSERT_EQ(LyrGetCommState(com1_, &back), 1);
    EXPECT_EQ(back.BaudRate, 9600u);
    EXPECT_EQ(back.ByteSize, 8);
    EXPECT_EQ(back.StopBits, TWOSTOPBITS);
    EXPECT_EQ(back.fOutX, 1u);
    EXPECT_EQ(back.EofChar, 0x1a);

    DCB bad = back;
    // Not in the table of rates, so it is refused before anything reaches the line.
    bad.BaudRate = 12345;
    EXPECT_EQ(LyrSetCommState(com1_, &bad), 0);
    // A pseudo-terminal keeps 8 bits without parity whatever it is told:
    // the call fails instead of reporting settings the line does not have.
    DCB sevenEven = back;
    // The terminal would take this rate while dropping the 7 bits and the parity. Reading 9600
    // afterwards shows that the part it took was undone as well.
    sevenEven.BaudRate = 115200;
    sevenEven.ByteSize = 7;
    sevenEven.Parity = EVENPARITY;
    EXPECT_EQ(LyrSetCommState(com1_, &sevenEven), 0);
    ASSERT_EQ(LyrGetCommState(com1_, &back), 1);
    EXPECT_EQ(back.BaudRate, 9600u) << "a refused setting changes nothing";
    EXPECT_EQ(back.ByteSize, 8);
}

TEST_F(SerialPortTest, EscapeCodesReachTheLine) {
    EXPECT_EQ(LyrEscapeCommFunction(com1_, SETXOFF), 1);
    // Must follow SETXOFF, which stopped COM1's output; the Send below depends on it.
    EXPECT_EQ(LyrEscapeCommFunction(com1_, SETXON), 1);
    EXPECT_EQ(LyrEscapeCommFunction(com1_, SETRTS), 0) << "a pseudo-terminal has no modem lines";
    EXPECT_EQ(LyrEscapeCommFunction(com1_, CLRDTR), 0);
    // This and the two codes after it reach the default case and fail without touching the line.
    EXPECT_EQ(LyrEscapeCommFunction(com1_, RESETDEV), 0);
    EXPECT_EQ(LyrEscapeCommFunction(com1_, 0), 0);
    EXPECT_EQ(LyrEscapeCommFunction(com1_, 10), 0);
    Send(com1_, "ok");
    SetReadTimeouts(com2_, 0, 0, 10000);  // a line left stopped fails, not hangs
    char buf[2];
    LyrU32 got = 0;
    ASSERT_EQ(LyrSerialRead(com2_, buf, 2, &got), 1);
    EXPECT_EQ(got, 2u) << "sending resumed after SETXON";
}

TEST_F(SerialPortTest, PurgeDropsWaitingInputAndQueueCountsTellIt) {
    Send(com2_, "0123456789");
    ASSERT_TRUE(WaitInQueue(com1_, 10));
    LyrU32 errors = 99;
    COMSTAT st{};
    ASSERT_EQ(LyrClearCommError(com1_, &errors, &st), 1);
    EXPECT_EQ(st.cbInQue, 10u);
    EXPECT_EQ(errors, 0u);

    // A bit outside the four PURGE flags makes the whole call fail.
    EXPECT_EQ(LyrPurgeComm(com1_, 0x10), 0) << "unknown flag";
    EXPECT_EQ(LyrPurgeComm(com1_, PURGE_RXABORT | PURGE_TXABORT), 1);
    EXPECT_EQ(InQueue(com1_), 10u) << "the abort flags drop nothing";
    EXPECT_EQ(LyrPurgeComm(com1_, PURGE_RXCLEAR | PURGE_TXCLEAR), 1);
    EXPECT_EQ(InQueue(com1_), 0u);
    // A read that never waits confirms the purge: it finds nothing and returns at once.
    SetReadTimeouts(com1_, MAXDWORD, 0, 0);
    char buf[10];
    LyrU32 got = 5;
    EXPECT_EQ(LyrSerialRead(com1_, buf, sizeof buf, &got), 1);
    EXPECT_EQ(got, 0u);
}

// Opens the device from another, unprivileged process: 0 when that
// worked, otherwise the error number (-1 when the try itself failed). A
// privileged process may share any line, so the child gives up root first
// (the device is opened up to everyone for it).
int OpenFromAnotherProcess(const std::string& link) {
    // Resolved before the fork, so the child, once it has given up root, does not need access to
    // the test's directory to follow the link.
    char device[PATH_MAX];
    if (!realpath(link.c_str(), device)) return -1;  // the link's folder is the test's own
    if (geteuid() == 0 && chmod(device, 0666) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. 255 is kept as the mark of a failed try.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(255);
        int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
        // The exit status carries the error number to the parent. _exit skips the exit handlers
        // and buffered output copied from the test process.
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

TEST_F(SerialPortTest, AnOpenPortIsNotSharedWithOtherProcesses) {
    std::string link = dir_.path() + "/tty0";
    // Open put the terminal in exclusive mode, which makes the system refuse other unprivileged
    // opens with EBUSY.
    EXPECT_EQ(OpenFromAnotherProcess(link), EBUSY);
    LyrSerialClose(com1_);
    // Cleared so that TearDown does not close the old handle again.
    com1_ = nullptr;
    EXPECT_EQ(OpenFromAnotherProcess(link), 0) << "closing gives the line free again";
}

TEST_F(SerialPortTest, WriteTimeoutEndsAWriteThatCannotGoOut) {
    // Nobody reads COM2, so the line backs up after the buffers of both
    // terminals and socat are full.
    COMMTIMEOUTS t{0, 0, 0, 0, 300};
    ASSERT_EQ(LyrSetCommTimeouts(com1_, &t), 1);
    // 8 MiB (8 << 20 is 8,388,608 bytes), meant to be more than the buffers on the way can hold.
    std::string big(8 << 20, 'w');
    LyrU32 written = 0;
    int64_t t0 = NowMs();
    // Running out of time is a success with a short count, so the count must lie between nothing
    // and all.
    EXPECT_EQ(LyrSerialWrite(com1_, big.data(), static_cast<LyrU32>(big.size()), &written), 1);
    int64_t took = NowMs() - t0;
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());
    EXPECT_GE(took, 299);
    EXPECT_LT(took, 10000);
}

// The counterpart of the blocked read: the writer sleeps until the line has room, and the close
// must wake it too.
TEST_F(SerialPortTest, CloseFromAnotherTaskEndsABlockedWrite) {
    std::string big(8 << 20, 'w');
    std::atomic<int> result{-1};
    std::thread writer([&] {
        LyrU32 written = 0;
        result = LyrSerialWrite(com1_, big.data(), static_cast<LyrU32>(big.size()), &written);
    });
    // Gives the write 200 ms to fill the buffers and block; it ends early only if the write
    // returns, which the next check reports.
    WaitUntil([&] { return result.load() != -1; }, 200);
    EXPECT_EQ(result.load(), -1) << "no write limit: the write waits for room";
    LyrSerialClose(com1_);
    ASSERT_TRUE(WaitUntil([&] { return result.load() != -1; }, 10000));
    writer.join();
    // The write fails although part of the data went out.
    EXPECT_EQ(result.load(), 0);
    com1_ = nullptr;
}

}  // namespace
