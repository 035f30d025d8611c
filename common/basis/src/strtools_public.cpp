/*
 * Collects ASCII string helpers, UTF-8/UTF-16 conversion and URL escaping. Case changes and
 * case-insensitive matching touch only A–Z and a–z, so other bytes, including UTF-8 sequences,
 * pass through unchanged. One UTF-8 decoder serves two callers: the UTF-8→UTF-16 converter, which
 * throws std::range_error on bad input, and RepairUTF8, which replaces each bad byte with '?'. The
 * URL encoders share one routine that takes an escape test and a space rule; the decoders share
 * another that can work in place. The URL helpers and ReturnStdString write an empty string when
 * the result does not fit.
 */
#include "strtools_public.h"

#include "vrassert.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <strings.h>

namespace
{
char AsciiToLower(char c)
{
    // Bytes at or above 0x80 fall outside both ranges and are returned unchanged, whatever the
    // locale.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

char AsciiToUpper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    // Strings of different lengths cannot match, and this check also keeps b[i] inside b for every
    // i.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        if (AsciiToLower(a[i]) != AsciiToLower(b[i]))
            return false;
    }
    return true;
}

// Null pointers sort first so the comparisons below never dereference one.
bool CompareNulls(const char* a, const char* b, int* result)
{
    if (a && b)
        return false;
    *result = (a == b) ? 0 : (a ? 1 : -1);
    return true;
}

// ---- UTF-8 -------------------------------------------------------------------

constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool IsSurrogate(char32_t cp)
{
    return cp >= 0xD800 && cp <= 0xDFFF;
}

// Decodes one code point at `p` (with `avail` > 0 bytes left). Returns its
// length in bytes, or 0 when no valid code point starts here: a stray
// continuation byte, an over-long form, an encoded surrogate, a value above
// U+10FFFF, or a sequence cut short by the end of the input.
size_t DecodeUtf8(const unsigned char* p, size_t avail, char32_t* cp)
{
    const unsigned char b0 = p[0];
    if (b0 < 0x80)
    {
        *cp = b0;
        return 1;
    }
    size_t length;
    // Each lead byte narrows the range its second byte may take, so a single range test on p[1]
    // settles the value limits before anything is decoded.
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    char32_t value;
    // Lead bytes 0xC0 and 0xC1 could only encode values below 0x80.
    if (b0 < 0xC2)
        return 0; // continuation byte, or a two-byte over-long form
    if (b0 < 0xE0)
    {
        length = 2;
        value = b0 & 0x1F;
    }
    else if (b0 < 0xF0)
    {
        length = 3;
        value = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0; // over-long
        else if (b0 == 0xED)
            hi = 0x9F; // surrogates
    }
    else if (b0 < 0xF5)
    {
        length = 4;
        value = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90; // over-long
        else if (b0 == 0xF4)
            hi = 0x8F; // above U+10FFFF
    }
    else
    {
        // Lead bytes from 0xF5 up could only start values past U+10FFFF or are not lead bytes at
        // all.
        return 0;
    }
    // The length check comes first, so no byte past the end of the input is read.
    if (avail < length || p[1] < lo || p[1] > hi)
        return 0;
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, which is U+00E9 with length 2.
    value = (value << 6) | (p[1] & 0x3F);
    for (size_t i = 2; i < length; ++i)
    {
        // Later bytes only have to be continuation bytes, because the second byte already fixed
        // the limits.
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (p[i] & 0x3F);
    }
    *cp = value;
    return length;
}

