// The parts of a serial port's work that need no device: names, time-out
// plans and line settings.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "os/serial_port.h"

#include <termios.h>

namespace {

// SerialDeviceName counts ports from 1 and names them from 0, so port 1 becomes ttyS0. In this
// table just the low byte of the port number counts: 257 has low byte 1 and gives ttyS0 again,
// while 0 and 256 both have low byte 0 and get no name.
TEST(SerialDeviceNameTest, NamesThePortsIndexUnderThePattern) {
    struct Case {
        const char* pattern;
        uint32_t port;
        const char* name;  // null: no name
    };
    const Case cases[] = {
        {"/dev/ttyS%d", 1, "/dev/ttyS0"},
        {"/dev/ttyS%d", 2, "/dev/ttyS1"},
        {"/dev/ttyS%d", 255, "/dev/ttyS254"},
        {"/dev/ttyS%d", 257, "/dev/ttyS0"},
        {"/dev/ttyS%d", 0, nullptr},
        {"/dev/ttyS%d", 256, nullptr},
        {"/dev/ttyUSB%u", 3, "/dev/ttyUSB2"},
        {"/tmp/p%%q/com%d.tty", 12, "/tmp/p%q/com11.tty"},
        {"%d", 10, "9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " port " + std::to_string(c.port));
        char out[64];
        bool ok = lyr::SerialDeviceName(c.pattern, c.port, out, sizeof out);
        // This is a fatal check, so a row that should have failed never goes on to compare its
        // null name. What `out` holds after a refusal is left unchecked.
        ASSERT_EQ(ok, c.name != nullptr);
        if (ok) {
            EXPECT_STREQ(out, c.name);
        }
    }
    // Port 100 becomes index 99, and "/dev/tty99" is ten characters, so eleven bytes are the exact
    // fit with the terminator.
    char tiny[11];
    EXPECT_TRUE(lyr::SerialDeviceName("/dev/tty%d", 100, tiny, sizeof tiny));
    EXPECT_STREQ(tiny, "/dev/tty99");
    EXPECT_FALSE(lyr::SerialDeviceName("/dev/tty%d", 101, tiny, 10)) << "no room for the terminator";
}

// A valid pattern holds one plain %d or %u. Widths, other conversions, a second number and a lone
// % at the end are refused, while %% counts as literal text and not as a number.
TEST(SerialDeviceNameTest, RefusesPatternsWithoutExactlyOneNumber) {
    // One good %d is present, so the length of 203 characters is the sole ground for refusing this
    // pattern.
    const std::string tooLong = "/" + std::string(200, 'a') + "%d";
    for (const char* bad : {"", "/dev/ttyS", "/dev/ttyS%d%d", "/dev/%s", "/dev/tty%x", "/dev/tty%5d", "/dev/tty%",
                            "/dev/tty%d%", "%n", tooLong.c_str()}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(lyr::SerialPatternValid(bad));
    }
    EXPECT_FALSE(lyr::SerialPatternValid(nullptr));
    EXPECT_TRUE(lyr::SerialPatternValid("/dev/ttyS%d"));
    EXPECT_TRUE(lyr::SerialPatternValid("100%%/x%u"));
}

TEST(SerialTimingTest, ReadPlansFollowTheTimeoutRecord) {
    struct Case {
        COMMTIMEOUTS t;
        uint32_t count;
        lyr::ReadPlan plan;
    };
    // The fourth row misses the first-byte case because its constant is MAXDWORD itself, so it is
    // plain arithmetic: 0xffffffff * 1 + 0xffffffff. The fifth gives 10 * 7 + 50 = 120. The last
    // product is larger than a signed 64-bit value can hold and is capped at INT64_MAX.
    const Case cases[] = {
        {{0, 0, 0, 0, 0}, 10, {false, false, -1, -1}},                  // wait for every byte
        {{MAXDWORD, 0, 0, 0, 0}, 10, {true, false, -1, -1}},            // what has arrived
        {{MAXDWORD, MAXDWORD, 300, 0, 0}, 10, {false, true, 300, -1}},  // first byte within 300
        {{MAXDWORD, MAXDWORD, MAXDWORD, 0, 0}, 1, {false, false, 0xffffffffll * 2, 0xffffffffll}},
        {{0, 10, 50, 0, 0}, 7, {false, false, 120, -1}},
        {{20, 0, 0, 0, 0}, 7, {false, false, -1, 20}},
        {{20, 0, 500, 0, 0}, 7, {false, false, 500, 20}},
        {{0, MAXDWORD, 0, 0, 0}, 0xffffffffu, {false, false, INT64_MAX, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.t.ReadIntervalTimeout) + "/" + std::to_string(c.t.ReadTotalTimeoutMultiplier) +
                     "/" + std::to_string(c.t.ReadTotalTimeoutConstant));
        lyr::ReadPlan p = lyr::MakeReadPlan(c.t, c.count);
        EXPECT_EQ(p.returnAtOnce, c.plan.returnAtOnce);
        EXPECT_EQ(p.endOnAnyByte, c.plan.endOnAnyByte);
        EXPECT_EQ(p.totalMs, c.plan.totalMs);
        EXPECT_EQ(p.intervalMs, c.plan.intervalMs);
    }
    // With both write fields zero there is no limit, shown as -1. Otherwise the sum applies, here
    // 2 * 100 + 30 = 230. The nines in the last call sit in the read fields and must not change
    // the result.
    EXPECT_EQ(lyr::WriteLimitMs(COMMTIMEOUTS{0, 0, 0, 0, 0}, 100), -1);
    EXPECT_EQ(lyr::WriteLimitMs(COMMTIMEOUTS{0, 0, 0, 2, 30}, 100), 230);
    EXPECT_EQ(lyr::WriteLimitMs(COMMTIMEOUTS{9, 9, 9, 0, 40}, 100), 40);
}

// All other fields stay zero, so flow control and parity checking are off until a test turns them
// on. The XON and XOFF characters differ, since ApplyDcb refuses equal ones when fOutX is set.
DCB Line(uint32_t baud, uint8_t size, uint8_t parity, uint8_t stop) {
    DCB d{};
    d.BaudRate = baud;
    d.ByteSize = size;
    d.Parity = parity;
    d.StopBits = stop;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    return d;
}

// The starting speed of 38400 is used by no DCB in these tests, so a speed that reads back
// correctly must have been written by ApplyDcb.
termios RawLine() {
    termios t{};
    cfmakeraw(&t);
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    return t;
}

// Each DCB goes through ApplyDcb into a termios and back through FillDcb into a zeroed record.
// DCBlength and fBinary are zero in the input too, so their checks show that FillDcb sets them
// itself.
TEST(SerialLineTest, AppliedSettingsReadBackUnchanged) {
    // One and a half stop bits go with five data bits, and two stop bits with seven or eight. The
    // refused-settings test holds the opposite pairings.
    const DCB lines[] = {
        Line(9600, 8, NOPARITY, ONESTOPBIT),   Line(115200, 7, EVENPARITY, TWOSTOPBITS),
        Line(300, 5, ODDPARITY, ONE5STOPBITS), Line(4000000, 6, MARKPARITY, ONESTOPBIT),
        Line(50, 8, SPACEPARITY, TWOSTOPBITS), Line(921600, 5, NOPARITY, ONESTOPBIT),
    };
    for (const DCB& want : lines) {
        SCOPED_TRACE(std::to_string(want.BaudRate) + " " + std::to_string(want.ByteSize) + std::to_string(want.Parity) +
                     std::to_string(want.StopBits));
        termios t = RawLine();
        ASSERT_TRUE(lyr::ApplyDcb(want, &t));
        DCB got{};
        lyr::FillDcb(t, &got);
        EXPECT_EQ(got.BaudRate, want.BaudRate);
        EXPECT_EQ(got.ByteSize, want.ByteSize);
        EXPECT_EQ(got.Parity, want.Parity);
        EXPECT_EQ(got.StopBits, want.StopBits);
        EXPECT_EQ(got.DCBlength, sizeof(DCB));
        EXPECT_EQ(got.fBinary, 1u);
    }
}

TEST(SerialLineTest, FlowControlMapsOntoTheTerminalFlags) {
    termios t = RawLine();
    DCB d = Line(19200, 8, NOPARITY, ONESTOPBIT);
    // fOutxCtsFlow stays 0 here, yet it reads back as 1 below: CRTSCTS is one flag for both
    // directions, so asking for the RTS handshake also turns on CTS flow control.
    d.fRtsControl = RTS_CONTROL_HANDSHAKE;
    d.fOutX = 1;
    d.fInX = 1;
    d.fParity = 1;
    d.XonChar = 'q';
    d.XoffChar = 's';
    ASSERT_TRUE(lyr::ApplyDcb(d, &t));
    EXPECT_TRUE(t.c_cflag & CRTSCTS);
    EXPECT_TRUE(t.c_iflag & IXON);
    EXPECT_TRUE(t.c_iflag & IXOFF);
    EXPECT_TRUE(t.c_iflag & INPCK);
    EXPECT_EQ(t.c_cc[VSTART], 'q');
    EXPECT_EQ(t.c_cc[VSTOP], 's');
    DCB back{};
    lyr::FillDcb(t, &back);
    EXPECT_EQ(back.fOutxCtsFlow, 1u);
    EXPECT_EQ(back.fRtsControl, unsigned{RTS_CONTROL_HANDSHAKE});
    EXPECT_EQ(back.fOutX, 1u);
    EXPECT_EQ(back.fInX, 1u);
    EXPECT_EQ(back.XonChar, 'q');

    // The same termios is used again with its flags still set, so this half passes only if
    // ApplyDcb clears what the new DCB leaves off.
    DCB off = Line(19200, 8, NOPARITY, ONESTOPBIT);
    ASSERT_TRUE(lyr::ApplyDcb(off, &t));
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | INPCK));
}

