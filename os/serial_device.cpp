// Device names of serial ports: the pattern and its one number.
#include <cstdio>
#include <cstring>

#include "os/serial_port.h"

namespace lyr {

namespace {

constexpr size_t kMaxPatternLen = 200;

// Where the pattern's conversion starts, or -1 when the pattern is not
// exactly one %d or %u among literal text and "%%".
long ConversionAt(const char* pattern) {
    long at = -1;
    for (long i = 0; pattern[i] != '\0'; ++i) {
        if (pattern[i] != '%') continue;
        char next = pattern[i + 1];
        if (next == '%') {
            ++i;
        } else if ((next == 'd' || next == 'u') && at < 0) {
            at = i;
            ++i;
        } else {
            return -1;
        }
    }
    return at;
}

// Appends `text` (the first `len` bytes, with "%%" read as "%") to `out`.
bool AppendLiteral(const char* text, size_t len, char* out, size_t size, size_t* used) {
    for (size_t i = 0; i < len; ++i) {
        if (text[i] == '%') ++i;  // the second of "%%"
        if (*used + 1 >= size) return false;
        out[(*used)++] = text[i];
    }
    return true;
}

}  // namespace

bool SerialPatternValid(const char* pattern) {
    return pattern && std::strlen(pattern) < kMaxPatternLen && ConversionAt(pattern) >= 0;
}

bool SerialDeviceName(const char* pattern, uint32_t port, char* out, size_t size) {
    uint32_t n = port % 256;
    if (n == 0 || !SerialPatternValid(pattern) || size == 0) return false;
    size_t at = static_cast<size_t>(ConversionAt(pattern));
    size_t used = 0;
    char number[8];
    int digits = std::snprintf(number, sizeof number, "%u", n - 1);
    if (!AppendLiteral(pattern, at, out, size, &used)) return false;
    if (used + static_cast<size_t>(digits) >= size) return false;
    std::memcpy(out + used, number, static_cast<size_t>(digits));
    used += static_cast<size_t>(digits);
    const char* rest = pattern + at + 2;
    if (!AppendLiteral(rest, std::strlen(rest), out, size, &used)) return false;
    out[used] = '\0';
    return true;
}

}  // namespace lyr
