/*
 * Checks the log text formatter against the C library's snprintf. For each format and argument
 * list, the text and the returned length must both match: with room to spare, cut at several
 * sizes, and with a zero size. One helper runs integers with every flag, width, precision and
 * length modifier, and fixed-point values including exact ties, random magnitudes and raw bit
 * patterns. It also runs strings, characters, pointers, positional arguments, %m, %n and malformed
 * formats.
 */
#include "logformat.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace
{
// The formatter must agree with vsnprintf on the text and the returned length,
// with room to spare and when cut at every interesting size.
template <typename... Args>
void ExpectSame(const char* format, Args... args)
{
    char expected[1024];
    // A negative expected length means snprintf rejected the format; the formatter must return the
    // same value, and no text is compared.
    int expectedLength = snprintf(expected, sizeof(expected), format, args...);
    char actual[1024];
    int actualLength = V_FormatLogTextArgs(actual, sizeof(actual), format, args...);
    ASSERT_EQ(actualLength, expectedLength) << format;
    if (expectedLength < 0)
        return;
    ASSERT_STREQ(actual, expected) << format;

    size_t full = static_cast<size_t>(expectedLength);
    // Sizes 1 and 2 leave room for almost nothing, half cuts mid-text, full drops the last
    // character and full + 1 fits exactly. For a 5-character result that is 1, 2, 2, 5 and 6.
    for (size_t size : {size_t{1}, size_t{2}, full / 2, full, full + 1})
    {
        if (size == 0 || size > sizeof(actual))
            continue;
        // Filling with '#' makes any write beyond the terminator at size - 1 visible at
        // actual[size].
        memset(actual, '#', sizeof(actual));
        snprintf(expected, size, format, args...);
        ASSERT_EQ(V_FormatLogTextArgs(actual, size, format, args...), expectedLength)
            << format << " " << size;
        ASSERT_STREQ(actual, expected) << format << " " << size;
        ASSERT_EQ(actual[size], '#') << format << " " << size; // nothing past the size
    }
    char untouched = '#';
    // With size 0 nothing may be written, yet the full length is still returned.
    ASSERT_EQ(V_FormatLogTextArgs(&untouched, 0, format, args...), expectedLength) << format;
    ASSERT_EQ(untouched, '#');
}
} // namespace

TEST(LogFormat, IntegersMatchTheCLibrary)
{
    const char* signedFormats[] = {"%d",    "%i",    "%5d",  "%-5d|",  "%05d",  "%+d",   "% d", "%+05d",
                                   "%.3d",  "%8.3d", "%.0d", "%-+8d|", "% 08d", "%hhd",  "%hd", "%*d",
                                   "%-*d|", "%.*d",  "%0*d", "%- 6d|", "%+.0d", "%08.3d"};
    int signedValues[] = {0, 1, -1, 42, -42, 127, 128, -129, 65535, INT_MAX, INT_MIN};
    for (const char* format : signedFormats)
        for (int value : signedValues)
        {
            if (strchr(format, '*'))
            {
                // The '*' argument comes before the value. -7 checks a negative one, which C reads
                // as left-justify for a width and as no precision at all for a precision.
                for (int star : {-7, 0, 3, 12})
                    ExpectSame(format, star, value);
            }
            else
            {
                ExpectSame(format, value);
            }
        }

    const char* unsignedFormats[] = {
        "%u",     "%x",   "%X",  "%o",  "%#x", "%#X",    "%#o", "%#.0o", "%.0x", "%#08x", "%-#8x|",  "%08o",
        "%#5.3o", "%hhu", "%hx", "%+u", "% x", "%10.6X", "%b",  "%#b",   "%#B",  "%010b", "%-#12b|", "%.8b"};
    // Zero, single bits, byte boundaries and the full range, where alternate forms and zero
    // padding behave differently.
    unsigned unsignedValues[] = {0u, 1u, 8u, 255u, 256u, 0xdeadbeefu, UINT_MAX};
    for (const char* format : unsignedFormats)
        for (unsigned value : unsignedValues)
            ExpectSame(format, value);

    for (long value : {0L, -1L, LONG_MIN, LONG_MAX})
    {
        ExpectSame("%ld %lx %lu", value, value, value);
        ExpectSame("%lld %llu %Lx %qd", static_cast<long long>(value), static_cast<unsigned long long>(value),
                   static_cast<unsigned long long>(value), static_cast<long long>(value));
        // Every binary digit, then the argument after it.
        ExpectSame("%lb %s", static_cast<unsigned long>(value), "after");
        ExpectSame("%jd %zu %zd %td %Zu", static_cast<intmax_t>(value), static_cast<size_t>(value),
                   static_cast<ssize_t>(value), static_cast<ptrdiff_t>(value), static_cast<size_t>(value));
    }
    ExpectSame("%'d %'u", 1234567, 7654321u);
}

