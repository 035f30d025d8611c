// The log formatter against the C library's vsnprintf on formats built from
// the input: literal text and conversions with every flag, width, precision
// and length, arguments of every value, destinations of every size. Text and
// returned length must be the same, and nothing is written past the size.
//
// Arguments go through a fixed parameter list: three integer-class values
// (registers that integers, pointers and "*" widths are read from in order)
// and eight doubles (read from the floating-point registers in order), so a
// format may use up to three of the first kind and eight of the second.
#include "fuzz_check.h"
#include "logformat.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{
// Hands out input bytes in order. Past the end it yields 0 instead of failing, so every field of a
// spec can be read whatever the input length.
class CReader
{
public:
    CReader(const uint8_t* data, size_t size) : m_pData(data), m_nSize(size) {}
    bool BEmpty() const { return m_nPos >= m_nSize; }
    uint8_t Byte() { return m_nPos < m_nSize ? m_pData[m_nPos++] : 0; }
    // Packs eight bytes with the first byte highest. For example, bytes 01 02 and then end of
    // input give 0x0102000000000000, since the six missing bytes read as 0.
    uint64_t Word()
    {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i)
            value = value << 8 | Byte();
        return value;
    }

private:
    const uint8_t* m_pData;
    size_t m_nSize;
    size_t m_nPos = 0;
};

const char* const kStrings[] = {nullptr, "", "x", "hello world", "100%s literal", "tab\there", "ünïcödé"};
const double kNiceDoubles[] = {0.0,    -0.0,     0.5,  2.5,  0.125,
                               11.111, 999.9995, 1e-7, 1e15, 4611686018427387904.0};

struct Args
{
    // Integer-class arguments are kept in the order the format consumes them, and doubles
    // separately. Slots never filled stay zero, yet are still passed.
    long gp[3] = {};
    int gpCount = 0;
    double fp[8] = {};
    int fpCount = 0;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CReader in(data, size);
    std::string format;
    Args args;
    // A destination size from 0 to 1275, always below both 2048-byte buffers. A first byte of 0
    // gives a zero-size destination, where only the returned lengths are compared.
    size_t destSize = in.Byte() * 5u;

