/*
 * Formats log text with printf syntax into a caller buffer. It writes what fits and returns the
 * full length the text needs, as vsnprintf does. V_FormatLogText walks the format, parses each
 * conversion into a Spec and reads its arguments from a copy of the list. Integers, plain
 * characters, plain strings and most "%f" values are formatted here through COutput. Other
 * conversions are rebuilt as text by BuildSpecText and handed to snprintf, which writes in place
 * at the output's tail. A format with a positional argument goes whole to vsnprintf, and any
 * failure returns -1.
 */
#include "logformat.h"

#include <cfenv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <sys/types.h>

namespace
{
// Collects output: writes what fits, counts everything.
class COutput
{
public:
    // One byte of the destination is held back for the terminating zero. With a zero size nothing
    // is ever written, but lengths are still counted.
    COutput(char* dest, size_t destSize)
        : m_pDest(destSize ? dest : nullptr), m_nCapacity(destSize ? destSize - 1 : 0)
    {
    }

    // Output past the capacity is dropped but still counted, so Length ends as the size the full
    // text needs, as snprintf reports it.
    void Put(char c)
    {
        if (m_pDest && m_nLength < m_nCapacity)
            m_pDest[m_nLength] = c;
        ++m_nLength;
    }
    void Put(const char* text, size_t length)
    {
        if (m_pDest && m_nLength < m_nCapacity)
        {
            // Copies only the part that fits. For example, capacity 9, length 7 and a 5-character
            // text copy 2 characters while the length grows to 12.
            size_t n = m_nCapacity - m_nLength < length ? m_nCapacity - m_nLength : length;
            memcpy(m_pDest + m_nLength, text, n);
        }
        m_nLength += length;
    }
    void Pad(char c, size_t count)
    {
        if (m_pDest && m_nLength < m_nCapacity)
        {
            size_t n = m_nCapacity - m_nLength < count ? m_nCapacity - m_nLength : count;
            memset(m_pDest + m_nLength, c, n);
        }
        m_nLength += count;
    }
    // Space left for a conversion the C library writes in place.
    char* Tail() { return m_pDest && m_nLength < m_nCapacity ? m_pDest + m_nLength : nullptr; }
    // One more than the space left, so snprintf may fill up to the capacity and put its own zero
    // in the reserved byte. When full, Tail is null with size 0, so snprintf only counts, and
    // Advance adds that count.
    size_t TailSize() const { return m_pDest && m_nLength < m_nCapacity ? m_nCapacity - m_nLength + 1 : 0; }
    void Advance(size_t length) { m_nLength += length; }

