// The quick formatter must give vsnprintf's bytes for every form it takes,
// and decline every other form rather than guess.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "logging/quick_format.h"

namespace lyr {
namespace {

// Wraps the variadic arguments in the va_list that QuickFormat takes and passes its result on, -1
// included.
int Quick(char* out, size_t cap, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = QuickFormat(out, cap, format, args);
    va_end(args);
    return n;
}

// Compares length, bytes and closing NUL. The text must fit in 256 bytes: for a longer one
// snprintf still returns the full length, where QuickFormat returns -1.
template <class... Args>
void ExpectSame(const char* format, Args... args) {
    char want[256];
    char got[256];
    int wn = std::snprintf(want, sizeof want, format, args...);
    int gn = Quick(got, sizeof got, format, args...);
    // A mismatch must end the helper here: -1 in gn would become a huge size in the string below
    // and an index before the buffer.
    ASSERT_EQ(gn, wn) << format;
    EXPECT_EQ(std::string(got, static_cast<size_t>(gn)), std::string(want, static_cast<size_t>(wn))) << format;
    EXPECT_EQ(got[gn], '\0') << format;
}

template <class... Args>
void ExpectDeclined(const char* format, Args... args) {
    // Ample room for these texts, so -1 means the form was refused.
    char got[256];
    EXPECT_EQ(Quick(got, sizeof got, format, args...), -1) << format;
}

TEST(QuickFormatTest, GivesTheBytesOfVsnprintf) {
    ExpectSame("Lyr: value %d of %s in task %u\n", 42, "bench", 7u);
    ExpectSame("");
    ExpectSame("no conversions at all");
    ExpectSame("100%% done, %c%c", 'o', 'k');
    ExpectSame("%d %d %d %d", 0, -1, INT_MAX, INT_MIN);
    // A '-' overrides '0', so %-05d pads 42 with spaces on the right; the sign counts towards the
    // width, so %05d turns -42 into -0042.
    ExpectSame("%i|%5d|%-5d|%05d|%-05d|%05d", 3, 42, 42, 42, 42, -42);
    ExpectSame("%1d|%2d|%3d", -123, -123, -123);
    ExpectSame("%u %x %X %08x %-8X|", 4000000000u, 0xbeefu, 0xbeefu, 0xbeefu, 0xbeefu);
    // The modifiers narrow the promoted int: 200 as hhd is -56, 300 as hhu is 44, 70000 as hd or
    // hu is 4464, in hex 1170.
    ExpectSame("%hhd %hhu %hd %hu %hx", 200, 300, 70000, 70000, 70000);
    ExpectSame("%ld %lu %lx %lld %llu", LONG_MIN, ULONG_MAX, ULONG_MAX, LLONG_MIN, ULLONG_MAX);
    ExpectSame("%zu %zd %jd %ju %td", size_t{12345}, ssize_t{-5}, intmax_t{-7}, uintmax_t{7}, ptrdiff_t{-9});
    // Precision cuts the string before width pads it: %8.3s gives five spaces and abc.
    ExpectSame("[%s] [%8s] [%-8s] [%.3s] [%8.3s] [%-8.3s] [%.0s] [%.10s]", "abcde", "abcde", "abcde", "abcde", "abcde",
               "abcde", "abcde", "abc");
    ExpectSame("[%3c] [%-3c]", 'x', 'y');
    // Offset 14 starts at mm:ss, and the precision stops before the year.
    ExpectSame("[%.5s]: ", "Www Mmm dd hh:mm:ss yyyy\n" + 14);
}

// Every length of number: each power of ten and of sixteen, one below and
// one above, signed and unsigned, padded.
TEST(QuickFormatTest, GivesTheBytesOfVsnprintfForNumbersOfEveryLength) {
    for (unsigned long long p = 1;; p *= 10) {
        for (unsigned long long v : {p - 1, p, p + 1}) {
            SCOPED_TRACE(v);
            ExpectSame("%llu|%lld|%lld|%25llu|%-22lld|", v, static_cast<long long>(v), -static_cast<long long>(v), v,
                       static_cast<long long>(v));
        }
        // Tested before the multiplication can wrap: 10^19 is the last power tried, and its signed
        // casts come out negative.
        if (p > ULLONG_MAX / 10) break;
    }
    for (int shift = 0; shift < 64; shift += 4) {
        unsigned long long p = 1ull << shift;
        for (unsigned long long v : {p - 1, p, p + 1}) {
            SCOPED_TRACE(v);
            ExpectSame("%llx|%llX|%020llx|", v, v, v);
        }
    }
    // The shifts end at 60, so the longest run of f digits above is 15; this adds all 16.
    ExpectSame("%llu %llx", ULLONG_MAX, ULLONG_MAX);
}

TEST(QuickFormatTest, DeclinesWhatItDoesNotTake) {
    ExpectDeclined("%f", 1.5);
    ExpectDeclined("%5.2f", 1.5);
    ExpectDeclined("%p", static_cast<void*>(nullptr));
    ExpectDeclined("%s", static_cast<const char*>(nullptr));
    ExpectDeclined("%+d", 1);
    ExpectDeclined("% d", 1);
    ExpectDeclined("%#x", 1u);
    ExpectDeclined("%*d", 3, 1);
    ExpectDeclined("%.*s", 2, "abc");
    ExpectDeclined("%.3d", 1);
    ExpectDeclined("%05s", "a");
    ExpectDeclined("%lc", 'a');
    ExpectDeclined("%ls", L"a");
    ExpectDeclined("%Lf", 1.0L);
    ExpectDeclined("%n", static_cast<int*>(nullptr));
    ExpectDeclined("ends in %");
}

TEST(QuickFormatTest, DeclinesATextThatDoesNotFit) {
    char out[8];
    // Seven characters and the NUL fill the buffer exactly; one more character must be declined.
    EXPECT_EQ(Quick(out, sizeof out, "%s", "1234567"), 7);
    EXPECT_STREQ(out, "1234567");
    EXPECT_EQ(Quick(out, sizeof out, "%s", "12345678"), -1);
    EXPECT_EQ(Quick(out, sizeof out, "12345678"), -1);
    EXPECT_EQ(Quick(out, sizeof out, "1234567"), 7);
    EXPECT_EQ(Quick(out, sizeof out, "ab%sg", "cdef"), 7);
    EXPECT_STREQ(out, "abcdefg");
    EXPECT_EQ(Quick(out, sizeof out, "ab%sgh", "cdef"), -1);
    EXPECT_EQ(Quick(out, sizeof out, "ab%s", "cdefgh"), -1);
    // One digit, but the padding makes the text 8 characters long, leaving no room for the NUL.
    EXPECT_EQ(Quick(out, sizeof out, "%8d", 1), -1);
    EXPECT_EQ(Quick(out, sizeof out, "%d", 1234567), 7);
    EXPECT_EQ(Quick(out, sizeof out, "%d", 12345678), -1);
}

}  // namespace
}  // namespace lyr