    // The cap is checked before each piece, so one final spec or literal run can push the format
    // somewhat past 400 characters.
    while (!in.BEmpty() && format.size() < 400)
    {
        if (in.Byte() % 3 == 0)
        {
            size_t length = in.Byte() % 8;
            for (size_t i = 0; i < length; ++i)
            {
                char c = static_cast<char>(in.Byte());
                // '%' becomes 'P' and NUL becomes 'Z'. This way literal text can never start a
                // conversion or end the C string early.
                format += c == '%' ? 'P' : c == '\0' ? 'Z' : c;
            }
            continue;
        }

        static const char kConversions[] = "diouxXcsfFeEgGaAp%m";
        // The sizeof minus one leaves out the terminator, so the byte picks among the 19
        // conversion characters.
        char conversion = kConversions[in.Byte() % (sizeof(kConversions) - 1)];
        bool isInteger = strchr("diouxX", conversion) != nullptr;
        bool isFloat = strchr("fFeEgGaA", conversion) != nullptr;
        // '%' and 'm' consume no argument of either kind, so they fall under neither flag.
        bool takesGp = isInteger || conversion == 'c' || conversion == 's' || conversion == 'p';

        std::string spec = "%";
        uint8_t flags = in.Byte();
        // Each of the six low bits adds one flag, in the order '-', '+', space, '#', '0', '''. For
        // example, flags 0x11 (bits 0 and 4) give "%-0".
        for (int bit = 0; bit < 6; ++bit)
            if (flags & (1 << bit))
                spec += "-+ #0'"[bit];

        int starsNeeded = 0;
        uint8_t widthMode = in.Byte() % 3;
        uint8_t precisionMode = in.Byte() % 3;
        starsNeeded += widthMode == 2;
        starsNeeded += precisionMode == 2;
        // Stops before any spec that would need a fourth integer-class argument or a ninth double.
        // The format built so far is left complete and usable.
        if (args.gpCount + starsNeeded + (takesGp ? 1 : 0) > 3 || (isFloat && args.fpCount >= 8))
            break;

        if (widthMode == 1)
            spec += std::to_string(in.Byte() % 64 + (in.Byte() % 16 == 0 ? 500 : 0));
        else if (widthMode == 2)
        {
            spec += '*';
            // The signed char cast yields '*' widths from -128 to 127. A negative width acts as
            // the '-' flag.
            args.gp[args.gpCount++] = static_cast<signed char>(in.Byte());
        }
        if (precisionMode == 1)
            spec += "." + std::to_string(in.Byte() % 24);
        else if (precisionMode == 2)
        {
            spec += ".*";
            // The remainder keeps the sign, so -5 stays -5. Negative '*' precisions, which count
            // as no precision, are exercised as well.
            args.gp[args.gpCount++] = static_cast<signed char>(in.Byte()) % 24;
        }

        if (isInteger)
        {
            static const char* const kLengths[] = {"", "hh", "h", "l", "ll", "j", "z", "t", "q", "Z"};
            // Besides the standard modifiers, the table offers 'q' and 'Z'.
            spec += kLengths[in.Byte() % 10];
            // The whole 64-bit word is passed whatever the length modifier; narrowing it is left
            // to the formatter.
            args.gp[args.gpCount++] = static_cast<long>(in.Word());
        }
        else if (conversion == 'c')
        {
            args.gp[args.gpCount++] = in.Byte();
        }
        else if (conversion == 's')
        {
            args.gp[args.gpCount++] =
                reinterpret_cast<long>(kStrings[in.Byte() % (sizeof(kStrings) / sizeof(kStrings[0]))]);
        }
        else if (conversion == 'p')
        {
            args.gp[args.gpCount++] = static_cast<long>(in.Word());
        }
        else if (isFloat)
        {
            // An 'l' on a floating conversion has no effect in C; adding it checks that the
            // formatter accepts it.
            if (in.Byte() % 2)
                spec += 'l';
            // The double is either a table value, a 64-bit integer divided by 1024 (fractions in
            // steps of 1/1024), or raw bits, which can be NaN, infinite or subnormal.
            uint8_t kind = in.Byte() % 3;
            double value;
            if (kind == 0)
                value = kNiceDoubles[in.Byte() % (sizeof(kNiceDoubles) / sizeof(kNiceDoubles[0]))];
            else if (kind == 1)
                value = static_cast<double>(static_cast<int64_t>(in.Word())) / 1024.0;
            else
            {
                uint64_t bits = in.Word();
                memcpy(&value, &bits, sizeof(value));
            }
            args.fp[args.fpCount++] = value;
        }
        spec += conversion;
        format += spec;
    }

    char expected[2048];
    char actual[2048 + 16];
    // Every byte is pre-filled with '#'. Whatever the formatter leaves untouched from destSize
    // onward, including the 16 extra bytes, can then be checked for writes past the size.
    memset(actual, '#', sizeof(actual));
    const long* g = args.gp;
    const double* f = args.fp;
    // Both formatters receive the same eleven arguments, whether or not the format uses them.
    int expectedLength = snprintf(expected, destSize, format.c_str(), g[0], g[1], g[2], f[0], f[1], f[2],
                                  f[3], f[4], f[5], f[6], f[7]);
    int actualLength = V_FormatLogTextArgs(actual, destSize, format.c_str(), g[0], g[1], g[2], f[0], f[1],
                                           f[2], f[3], f[4], f[5], f[6], f[7]);
    FUZZ_CHECK(actualLength == expectedLength);
    // Text is compared only when something could be written, and only when the reference did not
    // report an error.
    if (destSize > 0 && expectedLength >= 0)
        FUZZ_CHECK(strcmp(actual, expected) == 0);
    for (size_t i = destSize; i < sizeof(actual); ++i)
        FUZZ_CHECK(actual[i] == '#');
    return 0;
}