    size_t Length() const { return m_nLength; }
    // The zero goes right after the written text, or into the reserved last byte when the text was
    // cut.
    void Terminate()
    {
        if (m_pDest)
            m_pDest[m_nLength < m_nCapacity ? m_nLength : m_nCapacity] = '\0';
    }

private:
    char* m_pDest;
    size_t m_nCapacity;
    size_t m_nLength = 0;
};

enum class ELength
{
    None,
    Char,     // hh
    Short,    // h
    Long,     // l
    LongLong, // ll, q
    LongDouble,
    IntMax,  // j
    Size,    // z, Z
    PtrDiff, // t
};

// One parsed conversion; a precision of -1 means none was given.
struct Spec
{
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    bool other = false; // a flag only the C library handles (grouping, locale digits)
    long width = 0;
    long precision = -1;
    ELength length = ELength::None;
    char conversion = 0;
};

// Characters that may stand between '%' and a positional argument's '$'.
bool BSpecCharacter(char c)
{
    switch (c)
    {
    case '0' ... '9':
    case '-':
    case '+':
    case ' ':
    case '#':
    case '\'':
    case 'I':
    case '*':
    case '.':
    case 'h':
    case 'l':
    case 'q':
    case 'L':
    case 'j':
    case 'z':
    case 'Z':
    case 't':
        return true;
    default:
        return false;
    }
}

// Reads a decimal number, saturating; false when it does not fit an int.
bool ReadNumber(const char*& p, long* value)
{
    long n = 0;
    bool ok = true;
    while (*p >= '0' && *p <= '9')
    {
        // Digits past the point where the number would exceed INT_MAX are still consumed but not
        // added. The parser thus ends after the number while the caller fails the format.
        if (n > (INT_MAX - (*p - '0')) / 10)
            ok = false;
        else
            n = n * 10 + (*p - '0');
        ++p;
    }
    *value = n;
    return ok;
}

// Pads with spaces only; the zero flag is ignored for characters and strings.
void PadAndPut(COutput& out, const Spec& spec, const char* body, size_t length)
{
    size_t width = static_cast<size_t>(spec.width);
    size_t pad = width > length ? width - length : 0;
    if (!spec.left)
        out.Pad(' ', pad);
    out.Put(body, length);
    if (spec.left)
        out.Pad(' ', pad);
}

// Sign or prefix, zeros for the precision, digits, padded to the width.
void PutNumber(COutput& out, const Spec& spec, const char* prefix, size_t prefixLength, const char* digits,
               size_t digitCount, size_t precisionZeros)
{
    size_t length = prefixLength + precisionZeros + digitCount;
    size_t width = static_cast<size_t>(spec.width);
    size_t pad = width > length ? width - length : 0;
    // Zeros from the width go after the sign or prefix: "%+06d" of 42 gives "+", three zeros, then
    // "42". A left-justified field never zero-pads.
    bool zeroPad = spec.zero && !spec.left;
    if (!spec.left && !zeroPad)
        out.Pad(' ', pad);
    out.Put(prefix, prefixLength);
    if (zeroPad)
        out.Pad('0', pad);
    out.Pad('0', precisionZeros);
    out.Put(digits, digitCount);
    if (spec.left)
        out.Pad(' ', pad);
}

void FormatInteger(COutput& out, Spec spec, uintmax_t magnitude, bool negative)
{
    char c = spec.conversion;
    bool isSigned = c == 'd' || c == 'i';
    unsigned base = c == 'o' ? 8 : (c == 'x' || c == 'X') ? 16 : (c == 'b' || c == 'B') ? 2 : 10;
    const char* digitSet = c == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";

    char digits[64]; // a 64-bit value in binary
    size_t count = 0;
    char* end = digits + sizeof(digits);
    // Digits are written from the end backwards, so zero yields no digits at all and the precision
    // alone decides what is printed.
    for (uintmax_t v = magnitude; v != 0; v /= base)
        end[-static_cast<ptrdiff_t>(++count)] = digitSet[v % base];
    const char* first = end - count;

    // A given precision turns off zero padding: "%05.3d" of 7 prints two spaces and then "007".
    if (spec.precision >= 0)
        spec.zero = false;
    // The default precision 1 prints a single '0' for zero, while "%.0d" of zero prints nothing
    // but padding.
    size_t precision = spec.precision >= 0 ? static_cast<size_t>(spec.precision) : 1;
    size_t zeros = precision > count ? precision - count : 0;
    // The alternate octal form needs a leading zero unless one is already there. "%#o" of 8 gives
    // "010", and "%#.0o" of 0 still gives "0".
    if (base == 8 && spec.alternate && zeros == 0 && (count == 0 || *first != '0'))
        zeros = 1;

    char prefix[2];
    size_t prefixLength = 0;
    if (isSigned)
    {
        if (negative)
            prefix[prefixLength++] = '-';
        else if (spec.plus)
            prefix[prefixLength++] = '+';
        else if (spec.space)
            prefix[prefixLength++] = ' ';
    }
    else if ((base == 16 || base == 2) && spec.alternate && magnitude != 0)
    {
        // The prefix is '0' followed by the conversion letter itself, giving "0x", "0X", "0b" or
        // "0B"; a zero value never gets it.
        prefix[prefixLength++] = '0';
        prefix[prefixLength++] = c;
    }
    PutNumber(out, spec, prefix, prefixLength, first, count, zeros);
}

// Indexed by the precision, so the fast path must keep the precision at 9 or less.
const uint64_t kPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// "%f" of a finite value below 2^62 with a precision up to 9, exactly as the
// C library rounds it (to nearest, ties to even, from the exact binary value).
void FormatFixed(COutput& out, const Spec& spec, double value)
{
    bool negative = std::signbit(value);
    double magnitude = std::fabs(value);
    unsigned precision = static_cast<unsigned>(spec.precision < 0 ? 6 : spec.precision);
    uint64_t scale = kPowersOfTen[precision];

    int exponent = 0;
    double fraction = std::frexp(magnitude, &exponent); // magnitude = fraction × 2^exponent
    // frexp gives a fraction in [0.5, 1), so scaling it by 2^53 yields the exact 53-bit integer
    // mantissa.
    uint64_t mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
    int shift = exponent - 53; // magnitude = mantissa × 2^shift

    unsigned __int128 scaled;
    if (magnitude == 0.0)
    {
        scaled = 0;
    }
    else if (shift >= 0)
    {
        // Here the value is a whole number. Below 2^62 the exponent is at most 62, so the shift is
        // at most 9 and the shifted mantissa stays within 64 bits before it is multiplied by the
        // scale.
        scaled = static_cast<unsigned __int128>(mantissa << shift) * scale;
    }
    else
    {
        // The product is below 2^83 (a 53-bit mantissa times at most 10^9), so it fits in 128
        // bits. Dividing by 2^k then only needs rounding of the remainder.
        unsigned __int128 numerator = static_cast<unsigned __int128>(mantissa) * scale;
        unsigned k = static_cast<unsigned>(-shift);
        // The check keeps the shifts of the 128-bit values within their width.
        if (k >= 127)
        {
            scaled = 0; // below half a unit of the last digit
        }
        else
        {
            unsigned __int128 one = 1;
            scaled = numerator >> k;
            unsigned __int128 remainder = numerator & ((one << k) - 1);
            unsigned __int128 half = one << (k - 1);
            // Rounds half to even. For 1.5 at precision 0, mantissa 3×2^51 and k 52 give scaled 1
            // with a remainder of exactly half; 1 is odd, so it becomes 2. For 0.5, scaled is 0,
            // which is even, so it stays "0".
            if (remainder > half || (remainder == half && (scaled & 1)))
                ++scaled;
        }
    }

    // Splits at the decimal point: 3.25 at precision 2 scales to 325, giving 3 and 25.
    uint64_t integerPart = static_cast<uint64_t>(scaled / scale);
    uint64_t fractionPart = static_cast<uint64_t>(scaled % scale);

    // Built backwards from the end. It holds at most 19 integer digits, a point and 9 fraction
    // digits, well within the 48 bytes.
    char body[48];
    char* end = body + sizeof(body);
    char* p = end;
    for (unsigned i = 0; i < precision; ++i)
    {
        *--p = static_cast<char>('0' + fractionPart % 10);
        fractionPart /= 10;
    }
    // The point is dropped at precision 0 unless the '#' flag asks for it.
    if (precision > 0 || spec.alternate)
        *--p = '.';
    do
    {
        *--p = static_cast<char>('0' + integerPart % 10);
        integerPart /= 10;
    } while (integerPart != 0);

    char prefix[1];
    size_t prefixLength = 0;
    if (negative)
        prefix[prefixLength++] = '-';
    else if (spec.plus)
        prefix[prefixLength++] = '+';
    else if (spec.space)
        prefix[prefixLength++] = ' ';
    PutNumber(out, spec, prefix, prefixLength, p, static_cast<size_t>(end - p), 0);
}

bool BFixedFastPath(const Spec& spec, double value)
{
    // Each case FormatFixed cannot reproduce goes to the library: long double, precisions over 9
    // (-1 means the default 6), infinities and NaN, magnitudes of 2^62 or more, and rounding modes
    // other than to nearest.
    return spec.length != ELength::LongDouble && spec.precision <= 9 && std::isfinite(value) &&
           std::fabs(value) < 4611686018427387904.0 /* 2^62 */ && fegetround() == FE_TONEAREST;
}

// Rebuilds the conversion's text for the C library (widths and precisions
// taken from arguments are written out as numbers).
void BuildSpecText(const Spec& spec, const char* lengthText, size_t lengthTextSize, const char* flagsText,
                   size_t flagsSize, char* text, size_t textSize)
{
    // Width and precision come from spec, so values read from "*" arguments appear as plain
    // numbers: "%-*.*f" with 8 and 2 becomes "%-8.2f".
    char precision[24] = "";
    if (spec.precision >= 0)
        snprintf(precision, sizeof(precision), ".%ld", spec.precision);
    char width[24] = "";
    if (spec.width > 0)
        snprintf(width, sizeof(width), "%ld", spec.width);
    snprintf(text, textSize, "%%%.*s%s%s%s%.*s%c", static_cast<int>(flagsSize), flagsText,
             spec.left ? "-" : "", width, precision, static_cast<int>(lengthTextSize), lengthText,
             spec.conversion);
}

// One conversion by the C library, written in place.
template <typename T>
bool LibraryConversion(COutput& out, const char* specText, T value)
{
    // The C library writes straight into the output's tail and returns the full length even when
    // the text is cut. Advance adds that length, so counting stays correct.
    int n = snprintf(out.Tail(), out.TailSize(), specText, value);
    if (n < 0)
        return false;
    out.Advance(static_cast<size_t>(n));
    return true;
}

bool LibraryConversion(COutput& out, const char* specText)
{
    // Used for "%m" and for conversion texts passed on as written. These take nothing from the
    // caller's list, so a 0 is passed in its place.
    int n = snprintf(out.Tail(), out.TailSize(), specText, 0);
    if (n < 0)
        return false;
    out.Advance(static_cast<size_t>(n));
    return true;
}
} // namespace