// ApplyDcb must be all or nothing: a refusal may not leave some fields already changed, or a
// caller could go on with a half-configured line.
TEST(SerialLineTest, RefusedSettingsLeaveTheLineAlone) {
    DCB sameXonXoff = Line(9600, 8, NOPARITY, ONESTOPBIT);
    sameXonXoff.fOutX = 1;
    // All else in this DCB is valid, so the equal characters together with fOutX are what gets it
    // refused.
    sameXonXoff.XoffChar = sameXonXoff.XonChar;
    const DCB bad[] = {
        Line(14400, 8, NOPARITY, ONESTOPBIT),  // no such line speed here
        Line(0, 8, NOPARITY, ONESTOPBIT),     Line(9600, 4, NOPARITY, ONESTOPBIT),
        Line(9600, 9, NOPARITY, ONESTOPBIT),  Line(9600, 8, 5, ONESTOPBIT),
        Line(9600, 8, NOPARITY, 3),           Line(9600, 8, NOPARITY, ONE5STOPBITS),
        Line(9600, 5, NOPARITY, TWOSTOPBITS), sameXonXoff,
    };
    for (const DCB& d : bad) {
        SCOPED_TRACE(std::to_string(d.BaudRate) + " " + std::to_string(d.ByteSize) + std::to_string(d.Parity) +
                     std::to_string(d.StopBits));
        termios t = RawLine();
        termios before = t;
        EXPECT_FALSE(lyr::ApplyDcb(d, &t));
        // Comparing the whole structure also catches a change in a flag or control character that
        // no other check here looks at.
        EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0);
    }
}

}  // namespace
