#include "logging/quick_format.h"

#include <cstdint>
#include <cstring>
#include <sys/types.h>

namespace lyr {

namespace {

enum class Len : uint8_t { kNone, kHH, kH, kL, kLL, kZ, kJ, kT };

struct Spec {
    bool left = false;
    bool zero = false;
    int width = 0;
    int precision = -1;
    Len len = Len::kNone;
};

// Bounded output: every write checks the room, and a text that would not
// fit (with its NUL) makes the whole call decline.
class Out {
public:
    Out(char* out, size_t cap) : p_(out), left_(cap) {}
    bool Put(const char* s, size_t n) {
        if (n >= left_) return false;
        // The pieces of a log text are short: a loop costs less than a call.
        if (n <= 16) {
            char* p = p_;  // a local: a char store could alias the member
            for (size_t i = 0; i < n; ++i) p[i] = s[i];
        } else {
            std::memcpy(p_, s, n);
        }
        p_ += n;
        left_ -= n;
        return true;
    }
    // Copies the format's text up to its next '%' or its end and returns
    // where it stopped (nullptr when the text does not fit): one pass over
    // the format instead of a search and a copy.
    // The position and the room are kept in locals while copying: every
    // char store could alias the members, which the compiler would then
    // load and store again for each byte.
    const char* PutLiteral(const char* f) {
        char* p = p_;
        char* const last = p_ + left_ - 1;  // the NUL's place
        char c;
        while ((c = *f) != '%' && c != '\0') {
            if (p == last) return nullptr;
            *p++ = c;
            ++f;
        }
        left_ -= static_cast<size_t>(p - p_);
        p_ = p;
        return f;
    }
    // A NUL-terminated argument without width or precision, copied in the
    // same one pass.
    bool PutString(const char* s) {
        char* p = p_;
        char* const last = p_ + left_ - 1;
        char c;
        while ((c = *s++) != '\0') {
            if (p == last) return false;
            *p++ = c;
        }
        left_ -= static_cast<size_t>(p - p_);
        p_ = p;
        return true;
    }
    bool Fill(char c, size_t n) {
        if (n >= left_) return false;
        std::memset(p_, c, n);
        p_ += n;
        left_ -= n;
        return true;
    }
    // Room for `n` bytes that the caller writes; null when they would not
    // fit (with the NUL).
    char* Reserve(size_t n) {
        if (n >= left_) return nullptr;
        char* at = p_;
        p_ += n;
        left_ -= n;
        return at;
    }
    char* End() { return p_; }

private:
    char* p_;
    size_t left_;
};

// Reads the flags, width, precision and length of one conversion; false
// for a form left to vsnprintf.
bool ParseSpec(const char*& f, Spec* s) {
    for (;; ++f) {
        if (*f == '-')
            s->left = true;
        else if (*f == '0')
            s->zero = true;
        else
            break;
    }
    if (*f == '+' || *f == ' ' || *f == '#' || *f == '\'' || *f == '*') return false;
    while (*f >= '0' && *f <= '9') {
        s->width = s->width * 10 + (*f++ - '0');
        if (s->width > 100000) return false;
    }
    if (*f == '.') {
        ++f;
        if (*f == '*' || *f == '-') return false;
        s->precision = 0;
        while (*f >= '0' && *f <= '9') {
            s->precision = s->precision * 10 + (*f++ - '0');
            if (s->precision > 100000) return false;
        }
    }
    switch (*f) {
    case 'h':
        ++f;
        if (*f == 'h') {
            ++f;
            s->len = Len::kHH;
        } else {
            s->len = Len::kH;
        }
        break;
    case 'l':
        ++f;
        if (*f == 'l') {
            ++f;
            s->len = Len::kLL;
        } else {
            s->len = Len::kL;
        }
        break;
    case 'z':
        ++f;
        s->len = Len::kZ;
        break;
    case 'j':
        ++f;
        s->len = Len::kJ;
        break;
    case 't':
        ++f;
        s->len = Len::kT;
        break;
    default:
        break;
    }
    return true;
}

int64_t SignedArg(Len len, va_list* ap) {
    switch (len) {
    case Len::kHH:
        return static_cast<signed char>(va_arg(*ap, int));
    case Len::kH:
        return static_cast<short>(va_arg(*ap, int));
    case Len::kNone:
        return va_arg(*ap, int);
    case Len::kL:
        return va_arg(*ap, long);
    case Len::kLL:
        return va_arg(*ap, long long);
    case Len::kZ:
        return va_arg(*ap, ssize_t);
    case Len::kJ:
        return va_arg(*ap, intmax_t);
    case Len::kT:
        return va_arg(*ap, ptrdiff_t);
    }
    return 0;
}

uint64_t UnsignedArg(Len len, va_list* ap) {
    switch (len) {
    case Len::kHH:
        return static_cast<unsigned char>(va_arg(*ap, unsigned int));
    case Len::kH:
        return static_cast<unsigned short>(va_arg(*ap, unsigned int));
    case Len::kNone:
        return va_arg(*ap, unsigned int);
    case Len::kL:
        return va_arg(*ap, unsigned long);
    case Len::kLL:
        return va_arg(*ap, unsigned long long);
    case Len::kZ:
        return va_arg(*ap, size_t);
    case Len::kJ:
        return va_arg(*ap, uintmax_t);
    case Len::kT:
        return static_cast<uint64_t>(va_arg(*ap, ptrdiff_t));
    }
    return 0;
}

// Digits of `v` in base 10 or 16 (at least 1).
unsigned DigitCount(uint64_t v, unsigned base) {
    unsigned n = 1;
    if (base == 10) {
        for (uint64_t limit = 10; n < 20 && v >= limit; limit *= 10) ++n;
    } else {
        for (; n < 16 && (v >> (4 * n)) != 0;) ++n;
    }
    return n;
}

// Writes the `n` digits of `v` ending at `end`, two decimal digits a step
// (half the dependent multiplications). The digits go straight into the
// text: built apart and copied, the copy's loads waited for the digit
// stores they overlapped.
void WriteDigits(char* end, uint64_t v, unsigned base, bool upper) {
    char* p = end;
    if (base == 10) {
        static constexpr char kPairs[] =
            "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
            "8081828384858687888990919293949596979899";
        while (v >= 100) {
            const unsigned pair = static_cast<unsigned>(v % 100) * 2;
            v /= 100;
            p -= 2;
            p[0] = kPairs[pair];
            p[1] = kPairs[pair + 1];
        }
        if (v >= 10) {
            const unsigned pair = static_cast<unsigned>(v) * 2;
            p[-2] = kPairs[pair];
            p[-1] = kPairs[pair + 1];
        } else {
            p[-1] = static_cast<char>('0' + v);
        }
        return;
    }
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        *--p = digits[v & 15u];
        v >>= 4;
    } while (v != 0);
}

// Sign (or none), digits, padded to the width as printf pads them.
bool PutNumber(Out& out, const Spec& s, bool negative, uint64_t v, unsigned base, bool upper) {
    const unsigned digits = DigitCount(v, base);
    size_t n = digits + (negative ? 1 : 0);
    size_t pad = static_cast<size_t>(s.width) > n ? static_cast<size_t>(s.width) - n : 0;
    if (pad > 0 && !s.left && !s.zero && !out.Fill(' ', pad)) return false;
    if (negative && !out.Put("-", 1)) return false;
    if (pad > 0 && !s.left && s.zero && !out.Fill('0', pad)) return false;
    char* at = out.Reserve(digits);
    if (at == nullptr) return false;
    WriteDigits(at + digits, v, base, upper);
    return pad == 0 || !s.left || out.Fill(' ', pad);
}

bool PutPadded(Out& out, const Spec& s, const char* text, size_t n) {
    size_t pad = static_cast<size_t>(s.width) > n ? static_cast<size_t>(s.width) - n : 0;
    if (pad > 0 && !s.left && !out.Fill(' ', pad)) return false;
    if (!out.Put(text, n)) return false;
    return pad == 0 || !s.left || out.Fill(' ', pad);
}

bool Convert(Out& out, const Spec& s, char conv, va_list* ap) {
    switch (conv) {
    case 'd':
    case 'i': {
        if (s.precision >= 0) return false;
        int64_t v = SignedArg(s.len, ap);
        uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        return PutNumber(out, s, v < 0, mag, 10, false);
    }
    case 'u':
    case 'x':
    case 'X':
        if (s.precision >= 0) return false;
        return PutNumber(out, s, false, UnsignedArg(s.len, ap), conv == 'u' ? 10 : 16, conv == 'X');
    case 'c': {
        if (s.precision >= 0 || s.zero || s.len != Len::kNone) return false;
        char c = static_cast<char>(va_arg(*ap, int));
        return PutPadded(out, s, &c, 1);
    }
    case 's': {
        if (s.zero || s.len != Len::kNone) return false;
        const char* text = va_arg(*ap, const char*);
        if (text == nullptr) return false;  // "(null)" and its precision rules: vsnprintf's
        if (s.width == 0 && s.precision < 0) return out.PutString(text);
        size_t n = s.precision >= 0 ? strnlen(text, static_cast<size_t>(s.precision)) : std::strlen(text);
        return PutPadded(out, s, text, n);
    }
    default:
        return false;
    }
}

int Format(char* out, size_t cap, const char* format, va_list* ap);

}  // namespace

int QuickFormat(char* out, size_t cap, const char* format, va_list args) {
    if (out == nullptr || cap == 0 || format == nullptr) return -1;
    va_list ap;
    va_copy(ap, args);
    int n = Format(out, cap, format, &ap);
    va_end(ap);
    return n;
}

namespace {

int Format(char* out, size_t cap, const char* format, va_list* ap) {
    Out o(out, cap);
    const char* f = format;
    for (;;) {
        f = o.PutLiteral(f);
        if (f == nullptr) return -1;
        if (*f == '\0') break;
        ++f;
        if (*f == '%') {
            if (!o.Put("%", 1)) return -1;
            ++f;
            continue;
        }
        Spec s;
        // A letter other than a length modifier ends the conversion at
        // once (flags, width and precision come before any letter).
        const char c = *f;
        const bool plain = c >= 'a' && c <= 'z' && c != 'h' && c != 'l' && c != 'z' && c != 'j' && c != 't';
        if (!plain && !ParseSpec(f, &s)) return -1;
        if (*f == '\0' || !Convert(o, s, *f, ap)) return -1;
        ++f;
    }
    *o.End() = '\0';
    return static_cast<int>(o.End() - out);
}

}  // namespace

}  // namespace lyr
