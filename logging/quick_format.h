// quick_format.h: the common printf conversions of log texts, formatted
// without the C library's stream machinery.
//
// A log call formats its text in the caller's task, and for short texts
// vsnprintf's set-up costs more than the conversions. QuickFormat handles
// the forms log texts are made of: plain text, %%, and %d %i %u %x %X %c %s
// with an optional '-' or '0' flag, a decimal width, a precision for %s, and
// the length modifiers hh h l ll z j t. Its result is byte for byte what
// vsnprintf gives for them. Anything else (other flags or conversions, '*',
// a null string) makes it decline, and the caller formats with vsnprintf.
#ifndef LYR_LOGGING_QUICK_FORMAT_H
#define LYR_LOGGING_QUICK_FORMAT_H

#include <cstdarg>
#include <cstddef>

namespace lyr {

// Formats `format` into `out` (room for `cap` bytes, NUL included) and
// returns the text's length, or -1 when it declines or the text (with its
// NUL) does not fit. `args` is read through a copy: the caller can still
// give it to vsnprintf.
int QuickFormat(char* out, size_t cap, const char* format, va_list args);

}  // namespace lyr

#endif  // LYR_LOGGING_QUICK_FORMAT_H