TEST(LogFormat, FixedPointMatchesTheCLibrary)
{
    const char* formats[] = {"%f",    "%.0f",   "%.1f",     "%.2f",     "%.3f",  "%.6f",
                             "%.9f",  "%10.3f", "%-10.3f|", "%010.3f",  "%+.3f", "% .3f",
                             "%#.0f", "%F",     "%lf",      "%+010.2f", "%.10f", "%.17f"};
    double values[] = {0.0,
                       -0.0,
                       0.5,
                       1.5,
                       2.5,
                       -2.5,
                       0.125,
                       0.375,
                       1e-7,
                       -1e-7,
                       0.0005,
                       0.0015,
                       11.111,
                       3.14159,
                       -3.14159,
                       999.9995,
                       1e15,
                       123456789.987654321,
                       4611686018427387903.0,
                       4611686018427387904.0,
                       1e20,
                       1e300,
                       5e-324,
                       std::numeric_limits<double>::min(),
                       INFINITY,
                       -INFINITY,
                       NAN};
    for (const char* format : formats)
        for (double value : values)
            ExpectSame(format, value);

    // Exact ties of every precision the fast path takes: odd / 2^(p+1).
    std::mt19937_64 random(12345);
    // For precision p, odd / 2^(p+1) ends in a 5 exactly at decimal p + 1. With p = 1, 3 / 4 =
    // 0.75 lies exactly halfway between 0.7 and 0.8, so the tie rule must match the library's.
    for (int precision = 0; precision <= 9; ++precision)
    {
        char format[16];
        snprintf(format, sizeof(format), "%%.%df", precision);
        for (int i = 0; i < 2000; ++i)
        {
            double tie = std::ldexp(static_cast<double>(random() % 100000 * 2 + 1), -(precision + 1));
            ExpectSame(format, tie);
            ExpectSame(format, -tie);
        }
    }
    // Values of every magnitude, and arbitrary bit patterns.
    std::uniform_real_distribution<double> exponent(-15.0, 20.0);
    for (int i = 0; i < 20000; ++i)
    {
        char format[16];
        snprintf(format, sizeof(format), "%%.%df", static_cast<int>(random() % 10));
        // Ten raised to a uniform exponent in [-15, 20) with a random sign covers every magnitude.
        // The raw bit patterns below add subnormals, infinities and NaNs.
        double value = std::pow(10.0, exponent(random)) * (random() % 2 ? 1.0 : -1.0);
        ExpectSame(format, value);
        uint64_t bits = random();
        double anything;
        memcpy(&anything, &bits, sizeof(anything));
        ExpectSame(format, anything);
    }
    ExpectSame("%Lf %Le", 1.5L, 2.5L);
    ExpectSame("%e %E %g %G %a %A %.3e %10.4g", 11.111, 11.111, 0.0001, 1e20, 1.0, 2.0, 123.456, 0.5);
}

TEST(LogFormat, TextAndEverythingElseMatchTheCLibrary)
{
    const char* formats[] = {"%s",     "%10s|", "%-10s|", "%.3s",  "%.0s|",
                             "%8.2s|", "%05s|", "%*s|",   "%.*s|", "[%s]"};
    const char* texts[] = {"", "a", "hello world", "100%s literal"};
    for (const char* format : formats)
        for (const char* text : texts)
        {
            if (strstr(format, "*"))
                ExpectSame(format, 6, text);
            else
                ExpectSame(format, text);
        }
    // A null string is checked at several precisions and a width, since the library's output for
    // it depends on both.
    for (const char* format : {"%s", "%.5s|", "%.6s|", "%10s|"})
        ExpectSame(format, static_cast<const char*>(nullptr));

    ExpectSame("%c%c%c", 'a', 0x41, 'z');
    ExpectSame("%5c|%-3c|", 'x', 'y');
    ExpectSame("%lc %ls %C %S", static_cast<wint_t>(L'w'), L"wide", static_cast<wint_t>(L'c'), L"text");
    ExpectSame("%p %p %20p", static_cast<void*>(nullptr), static_cast<void*>(&errno),
               static_cast<void*>(&errno));
    ExpectSame("100%% sure, %d%%", 5);
    ExpectSame("%2$s %1$s", "world", "hello");
    ExpectSame("%1$d %1$x %2$.*3$f", 255, 2.5, 2);
    ExpectSame("plain text only", 0); // an unused argument is harmless
    ExpectSame("", 0);
    errno = ENOENT;
    // %m prints the text for errno, so errno is fixed first.
    ExpectSame("%m", 0);
    // A lone trailing '%' and an unknown conversion must come out as the library makes them.
    ExpectSame("cut %", 0);
    ExpectSame("unknown %y conversion", 0);

    int before = -1;
    signed char after = -1;
    char out[64];
    // %n stores the 3 characters written so far and %hhn stores into a signed char. The return
    // value 6 counts only printed text.
    EXPECT_EQ(V_FormatLogTextArgs(out, sizeof(out), "abc%nde%hhnf", &before, &after), 6);
    EXPECT_EQ(before, 3);
    EXPECT_STREQ(out, "abcdef");

    // A width beyond what an int holds fails as it does in the C library.
    std::string tooWide = std::string("%9999") + "9999999d";
    EXPECT_LT(V_FormatLogTextArgs(out, sizeof(out), tooWide.c_str(), 1), 0);
}