// The only caller passes values up to U+10FFFF, and the last branch takes everything from 0x10000
// up.
void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80)
    {
        out += static_cast<char>(cp);
    }
    else if (cp < 0x800)
    {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    else if (cp < 0x10000)
    {
        // Example: U+20AC takes this branch and becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string Utf16ToUtf8(const wchar_t* in, size_t length)
{
    std::string out;
    // One byte per input unit is the least the output needs; longer encodings grow the string as
    // they go.
    out.reserve(length);
    for (size_t i = 0; i < length; ++i)
    {
        char32_t unit = static_cast<char32_t>(in[i]);
        // A high surrogate must be followed by a low one, and together they make one code point,
        // e.g. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF)
        {
            // At the end of the input the missing partner reads as 0, which fails the range test
            // and throws.
            const char32_t low = (i + 1 < length) ? static_cast<char32_t>(in[i + 1]) : 0;
            if (low < 0xDC00 || low > 0xDFFF)
                throw std::range_error("wstring_convert::to_bytes");
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        }
        else if (IsSurrogate(unit) || unit > kMaxCodePoint)
        {
            // A lone low surrogate cannot be encoded, nor can a unit above U+10FFFF, which can
            // occur where wchar_t is 32 bits wide.
            throw std::range_error("wstring_convert::to_bytes");
        }
        AppendUtf8(out, unit);
    }
    return out;
}

std::wstring Utf8ToUtf16(const char* in, size_t length)
{
    std::wstring out;
    out.reserve(length);
    const auto* p = reinterpret_cast<const unsigned char*>(in);
    size_t i = 0;
    while (i < length)
    {
        char32_t cp;
        const size_t n = DecodeUtf8(p + i, length - i, &cp);
        // Any invalid sequence aborts the whole conversion and no partial result is returned.
        if (n == 0)
            throw std::range_error("wstring_convert::from_bytes");
        // Code points above U+FFFF are always split into a surrogate pair, whatever the width of
        // wchar_t: 0x1F600 - 0x10000 = 0xF600 gives D83D and DE00.
        if (cp >= 0x10000)
        {
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        }
        else
        {
            out += static_cast<wchar_t>(cp);
        }
        i += n;
    }
    return out;
}
} // namespace

// ---- Comparison and tests ----------------------------------------------------

int stricmp(const char* a, const char* b)
{
    int result;
    if (CompareNulls(a, b, &result))
        return result;
    // Reached only with two non-null strings, so strcasecmp never sees a null.
    return strcasecmp(a, b);
}

int strnicmp(const char* a, const char* b, size_t n)
{
    int result;
    if (CompareNulls(a, b, &result))
        return result;
    return strncasecmp(a, b, n);
}

bool StringHasPrefix(std::string_view s, std::string_view prefix)
{
    // Case is ignored for ASCII letters only, e.g. ("Hello", "HE") is true; an empty prefix always
    // matches.
    return s.size() >= prefix.size() && EqualsIgnoringCase(s.substr(0, prefix.size()), prefix);
}

bool StringHasPrefixCaseSensitive(std::string_view s, std::string_view prefix)
{
    // When s is shorter than prefix, the cut substring is shorter too and cannot equal it.
    return s.substr(0, std::min(s.size(), prefix.size())) == prefix;
}

bool StringHasSuffix(std::string_view s, std::string_view suffix)
{
    return s.size() >= suffix.size() && EqualsIgnoringCase(s.substr(s.size() - suffix.size()), suffix);
}

bool StringHasSuffixCaseSensitive(std::string_view s, std::string_view suffix)
{
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// ---- Building and changing strings -------------------------------------------

std::string StringReplace(std::string_view s, std::string_view from, std::string_view to)
{
    // An empty pattern would match at every position, so the input comes back unchanged.
    if (from.empty())
        return std::string(s);
    std::string result;
    size_t pos = 0;
    // Matches are replaced left to right without overlap, and the search resumes after each match:
    // ("aaa", "aa", "b") gives "ba", and text inserted from `to` is never searched again.
    for (size_t found; (found = s.find(from, pos)) != std::string_view::npos; pos = found + from.size())
    {
        result.append(s.substr(pos, found - pos));
        result.append(to);
    }
    result.append(s.substr(pos));
    return result;
}

std::string StringToUpper(std::string_view s)
{
    std::string result(s);
    std::transform(result.begin(), result.end(), result.begin(), AsciiToUpper);
    return result;
}

std::string StringToLower(std::string_view s)
{
    std::string result(s);
    std::transform(result.begin(), result.end(), result.begin(), AsciiToLower);
    return result;
}

std::string TrimTrailingWhitespace(std::string_view s)
{
    // Only space, tab, newline and carriage return count as whitespace here.
    const size_t last = s.find_last_not_of(" \t\n\r");
    if (last == std::string_view::npos)
        return std::string(s);
    return std::string(s.substr(0, last + 1));
}

void V_StripExtension(std::string& s)
{
    // The last dot counts only when no path separator follows it: "a/b.txt" becomes "a/b", while
    // "a.d/file" is left alone.
    const size_t dot = s.rfind('.');
    if (dot == std::string::npos)
        return;
    const size_t slash = s.rfind('/');
    const size_t backslash = s.rfind('\\');
    if ((slash != std::string::npos && slash > dot) || (backslash != std::string::npos && backslash > dot))
        return;
    s.erase(dot);
}

void strcpy_safe(char* dst, size_t size, const char* src)
{
    if (!dst || size == 0)
        return;
    // strnlen stops at size - 1, so a longer src is cut to leave room for the terminator; a null
    // src gives an empty string.
    const size_t length = src ? strnlen(src, size - 1) : 0;
    if (length)
        memcpy(dst, src, length);
    dst[length] = '\0';
    dst[size - 1] = '\0';
}

uint32_t ReturnStdString(const std::string& s, char* buffer, uint32_t size)
{
    // The returned size counts the terminator and is capped at UINT32_MAX, so a call with a null
    // or zero-size buffer only reports the size.
    const size_t needed = s.size() + 1;
    const uint32_t result = needed > std::numeric_limits<uint32_t>::max()
                                ? std::numeric_limits<uint32_t>::max()
                                : static_cast<uint32_t>(needed);
    if (!buffer || size == 0)
        return result;
    // A buffer that is too small gets an empty string rather than a cut one, but the full size is
    // still returned so the caller can size a new buffer.
    if (needed > size)
    {
        buffer[0] = '\0';
        return result;
    }
    memcpy(buffer, s.c_str(), needed);
    return result;
}

std::string FormatV(const char* format, va_list args)
{
    if (!format)
    {
        VR_ASSERT_MSG(false, "Format string parse failure");
        return {};
    }
    char buffer[4096];
    va_list copy;
    // vsnprintf consumes the list it is given, so each pass works on its own copy and `args` stays
    // usable for the second pass.
    va_copy(copy, args);
    const int needed = vsnprintf(buffer, sizeof(buffer), format, copy);
    va_end(copy);
    if (needed < 0)
    {
        VR_ASSERT_MSG(false, "Format string parse failure");
        return {};
    }
    // Up to 4095 characters fit the stack buffer together with the terminator.
    if (static_cast<size_t>(needed) < sizeof(buffer))
        return std::string(buffer, static_cast<size_t>(needed));

    // Too long for the stack buffer: format again into exactly the needed size
    // (the string's own terminator slot takes vsnprintf's terminator).
    std::string result(static_cast<size_t>(needed), '\0');
    va_copy(copy, args);
    const int written = vsnprintf(result.data(), result.size() + 1, format, copy);
    va_end(copy);
    if (written < 0)
    {
        VR_ASSERT_MSG(false, "Format string parse failure");
        return {};
    }
    // Keeps the length right if the second pass reports fewer characters than the first did.
    result.resize(std::min(result.size(), static_cast<size_t>(written)));
    return result;
}

std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string result = FormatV(format, args);
    va_end(args);
    return result;
}

std::string Uint64ToString(uint64_t value)
{
    return Format("%llu", static_cast<unsigned long long>(value));
}

uint64_t StringToUint64(const std::string& s)
{
    // Base 0 follows the C prefixes: "0x1F" gives 31 and "010" gives 8; text with no leading
    // number gives 0.
    return strtoull(s.c_str(), nullptr, 0);
}

std::string IpToString(uint32_t ip)
{
    return Format("%d.%d.%d.%d", static_cast<int>((ip >> 24) & 0xFF), static_cast<int>((ip >> 16) & 0xFF),
                  static_cast<int>((ip >> 8) & 0xFF), static_cast<int>(ip & 0xFF));
}

std::string IpAndPortToString(uint32_t ip, uint16_t port)
{
    return Format("%d.%d.%d.%d:%u", static_cast<int>((ip >> 24) & 0xFF), static_cast<int>((ip >> 16) & 0xFF),
                  static_cast<int>((ip >> 8) & 0xFF), static_cast<int>(ip & 0xFF),
                  static_cast<unsigned>(port));
}

char cIntToHexDigit(int value)
{
    // Masking keeps negative values in range too (two's complement modulo 16).
    return "0123456789ABCDEF"[static_cast<unsigned>(value) & 0xF];
}

int iHexCharToInt(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // -1 marks a non-hex character, and the URL decoder then keeps that escape as written.
    return -1;
}

std::vector<std::string> TokenizeString(std::string_view s, char delimiter)
{
    std::vector<std::string> pieces;
    // Empty input gives no pieces, but empty fields are kept elsewhere: "a,,b" gives "a", "", "b",
    // and "a," gives "a", "".
    if (s.empty())
        return pieces;
    size_t start = 0;
    for (;;)
    {
        const size_t found = s.find(delimiter, start);
        if (found == std::string_view::npos)
        {
            pieces.emplace_back(s.substr(start));
            return pieces;
        }
        pieces.emplace_back(s.substr(start, found - start));
        start = found + 1;
    }
}

// ---- UTF conversions -----------------------------------------------------------

std::string UTF16to8(const std::wstring& in)
{
    return Utf16ToUtf8(in.data(), in.size());
}

std::string UTF16to8(const wchar_t* in)
{
    if (!in)
        return {};
    // A null pointer gives an empty string and never reaches wcslen.
    return Utf16ToUtf8(in, wcslen(in));
}

std::wstring UTF8to16(const std::string& in)
{
    return Utf8ToUtf16(in.data(), in.size());
}

std::wstring UTF8to16(const char* in)
{
    if (!in)
        return {};
    return Utf8ToUtf16(in, strlen(in));
}

bool RepairUTF8(const char* begin, const char* end, std::string& out)
{
    out.clear();
    // An empty range, including two null pointers, counts as valid UTF-8 and leaves out empty.
    if (begin == end)
        return true;
    // A null bound paired with a non-null one, or a reversed range, returns false with out left
    // empty.
    if (!begin || !end || end < begin)
        return false;
    const size_t length = static_cast<size_t>(end - begin);
    out.reserve(length);
    const auto* p = reinterpret_cast<const unsigned char*>(begin);
    bool clean = true;
    size_t i = 0;
    while (i < length)
    {
        char32_t cp;
        const size_t n = DecodeUtf8(p + i, length - i, &cp);
        if (n == 0)
        {
            // Each byte that starts no valid code point becomes one '?', and decoding resumes at
            // the next byte, so "a", C3, "(" gives "a?(".
            out += '?';
            clean = false;
            ++i;
            continue;
        }
        // Valid sequences are copied byte for byte, not re-encoded.
        out.append(begin + i, n);
        i += n;
    }
    // False means at least one byte was replaced.
    return clean;
}

bool RepairUTF8(const std::string& in, std::string& out)
{
    return RepairUTF8(in.data(), in.data() + in.size(), out);
}

// ---- URL encoding ----------------------------------------------------------------

namespace
{
bool IsAsciiAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
} // namespace

bool CharNeedsEscape_Component(char c)
{
    // Only the unreserved set for a single URL component passes through, so for example '/' and
    // '~' are escaped.
    return !(IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_');
}

bool CharNeedsEscape_FullPath(char c)
{
    // The range '-' to ':' covers '-', '.', '/', the digits and ':', so path separators and a port
    // colon pass through unescaped.
    return !(IsAsciiAlnum(c) || c == '_' || (c >= '-' && c <= ':'));
}

void V_URLEncodeInternal(char* dst, size_t dstSize, const char* src, size_t srcLen, bool usePlusForSpace,
                         bool (*pfnNeedsEscape)(char))
{
    if (!dst || dstSize == 0)
        return;
    dst[0] = '\0';
    // A destination of fewer than three bytes gives an empty result at once.
    if (!src || srcLen == 0 || dstSize < 3 || !pfnNeedsEscape)
        return;

    size_t written = 0;
    for (size_t i = 0; i < srcLen; ++i)
    {
        // All or nothing: every byte may need three bytes of room.
        if (written + 2 >= dstSize)
        {
            // Example: with dstSize 4, "ab" is written, but at the third byte written is 2 and 2 +
            // 2 >= 4, so "abc" gives an empty string.
            dst[0] = '\0';
            return;
        }
        const char c = src[i];
        if (!pfnNeedsEscape(c))
        {
            dst[written++] = c;
        }
        else if (c == ' ' && usePlusForSpace)
        {
            // A space becomes '+' only in the form-encoding variant; otherwise it goes out as %20.
            dst[written++] = '+';
        }
        else
        {
            // Converted to unsigned so that a byte above 0x7F splits into two hex digits, e.g.
            // 0xE9 gives "%E9".
            const auto byte = static_cast<unsigned char>(c);
            dst[written++] = '%';
            dst[written++] = cIntToHexDigit(byte >> 4);
            dst[written++] = cIntToHexDigit(byte & 0xF);
        }
    }
    // written reaches dstSize only when the last byte filled all three remaining slots, and then
    // the result is dropped.
    if (written < dstSize)
        dst[written] = '\0';
    else
        dst[0] = '\0';
}

void V_URLEncode(char* dst, size_t dstSize, const char* src, size_t srcLen)
{
    V_URLEncodeInternal(dst, dstSize, src, srcLen, true, CharNeedsEscape_Component);
}

void V_URLEncodeNoPlusForSpace(char* dst, size_t dstSize, const char* src, size_t srcLen)
{
    V_URLEncodeInternal(dst, dstSize, src, srcLen, false, CharNeedsEscape_Component);
}

void V_URLEncodeFullPath(char* dst, size_t dstSize, const char* src, size_t srcLen)
{
    V_URLEncodeInternal(dst, dstSize, src, srcLen, false, CharNeedsEscape_FullPath);
}

size_t V_URLDecodeInternal(char* dst, size_t dstSize, const char* src, size_t srcLen, bool usePlusForSpace)
{
    if (!dst || dstSize == 0)
        return 0;
    if (!src)
        srcLen = 0;
    // The destination must hold at least srcLen bytes, because undecoded input can be copied
    // through at full length; otherwise the result is empty.
    if (dstSize < srcLen)
    {
        dst[0] = '\0';
        return 0;
    }

    // Output never outgrows input, so `out <= i` throughout and the
    // destination (at least srcLen bytes) is never overrun; in-place decoding
    // reads each byte before the write that could overwrite it.
    size_t out = 0;
    size_t i = 0;
    while (i < srcLen)
    {
        const char c = src[i];
        if (c == '+' && usePlusForSpace)
        {
            dst[out++] = ' ';
            ++i;
        }
        else if (c == '%')
        {
            // Example: "ab%4" stops at the '%' and gives "ab".
            if (srcLen - i < 3)
                break; // a cut-off escape is dropped with what follows it
            const char high = src[i + 1];
            const char low = src[i + 2];
            const int highValue = iHexCharToInt(high);
            const int lowValue = iHexCharToInt(low);
            // A '%' that is not followed by two hex digits is copied as three literal characters,
            // so "%zz" stays "%zz".
            if (highValue >= 0 && lowValue >= 0)
            {
                // Example: "%41" becomes 'A'.
                dst[out++] = static_cast<char>((highValue << 4) | lowValue);
            }
            else
            {
                dst[out++] = '%';
                dst[out++] = high;
                dst[out++] = low;
            }
            i += 3;
        }
        else
        {
            dst[out++] = c;
            ++i;
        }
    }
    // Example: "abc" into three bytes decodes to three characters and leaves no room for the
    // terminator, so the call returns 0 with an empty string, while "%41" into three bytes gives
    // "A".
    if (out < dstSize)
    {
        dst[out] = '\0';
        return out;
    }
    // No room for the terminator: hand back an empty string rather than an
    // unterminated one.
    dst[0] = '\0';
    return 0;
}

size_t V_URLDecode(char* dst, size_t dstSize, const char* src, size_t srcLen)
{
    return V_URLDecodeInternal(dst, dstSize, src, srcLen, true);
}

size_t V_URLDecodeNoPlusForSpace(char* dst, size_t dstSize, const char* src, size_t srcLen)
{
    return V_URLDecodeInternal(dst, dstSize, src, srcLen, false);
}