int V_FormatLogText(char* dest, size_t destSize, const char* format, va_list args)
{
    COutput out(dest, destSize);
    const char* p = format;
    va_list ap;
    // ap is advanced one argument per conversion in format order, including the ints taken by "*"
    // widths and precisions.
    va_copy(ap, args);

    while (*p)
    {
        // Literal text between conversions is copied in one piece.
        const char* percent = strchr(p, '%');
        if (!percent)
        {
            out.Put(p, strlen(p));
            break;
        }
        out.Put(p, static_cast<size_t>(percent - p));
        p = percent + 1;

        // Positional arguments ("%1$s", "%*2$d") take the arguments in any
        // order: leave the whole format to the C library, from the start and
        // with the untouched argument list.
        {
            const char* q = p;
            // The scan stops at the first character that cannot be part of a spec. Only a '$'
            // there sends the format to the library, so "%5d" continues here while "%2$s" does
            // not.
            while (BSpecCharacter(*q))
                ++q;
            if (*q == '$')
            {
                // Any text already put into dest is overwritten by vsnprintf from the start.
                va_end(ap);
                return vsnprintf(dest, destSize, format, args);
            }
        }

        Spec spec;
        const char* flagsStart = p;
        for (;; ++p)
        {
            if (*p == '-')
                spec.left = true;
            else if (*p == '+')
                spec.plus = true;
            else if (*p == ' ')
                spec.space = true;
            else if (*p == '#')
                spec.alternate = true;
            else if (*p == '0')
                spec.zero = true;
            else if (*p == '\'' || *p == 'I')
                spec.other = true;
            else
                break;
        }
        // Flags for the C library, without '-' (re-added from spec.left,
        // which a negative "*" width may also set).
        char flagsText[8];
        size_t flagsSize = 0;
        // Each flag is passed once, and at most eight distinct flags are kept.
        for (const char* f = flagsStart; f < p && flagsSize < sizeof(flagsText); ++f)
            if (*f != '-' && memchr(flagsText, *f, flagsSize) == nullptr)
                flagsText[flagsSize++] = *f;

        if (*p == '*')
        {
            int width = va_arg(ap, int);
            // A negative width means the '-' flag plus its magnitude. Widening to long before
            // negating keeps INT_MIN from overflowing.
            if (width < 0)
            {
                spec.left = true;
                spec.width = -static_cast<long>(width);
            }
            else
            {
                spec.width = width;
            }
            ++p;
        }
        else if (!ReadNumber(p, &spec.width))
        {
            va_end(ap);
            return -1;
        }
        if (*p == '.')
        {
            ++p;
            if (*p == '*')
            {
                int precision = va_arg(ap, int);
                // A negative precision counts as none: "%.*f" with -1 uses the default 6 fraction
                // digits.
                spec.precision = precision < 0 ? -1 : precision;
                ++p;
            }
            else if (!ReadNumber(p, &spec.precision))
            {
                va_end(ap);
                return -1;
            }
        }

        // The modifier text is kept as written, so rebuilt conversion texts pass the same length
        // to the library.
        const char* lengthStart = p;
        switch (*p)
        {
        case 'h':
            spec.length = p[1] == 'h' ? ELength::Char : ELength::Short;
            p += p[1] == 'h' ? 2 : 1;
            break;
        case 'l':
            spec.length = p[1] == 'l' ? ELength::LongLong : ELength::Long;
            p += p[1] == 'l' ? 2 : 1;
            break;
        case 'q':
            spec.length = ELength::LongLong;
            ++p;
            break;
        case 'L':
            spec.length = ELength::LongDouble;
            ++p;
            break;
        case 'j':
            spec.length = ELength::IntMax;
            ++p;
            break;
        case 'z':
        case 'Z':
            spec.length = ELength::Size;
            ++p;
            break;
        case 't':
            spec.length = ELength::PtrDiff;
            ++p;
            break;
        default:
            break;
        }
        size_t lengthTextSize = static_cast<size_t>(p - lengthStart);
        // A format ending right after a conversion's flags or numbers leaves conversion 0 and p on
        // the terminator. The loop then ends after the default case passes the rest to the
        // library.
        spec.conversion = *p;
        if (*p)
            ++p;

        // Rebuilt texts stay far below 96 bytes, since widths and precisions never exceed ten
        // digits.
        char specText[96];
        auto buildSpecText = [&] {
            BuildSpecText(spec, lengthStart, lengthTextSize, flagsText, flagsSize, specText,
                          sizeof(specText));
        };
        bool ok = true;

        switch (spec.conversion)
        {
        case 'd':
        case 'i':
        {
            intmax_t value;
            switch (spec.length)
            {
            case ELength::Char:
                // Sign-extends the low byte: 0xff gives 0x7f - 0x80 = -1, and 0x7f gives 0xff -
                // 0x80 = 127.
                value = ((va_arg(ap, int) & 0xff) ^ 0x80) - 0x80; // as a signed char
                break;
            case ELength::Short:
                value = static_cast<short>(va_arg(ap, int));
                break;
            case ELength::Long:
                value = va_arg(ap, long);
                break;
            case ELength::LongLong:
            case ELength::LongDouble: // "%Ld" is long long in this C library
                value = va_arg(ap, long long);
                break;
            case ELength::IntMax:
                value = va_arg(ap, intmax_t);
                break;
            case ELength::Size:
                value = va_arg(ap, ssize_t);
                break;
            case ELength::PtrDiff:
                value = va_arg(ap, ptrdiff_t);
                break;
            default:
                value = va_arg(ap, int);
                break;
            }
            // Flags such as grouping are left to the C library, which is given the value already
            // read and widened.
            if (spec.other)
            {
                // Rebuilt with the length of the value passed on.
                BuildSpecText(spec, "ll", 2, flagsText, flagsSize, specText, sizeof(specText));
                ok = LibraryConversion(out, specText, static_cast<long long>(value));
                break;
            }
            // Negating in unsigned arithmetic gives the magnitude even for the most negative
            // value, which has no positive signed counterpart.
            uintmax_t magnitude =
                value < 0 ? 0 - static_cast<uintmax_t>(value) : static_cast<uintmax_t>(value);
            FormatInteger(out, spec, magnitude, value < 0);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'b': // binary: the C library reads an unsigned argument for it too
        case 'B':
        {
            uintmax_t value;
            // Char and short arguments arrive promoted to int, so they are read as unsigned and
            // cut back to their own width.
            switch (spec.length)
            {
            case ELength::Char:
                value = static_cast<unsigned char>(va_arg(ap, unsigned));
                break;
            case ELength::Short:
                value = static_cast<unsigned short>(va_arg(ap, unsigned));
                break;
            case ELength::Long:
                value = va_arg(ap, unsigned long);
                break;
            case ELength::LongLong:
            case ELength::LongDouble:
                value = va_arg(ap, unsigned long long);
                break;
            case ELength::IntMax:
                value = va_arg(ap, uintmax_t);
                break;
            case ELength::Size:
                value = va_arg(ap, size_t);
                break;
            case ELength::PtrDiff:
                value = static_cast<uintmax_t>(va_arg(ap, ptrdiff_t));
                break;
            default:
                value = va_arg(ap, unsigned);
                break;
            }
            // As for signed conversions, the widened value goes to the library with an "ll"
            // modifier.
            if (spec.other)
            {
                BuildSpecText(spec, "ll", 2, flagsText, flagsSize, specText, sizeof(specText));
                ok = LibraryConversion(out, specText, static_cast<unsigned long long>(value));
                break;
            }
            FormatInteger(out, spec, value, false);
            break;
        }
        case 'c':
            // Only "%lc" needs the library. A plain character is the low byte of its int argument,
            // padded to the width only.
            if (spec.length == ELength::Long)
            {
                buildSpecText();
                ok = LibraryConversion(out, specText, va_arg(ap, wint_t));
            }
            else
            {
                char c = static_cast<char>(static_cast<unsigned char>(va_arg(ap, int)));
                PadAndPut(out, spec, &c, 1);
            }
            break;
        case 's':
            if (spec.length == ELength::Long)
            {
                buildSpecText();
                ok = LibraryConversion(out, specText, va_arg(ap, const wchar_t*));
            }
            else
            {
                const char* text = va_arg(ap, const char*);
                size_t length;
                // For example, "%.3s" of a null string prints nothing but padding.
                if (!text)
                {
                    // As the C library prints a null string.
                    text = spec.precision < 0 || spec.precision >= 6 ? "(null)" : "";
                    length = strlen(text);
                }
                else
                {
                    // strnlen stops at the precision, so a string printed with "%.Ns" need not be
                    // zero-terminated within its first N bytes.
                    length = spec.precision >= 0 ? strnlen(text, static_cast<size_t>(spec.precision))
                                                 : strlen(text);
                }
                PadAndPut(out, spec, text, length);
            }
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            // "ll" and "q" mean long double here, as "L" does.
            if (spec.length == ELength::LongDouble || spec.length == ELength::LongLong)
            {
                buildSpecText();
                ok = LibraryConversion(out, specText, va_arg(ap, long double));
            }
            else
            {
                double value = va_arg(ap, double);
                // Only "%f" and "%F" without grouping flags take the exact fast path. For finite
                // values the two print the same, since only digits appear.
                if ((spec.conversion == 'f' || spec.conversion == 'F') && !spec.other &&
                    BFixedFastPath(spec, value))
                {
                    FormatFixed(out, spec, value);
                }
                else
                {
                    buildSpecText();
                    ok = LibraryConversion(out, specText, value);
                }
            }
            break;
        case 'p':
            buildSpecText();
            ok = LibraryConversion(out, specText, va_arg(ap, void*));
            break;
        case 'C':
            buildSpecText();
            ok = LibraryConversion(out, specText, va_arg(ap, wint_t));
            break;
        case 'S':
            buildSpecText();
            ok = LibraryConversion(out, specText, va_arg(ap, const wchar_t*));
            break;
        case 'm':
            buildSpecText();
            ok = LibraryConversion(out, specText);
            break;
        case 'n':
        {
            // The count so far, stored as the length asks.
            void* target = va_arg(ap, void*);
            // The count includes characters cut off by a small buffer, as it would be from
            // snprintf.
            size_t count = out.Length();
            switch (spec.length)
            {
            case ELength::Char:
                *static_cast<signed char*>(target) = static_cast<signed char>(count);
                break;
            case ELength::Short:
                *static_cast<short*>(target) = static_cast<short>(count);
                break;
            case ELength::Long:
                *static_cast<long*>(target) = static_cast<long>(count);
                break;
            case ELength::LongLong:
            case ELength::LongDouble:
                *static_cast<long long*>(target) = static_cast<long long>(count);
                break;
            case ELength::IntMax:
                *static_cast<intmax_t*>(target) = static_cast<intmax_t>(count);
                break;
            case ELength::Size:
                *static_cast<ssize_t*>(target) = static_cast<ssize_t>(count);
                break;
            case ELength::PtrDiff:
                *static_cast<ptrdiff_t*>(target) = static_cast<ptrdiff_t>(count);
                break;
            default:
                *static_cast<int*>(target) = static_cast<int>(count);
                break;
            }
            break;
        }
        case '%':
            // Only a bare "%%" is written here. With flags or numbers in between, such as "%5%",
            // the text goes to the library.
            if (p - percent == 2)
            {
                out.Put('%');
                break;
            }
            [[fallthrough]];
        default:
        {
            // Anything else, including a format cut off after '%', as the
            // C library writes it.
            char rest[96];
            size_t restLength = static_cast<size_t>(p - percent);
            // A conversion text of 96 characters or more fails the whole format.
            if (restLength >= sizeof(rest))
            {
                ok = false;
                break;
            }
            memcpy(rest, percent, restLength);
            rest[restLength] = '\0';
            ok = LibraryConversion(out, rest);
            break;
        }
        }
        // On failure, dest holds the text formatted so far, zero-terminated, and the result is -1.
        if (!ok)
        {
            va_end(ap);
            out.Terminate();
            return -1;
        }
    }
    va_end(ap);
    out.Terminate();
    // The full length must fit the int result. Above INT_MAX, -1 is returned although the buffer
    // still holds the cut text.
    if (out.Length() > static_cast<size_t>(INT_MAX))
        return -1;
    // As with vsnprintf, a result of destSize or more means the text was cut.
    return static_cast<int>(out.Length());
}

int V_FormatLogTextArgs(char* dest, size_t destSize, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = V_FormatLogText(dest, destSize, format, args);
    va_end(args);
    return n;
}
