// Line settings: the DCB fields that termios can express.
#include "os/serial_port.h"

#include <termios.h>

namespace lyr {

namespace {

struct Rate {
    uint32_t baud;
    speed_t speed;
};

// Conversions in both directions search this one table, so a rate missing here can neither be set
// nor read back.
constexpr Rate kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Looks for an exact match and never rounds: 9600 gives B9600, while 12345 gives false and leaves
// `out` alone.
bool SpeedOf(uint32_t baud, speed_t* out) {
    for (const Rate& r : kRates) {
        if (r.baud == baud) {
            *out = r.speed;
            return true;
        }
    }
    return false;
}

// The reverse search; a speed outside the table, such as B0, reads as 0.
uint32_t BaudOf(speed_t speed) {
    for (const Rate& r : kRates)
        if (r.speed == speed) return r.baud;
    return 0;
}

// Indexed by data bits minus 5, so the order matters: 7 bits is entry 2, CS7.
constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};

}  // namespace

bool ApplyDcb(const DCB& dcb, termios* tio) {
    speed_t speed;
    if (!SpeedOf(dcb.BaudRate, &speed)) return false;
    if (dcb.ByteSize < 5 || dcb.ByteSize > 8) return false;
    if (dcb.Parity > SPACEPARITY) return false;
    if (dcb.StopBits > TWOSTOPBITS) return false;
    // CSTOPB is a single flag that means 1.5 stop bits with 5 data bits and 2 with more, so the
    // other two pairings cannot be expressed.
    if (dcb.StopBits == ONE5STOPBITS && dcb.ByteSize != 5) return false;
    if (dcb.StopBits == TWOSTOPBITS && dcb.ByteSize == 5) return false;
    // The two characters are compared only when software flow control is on in some direction.
    if ((dcb.fOutX || dcb.fInX) && dcb.XonChar == dcb.XoffChar) return false;

    // Edits go to a copy, so a failing cfsetispeed or cfsetospeed still leaves `tio` as it was.
    termios t = *tio;
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return false;
    t.c_cflag = (t.c_cflag & ~CSIZE) | kSizes[dcb.ByteSize - 5];
    // All three parity flags are cleared first, because the cases below only add flags and
    // NOPARITY adds none.
    t.c_cflag &= ~(PARENB | PARODD | CMSPAR);
    switch (dcb.Parity) {
    case ODDPARITY:
        t.c_cflag |= PARENB | PARODD;
        break;
    case EVENPARITY:
        t.c_cflag |= PARENB;
        break;
    case MARKPARITY:
        // CMSPAR fixes the parity bit instead of computing it: with PARODD it is 1 (mark), without
        // it 0 (space).
        t.c_cflag |= PARENB | CMSPAR | PARODD;
        break;
    case SPACEPARITY:
        t.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    if (dcb.StopBits == ONESTOPBIT)
        t.c_cflag &= ~CSTOPB;
    else
        t.c_cflag |= CSTOPB;  // 1.5 stop bits on a 5-bit line
    // CRTSCTS covers both directions, so asking for either CTS or RTS handshaking turns on both.
    if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE)
        t.c_cflag |= CRTSCTS;
    else
        t.c_cflag &= ~CRTSCTS;
    t.c_iflag &= ~(IXON | IXOFF | INPCK);
    if (dcb.fOutX) t.c_iflag |= IXON;
    if (dcb.fInX) t.c_iflag |= IXOFF;
    if (dcb.fParity) t.c_iflag |= INPCK;
    t.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
    t.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
    *tio = t;
    return true;
}

void FillDcb(const termios& tio, DCB* dcb) {
    dcb->DCBlength = sizeof(DCB);
    dcb->fBinary = 1;
    dcb->BaudRate = BaudOf(cfgetospeed(&tio));
    uint8_t size = 8;
    for (uint8_t i = 0; i < 4; ++i)
        if ((tio.c_cflag & CSIZE) == kSizes[i]) size = static_cast<uint8_t>(5 + i);
    dcb->ByteSize = size;
    if (!(tio.c_cflag & PARENB))
        dcb->Parity = NOPARITY;
    else if (tio.c_cflag & CMSPAR)
        dcb->Parity = (tio.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    else
        dcb->Parity = (tio.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    if (!(tio.c_cflag & CSTOPB))
        dcb->StopBits = ONESTOPBIT;
    else
        dcb->StopBits = size == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    bool handshake = (tio.c_cflag & CRTSCTS) != 0;
    dcb->fOutxCtsFlow = handshake ? 1 : 0;
    // A stored RTS choice other than handshake survives; a stored handshake that the line no
    // longer has falls back to enable.
    if (handshake)
        dcb->fRtsControl = RTS_CONTROL_HANDSHAKE;
    else if (dcb->fRtsControl == RTS_CONTROL_HANDSHAKE)
        dcb->fRtsControl = RTS_CONTROL_ENABLE;
    dcb->fOutX = (tio.c_iflag & IXON) ? 1 : 0;
    dcb->fInX = (tio.c_iflag & IXOFF) ? 1 : 0;
    dcb->fParity = (tio.c_iflag & INPCK) ? 1 : 0;
    dcb->XonChar = static_cast<char>(tio.c_cc[VSTART]);
    dcb->XoffChar = static_cast<char>(tio.c_cc[VSTOP]);
}

}  // namespace lyr
