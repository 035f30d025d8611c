/*
 * Unit tests for the string helpers, run under GoogleTest. Most tests keep a table of cases and
 * walk it in a loop, with SCOPED_TRACE or a streamed message naming the input that failed. Any
 * function that writes into a caller's buffer gets a GuardedBuffer, which pads the handed-over
 * size with guard bytes so that an overrun shows up as a changed byte. Assertion failures are
 * observed through CAssertCounter, which must exist before the calls whose asserts it counts.
 */
#include "strtools_public.h"

#include "recorders.h"
#include "vrassert.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace
{
using basistest::CAssertCounter;

// Fill value for the padding. Any other byte at or beyond the handed-over size means the function
// under test wrote there.
constexpr char kGuard = '#';

// A buffer larger than the size handed to the function under test, so that
// any write past that size shows up as a changed guard byte.
struct GuardedBuffer
{
    // The whole vector starts as guard bytes, the usable part included. For a size of 5 it holds
    // 21 bytes, and TailIntact checks indices 5 through 20.
    explicit GuardedBuffer(size_t size) : size(size), bytes(size + 16, kGuard) {}
    char* data() { return bytes.data(); }
    // Reads up to the first zero byte, so the result only means something after the function under
    // test has written a terminator inside the buffer.
    std::string Text() const { return std::string(bytes.data()); }
    bool TailIntact() const
    {
        // Only the bytes from size onward are checked. What was written inside the usable part is
        // judged by the caller.
        for (size_t i = size; i < bytes.size(); ++i)
        {
            if (bytes[i] != kGuard)
                return false;
        }
        return true;
    }
    size_t size;
    std::vector<char> bytes;
};

} // namespace

// Only the sign of each comparison is checked, not its exact value. With a length of 6, strnicmp
// compares 'Prefix' against 'prefix' and never reaches the differing seventh characters. With 7 it
// does reach them.
TEST(StrTools, CaseInsensitiveCompare)
{
    EXPECT_EQ(stricmp("Hello", "hELLO"), 0);
    EXPECT_LT(stricmp("abc", "ABD"), 0);
    EXPECT_GT(stricmp("b", "A"), 0);
    EXPECT_EQ(strnicmp("PrefixA", "prefixB", 6), 0);
    EXPECT_NE(strnicmp("PrefixA", "prefixB", 7), 0);
    // Null pointers are ordered instead of dereferenced.
    EXPECT_EQ(stricmp(nullptr, nullptr), 0);
    // A null pointer sorts before any string, even an empty one. The strnicmp case below shows the
    // same ordering from the other side.
    EXPECT_LT(stricmp(nullptr, ""), 0);
    EXPECT_GT(strnicmp("", nullptr, 3), 0);
}

TEST(StrTools, PrefixAndSuffixTests)
{
    struct Case
    {
        const char* s;
        const char* affix;
        bool prefix, prefixCs, suffix, suffixCs;
    };
    // Each row gives the expected answer of all four checks for one string and affix. An empty
    // affix matches at both ends of any string. An affix longer than the string matches at neither
    // end.
    const Case cases[] = {
        {"file:///tmp", "FILE://", true, false, false, false},
        {"file:///tmp", "file://", true, true, false, false},
        {"Image.PNG", ".png", false, false, true, false},
        {"Image.PNG", ".PNG", false, false, true, true},
        {"abc", "", true, true, true, true},
        {"", "", true, true, true, true},
        {"ab", "abc", false, false, false, false},
        {"", "a", false, false, false, false},
        {"abc", "abc", true, true, true, true},
        {"aXc", "AxC", true, false, true, false},
        // Only ASCII letters fold; other bytes compare exactly.
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T", false, false, false, false},
    };
    for (const Case& c : cases)
    {
        // Names the string and affix in every failure, since one row drives four expectations.
        SCOPED_TRACE(std::string(c.s) + " / " + c.affix);
        EXPECT_EQ(StringHasPrefix(c.s, c.affix), c.prefix);
        EXPECT_EQ(StringHasPrefixCaseSensitive(c.s, c.affix), c.prefixCs);
        EXPECT_EQ(StringHasSuffix(c.s, c.affix), c.suffix);
        EXPECT_EQ(StringHasSuffixCaseSensitive(c.s, c.affix), c.suffixCs);
    }
}

TEST(StrTools, StringReplace)
{
    struct Case
    {
        std::string s, from, to, expected;
    };
    // An empty search string leaves the text unchanged rather than matching between characters.
    // The last row is built from std::string literals, so its zero byte is part of both the text
    // and the pattern, and the search goes by length rather than stopping at a terminator.
    const Case cases[] = {
        {"a-b-c", "-", "+", "a+b+c"},
        {"abc", "", "x", "abc"},
        // Inserted text is never searched again.
        {"aaa", "a", "aa", "aaaaaa"},
        {"xx", "x", "xyx", "xyxxyx"},
        // Matches do not overlap; the search resumes after each replacement.
        {"aaa", "aa", "b", "ba"},
        {"abab", "ab", "", ""},
        {"no match", "zz", "y", "no match"},
        {"", "a", "b", ""},
        {"a\0b"s, "\0"s, "/", "a/b"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.s + " / " + c.from + " / " + c.to);
        EXPECT_EQ(StringReplace(c.s, c.from, c.to), c.expected);
    }
}

TEST(StrTools, CaseMappingTouchesOnlyAsciiLetters)
{
    // Besides digits, punctuation and high bytes, this holds exactly one lower-case and one
    // upper-case letter, so only those two letters may change.
    const std::string mixed = "aZ09 _-\xC3\xA9\xFF~";
    EXPECT_EQ(StringToUpper(mixed), "AZ09 _-\xC3\xA9\xFF~");
    EXPECT_EQ(StringToLower(mixed), "az09 _-\xC3\xA9\xFF~");
    EXPECT_EQ(StringToUpper(""), "");
}

TEST(StrTools, TrimTrailingWhitespace)
{
    struct Case
    {
        std::string in, expected;
    };
    // Stripping walks back from the end over space, tab, CR and LF only. Leading and inner
    // whitespace is kept, tab included.
    const Case cases[] = {
        {"text \t\r\n \n", "text"},
        {"  lead and mid  x", "  lead and mid  x"},
        {"keep\vform\f", "keep\vform\f"}, // only space, tab, CR and LF count
        {"a\tb\t", "a\tb"},
        {"", ""},
        {" \t\r\n", " \t\r\n"}, // nothing but whitespace: unchanged
    };
    for (const Case& c : cases)
        EXPECT_EQ(TrimTrailingWhitespace(c.in), c.expected) << '"' << c.in << '"';
}

TEST(StrTools, StripExtension)
{
    struct Case
    {
        std::string in, expected;
    };
    // Only a dot after the last slash or backslash starts an extension. The dot is removed
    // together with everything after it, so 'a/b/file.tar.gz' loses only '.gz'. A name that is all
    // extension, such as '.hidden', becomes empty.
    const Case cases[] = {
        {"file.txt", "file"},
        {"a/b/file.tar.gz", "a/b/file.tar"},
        {"dir.d/file", "dir.d/file"},
        {"dir.d\\file", "dir.d\\file"},
        {"dir\\file.ext", "dir\\file"},
        {"noext", "noext"},
        {".hidden", ""},
        {"trailing.", "trailing"},
        {"", ""},
        {"a.b/c.d\\e", "a.b/c.d\\e"},
    };
    for (const Case& c : cases)
    {
        std::string s = c.in;
        // Works in place on a copy, so the table entry stays intact for the failure message.
        V_StripExtension(s);
        EXPECT_EQ(s, c.expected) << c.in;
    }
}

TEST(StrTools, StrcpySafeTruncatesAndTerminatesInsideTheBuffer)
{
    struct Case
    {
        const char* src;
        size_t size;
        std::string expected;
    };
    // The size counts the terminator. 'hello' needs 6 bytes, so a size of 5 keeps four characters
    // and a size of 1 keeps none. A null source gives an empty string.
    const Case cases[] = {
        {"hello", 16, "hello"}, {"hello", 6, "hello"}, {"hello", 5, "hell"},
        {"hello", 1, ""},       {nullptr, 8, ""},      {"", 4, ""},
    };
    for (const Case& c : cases)
    {
        GuardedBuffer buffer(c.size);
        strcpy_safe(buffer.data(), c.size, c.src);
        EXPECT_EQ(buffer.Text(), c.expected);
        // The last byte of the given size must be zero even when the text is shorter. For 'hello'
        // into 16, index 15 is therefore written as well, not left as a guard.
        EXPECT_EQ(buffer.bytes[c.size - 1], '\0');
        EXPECT_TRUE(buffer.TailIntact());
    }

    // A zero size means nothing may be written at all, not even a terminator.
    GuardedBuffer untouched(0);
    strcpy_safe(untouched.data(), 0, "abc");
    EXPECT_TRUE(untouched.TailIntact());
    strcpy_safe(nullptr, 10, "abc"); // must not crash

    char fixed[4];
    // The two-argument form takes its size from the array, here 4, so three characters plus the
    // terminator fit.
    strcpy_safe(fixed, "overflow");
    EXPECT_STREQ(fixed, "ove");
}

TEST(StrTools, ReturnStdString)
{
    const std::string s = "value";
    // The return value is the size needed including the terminator, 6 for 'value', whatever buffer
    // is passed or missing.
    EXPECT_EQ(ReturnStdString(s, nullptr, 100), 6u);

    GuardedBuffer none(0);
    EXPECT_EQ(ReturnStdString(s, none.data(), 0), 6u);
    EXPECT_TRUE(none.TailIntact());

    GuardedBuffer small(5);
    // One byte short of the needed size: the result is an empty string rather than a truncated
    // one, and the needed size is still reported.
    EXPECT_EQ(ReturnStdString(s, small.data(), 5), 6u);
    EXPECT_EQ(small.Text(), "");
    EXPECT_TRUE(small.TailIntact());

    GuardedBuffer exact(6);
    EXPECT_EQ(ReturnStdString(s, exact.data(), 6), 6u);
    EXPECT_EQ(exact.Text(), "value");
    EXPECT_TRUE(exact.TailIntact());

    GuardedBuffer empty(1);
    // An empty string still needs one byte, for its terminator.
    EXPECT_EQ(ReturnStdString("", empty.data(), 1), 1u);
    EXPECT_EQ(empty.Text(), "");
}

TEST(StrTools, FormatAnyLength)
{
    // The %lu conversion gets an unsigned long argument, so the conversion and its argument match.
    EXPECT_EQ(Format("%s-%lu.png", "shot", 42ul), "shot-42.png");
    EXPECT_EQ(Format("%s", ""), "");
    // Around the 4096-byte first attempt and well beyond it.
    for (size_t length : {4094u, 4095u, 4096u, 4097u, 10000u})
    {
        const std::string body(length, 'x');
        const std::string formatted = Format("<%s>%d", body.c_str(), 7);
        // The expected text is built by concatenation, so any truncated or padded output fails the
        // comparison.
        EXPECT_EQ(formatted, "<" + body + ">7") << length;
    }
}

TEST(StrTools, FormatFailureAssertsAndGivesEmptyString)
{
    // Created before the failing calls, so the count goes from 0 to 1 after the first call and to
    // 2 after the second.
    CAssertCounter asserts;
    // In the C locale a non-ASCII wide character cannot be converted, so
    // vsnprintf reports an error.
    EXPECT_EQ(Format("before %ls after", L"\u00e9"), "");
    ASSERT_EQ(asserts.Count(), 1u);
    EXPECT_EQ(asserts.Messages()[0], "Format string parse failure");

    const char* noFormat = nullptr;
    // A null format with a null argument list also gives an empty string and raises one more
    // assert.
    EXPECT_EQ(FormatV(noFormat, nullptr), "");
    EXPECT_EQ(asserts.Count(), 2u);
}

TEST(StrTools, NumbersAndAddresses)
{
    EXPECT_EQ(Uint64ToString(0), "0");
    // The largest value is printed in full, all twenty digits.
    EXPECT_EQ(Uint64ToString(UINT64_MAX), "18446744073709551615");

    struct Case
    {
        std::string in;
        uint64_t expected;
    };
    // A '0x' or '0X' prefix selects hex, a leading zero selects octal, and anything else is
    // decimal. Parsing skips leading spaces and stops at the first character that does not fit. It
    // gives 0 when no digit is read and saturates at UINT64_MAX on overflow.
    const Case cases[] = {
        {"42", 42},
        {"0x1F", 31},
        {"0X1f", 31},
        {"017", 15},
        {"42abc", 42},
        {"089", 0}, // octal stops at the 8
        {"  7", 7},
        {"abc", 0},
        {"", 0},
        {"18446744073709551615", UINT64_MAX},
        {"99999999999999999999999", UINT64_MAX},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StringToUint64(c.in), c.expected) << c.in;

    // The most significant byte of the address is printed first, so 0xC0A80001 comes out as
    // 192.168.0.1.
    EXPECT_EQ(IpToString(0xC0A80001u), "192.168.0.1");
    EXPECT_EQ(IpToString(0xFFFFFFFFu), "255.255.255.255");
    // The port follows a colon, in decimal; 65535 covers the full 16-bit range.
    EXPECT_EQ(IpAndPortToString(0x7F000001u, 8080), "127.0.0.1:8080");
    EXPECT_EQ(IpAndPortToString(0x0A000102u, 65535), "10.0.1.2:65535");
}

TEST(StrTools, HexDigits)
{
    // Only the low four bits of the value count. 16 and 26 wrap to 0 and A, and negative values
    // wrap the same way: -1 gives F and INT_MIN gives 0. Letters come out in upper case.
    const std::pair<int, char> digits[] = {{0, '0'},  {9, '9'},  {10, 'A'},  {15, 'F'},      {16, '0'},
                                           {26, 'A'}, {-1, 'F'}, {-16, '0'}, {INT_MIN, '0'}, {INT_MAX, 'F'}};
    for (auto [value, digit] : digits)
        EXPECT_EQ(cIntToHexDigit(value), digit) << value;

    // Both letter cases are accepted. Anything outside 0-9, a-f and A-F, a high byte included,
    // gives -1.
    const std::pair<char, int> values[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},
                                           {'F', 15}, {'g', -1}, {'G', -1}, {' ', -1}, {'\xFF', -1}};
    for (auto [c, value] : values)
        EXPECT_EQ(iHexCharToInt(c), value) << c;
}

TEST(StrTools, TokenizeString)
{
    using Pieces = std::vector<std::string>;
    struct Case
    {
        std::string in;
        char delimiter;
        Pieces expected;
    };
    // Every delimiter splits, so n delimiters give n+1 pieces, empty ones included: 'a==b' gives
    // three. An empty input gives no pieces at all rather than one empty piece.
    const Case cases[] = {
        {"ID=x", '=', {"ID", "x"}},
        {"a==b", '=', {"a", "", "b"}},
        {"a=", '=', {"a", ""}},
        {"=", '=', {"", ""}},
        {"=a", '=', {"", "a"}},
        {"", '=', {}},
        {"plain", '=', {"plain"}},
        {"2.14.5", '.', {"2", "14", "5"}},
        {"cmd  arg", ' ', {"cmd", "", "arg"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TokenizeString(c.in, c.delimiter), c.expected) << c.in;
}

TEST(StrTools, UtfConversionsRoundTrip)
{
    struct Case
    {
        std::string utf8;
        std::wstring utf16;
    };
    // Each row is checked in both directions. Rows written as explicit code units show the split
    // of code points above U+FFFF. The last row uses string literals so that its zero unit
    // survives.
    const Case cases[] = {
        {"", L""},
        {"ascii", L"ascii"},
        {"caf\xC3\xA9", L"caf\u00e9"},
        {"\xE2\x82\xAC", L"\u20ac"},
        {"\xEF\xBF\xBF", {wchar_t(0xFFFF)}},
        // Above U+FFFF: a surrogate pair of code units.
        {"\xF0\x9F\x98\x80", {wchar_t(0xD83D), wchar_t(0xDE00)}},
        {"\xF4\x8F\xBF\xBF", {wchar_t(0xDBFF), wchar_t(0xDFFF)}},
        {"a\0b"s, L"a\0b"s},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(UTF8to16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(UTF16to8(c.utf16), c.utf8) << c.utf8;
    }
    // Null pointers of either kind convert to empty strings. The casts give the null argument a
    // pointer type.
    EXPECT_EQ(UTF16to8(static_cast<const wchar_t*>(nullptr)), "");
    EXPECT_EQ(UTF8to16(static_cast<const char*>(nullptr)), L"");
    EXPECT_EQ(UTF8to16("caf\xC3\xA9"), L"caf\u00e9");
    // A wide character that already holds a whole code point is accepted.
    EXPECT_EQ(UTF16to8(L"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(StrTools, UtfConversionsRejectInvalidInput)
{
    // Every entry must be rejected with std::range_error. A call that returns without throwing is
    // recorded as a failure.
    const std::string badUtf8[] = {"\x80",
                                   "\xC3",
                                   "\xC0\xAF",
                                   "\xE0\x80\xAF",
                                   "\xED\xA0\x80",
                                   "\xF4\x90\x80\x80",
                                   "\xF8\x88\x80\x80\x80",
                                   "ok\xFF"};
    for (const std::string& s : badUtf8)
    {
        try
        {
            UTF8to16(s);
            ADD_FAILURE() << "accepted invalid UTF-8 of length " << s.size();
        }
        catch (const std::range_error& e)
        {
            // The what() text names the direction of the conversion: from_bytes here, and to_bytes
            // for the UTF-16 cases.
            EXPECT_STREQ(e.what(), "wstring_convert::from_bytes");
        }
    }

    const std::wstring badUtf16[] = {
        {wchar_t(0xD800)},       // high surrogate at the end
        {wchar_t(0xDC00), L'a'}, // lone low surrogate
        {wchar_t(0xD83D), L'x'}, // high surrogate without its partner
        {wchar_t(0x110000)},     // beyond Unicode
        {static_cast<wchar_t>(-1)},
    };
    for (const std::wstring& w : badUtf16)
    {
        try
        {
            UTF16to8(w);
            // The message prints the first unit as a number, since a bad unit cannot be shown as
            // text.
            ADD_FAILURE() << "accepted invalid UTF-16 starting with " << static_cast<long>(w[0]);
        }
        catch (const std::range_error& e)
        {
            EXPECT_STREQ(e.what(), "wstring_convert::to_bytes");
        }
    }
}

TEST(StrTools, RepairUTF8)
{
    struct Case
    {
        std::string in, expected;
        bool clean;
    };
    // Each invalid byte is replaced by a single '?'. Valid multi-byte sequences and embedded zero
    // bytes pass through unchanged. The return value is true only when nothing had to be replaced.
    const Case cases[] = {
        {"", "", true},
        {"plain", "plain", true},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80", true},
        {"nul\0byte"s, "nul\0byte"s, true},
        {"a\xFF"
         "b",
         "a?b", false},
        {"\x80\x80", "??", false},
        // A sequence cut off by the end: each byte is replaced on its own.
        {"ab\xE2\x82", "ab??", false},
        {"\xE2\x82"
         "c",
         "??c", false},
        {"\xC0\xAF", "??", false},           // over-long '/'
        {"\xED\xA0\x80", "???", false},      // encoded surrogate
        {"\xF4\x90\x80\x80", "????", false}, // above U+10FFFF
        {"\xF0\x9F\x98", "???", false},
        {"\xC3\xA9\xC3", "\xC3\xA9?", false},
    };
    for (const Case& c : cases)
    {
        // Starting from 'stale' shows that the output is overwritten rather than appended to.
        std::string out = "stale";
        EXPECT_EQ(RepairUTF8(c.in, out), c.clean) << c.in;
        EXPECT_EQ(out, c.expected) << c.in;
        // Whatever the repair produced must then convert without throwing.
        EXPECT_NO_THROW(UTF8to16(out)) << c.in;
    }

    std::string out = "stale";
    const char* text = "abc";
    // The pointer form takes a begin and an end. An equal pair is an empty range and gives true. A
    // begin past the end gives false. Both leave the output empty.
    EXPECT_TRUE(RepairUTF8(text, text, out));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(RepairUTF8(text + 2, text, out));
    EXPECT_EQ(out, "");
}

TEST(StrTools, UrlEncode)
{
    using Encoder = void (*)(char*, size_t, const char*, size_t);
    struct Case
    {
        Encoder encode;
        std::string in, expected;
    };
    // Plain encoding turns a space into '+', while the other two forms give %20. The full-path
    // form leaves '/' and ':' alone but still escapes '+', ';', '@' and ','. Letters, digits, '-',
    // '.' and '_' are left alone by every form, and escapes use upper-case hex.
    const Case cases[] = {
        {V_URLEncode, "a b~", "a+b%7E"},
        {V_URLEncodeNoPlusForSpace, "a b~", "a%20b%7E"},
        {V_URLEncodeFullPath, "a b~", "a%20b%7E"},
        {V_URLEncodeFullPath, "/opt/rt:9/bin/x64", "/opt/rt:9/bin/x64"},
        {V_URLEncodeFullPath, "-._/0189:", "-._/0189:"},
        {V_URLEncodeFullPath, "a+b;c@d,e", "a%2Bb%3Bc%40d%2Ce"},
        {V_URLEncode, "-._AZaz09", "-._AZaz09"},
        {V_URLEncode, "/:?&=#%+", "%2F%3A%3F%26%3D%23%25%2B"},
        {V_URLEncode, "\xC3\xA9\x7F", "%C3%A9%7F"},
        {V_URLEncode, "a\0b"s, "a%00b"},
        {V_URLEncode, "", ""},
    };
    for (const Case& c : cases)
    {
        // Three bytes per source byte plus a terminator is the longest any encoding here can be,
        // so every row fits.
        GuardedBuffer buffer(c.in.size() * 3 + 1);
        c.encode(buffer.data(), buffer.size, c.in.data(), c.in.size());
        EXPECT_EQ(buffer.Text(), c.expected) << c.in;
        EXPECT_TRUE(buffer.TailIntact()) << c.in;
    }

    // The source is read only up to its given length.
    char out[16];
    V_URLEncode(out, sizeof(out), "ab cd", 3);
    EXPECT_STREQ(out, "ab+");
}

TEST(StrTools, UrlEncodeIsAllOrNothing)
{
    struct Case
    {
        std::string in;
        size_t size;
        std::string expected;
    };
    // '~~~' encodes to nine characters and needs a tenth byte for its terminator, so 10 bytes work
    // and 9 give an empty string. 'abc' fits in 5 bytes but not in 4, although its encoding is
    // only three characters long.
    const Case cases[] = {
        // Three bytes per source byte plus the terminator always suffice.
        {"~~~", 10, "%7E%7E%7E"},
        {"~~~", 9, ""},
        {"~~~", 4, ""},
        // Room for three bytes is required before each byte, even a kept one.
        {"abc", 5, "abc"},
        {"abc", 4, ""},
        {"a", 3, "a"},
        {"~", 3, ""},
        {"a", 2, ""},
        {"a", 1, ""},
        {"", 1, ""},
    };
    for (const Case& c : cases)
    {
        // The buffer is exactly the size passed, so any write past that size changes a guard byte.
        GuardedBuffer buffer(c.size);
        V_URLEncode(buffer.data(), c.size, c.in.data(), c.in.size());
        EXPECT_EQ(buffer.Text(), c.expected) << c.in << " into " << c.size;
        EXPECT_TRUE(buffer.TailIntact()) << c.in << " into " << c.size;
    }

    GuardedBuffer none(0);
    // A zero size leaves the buffer untouched, with no room even for a terminator.
    V_URLEncodeFullPath(none.data(), 0, "abc", 3);
    EXPECT_TRUE(none.TailIntact());
    V_URLEncode(nullptr, 10, "abc", 3); // must not crash
}

TEST(StrTools, UrlDecode)
{
    using Decoder = size_t (*)(char*, size_t, const char*, size_t);
    struct Case
    {
        Decoder decode;
        std::string in, expected;
    };
    // Escape hex digits are accepted in either case. A '%' not followed by two hex digits is kept
    // together with the two characters after it. An escape cut off by the end of the input is
    // dropped.
    const Case cases[] = {
        {V_URLDecode, "a+b%7e%7E", "a b~~"},
        {V_URLDecodeNoPlusForSpace, "a+b%20c", "a+b c"},
        {V_URLDecode, "%4g", "%4g"},
        {V_URLDecode, "x%zz+y", "x%zz y"},
        {V_URLDecode, "%%41", "%%41"}, // the three characters are copied as a unit
        {V_URLDecode, "%+1", "%+1"},   // ... unchanged, '+' included
        {V_URLDecode, "ab%4", "ab"},   // cut-off escapes are dropped
        {V_URLDecode, "ab%", "ab"},
        {V_URLDecode, "%", ""},
        {V_URLDecode, "%C3%A9", "\xC3\xA9"},
        {V_URLDecode, "a%00b", "a\0b"s},
        {V_URLDecode, "", ""},
    };
    for (const Case& c : cases)
    {
        GuardedBuffer buffer(c.in.size() + 1);
        // The return value counts the decoded bytes without the terminator written right after
        // them. This is what lets a decoded zero byte sit in the middle of the result.
        const size_t produced = c.decode(buffer.data(), buffer.size, c.in.data(), c.in.size());
        EXPECT_EQ(std::string(buffer.data(), produced), c.expected) << c.in;
        EXPECT_EQ(buffer.bytes[produced], '\0') << c.in;
        EXPECT_TRUE(buffer.TailIntact()) << c.in;
    }

    // Decoding in place.
    char inPlace[] = "%2Fopt%2Frt+x%4";
    // The output may be the input buffer itself. The 15 source characters decode to 9 bytes, and
    // the cut-off '%4' at the end is dropped.
    EXPECT_EQ(V_URLDecode(inPlace, sizeof(inPlace), inPlace, strlen(inPlace)), 9u);
    EXPECT_STREQ(inPlace, "/opt/rt x");
}

TEST(StrTools, UrlDecodeNeverOverrunsOrLeavesTextUnterminated)
{
    struct Case
    {
        std::string in;
        size_t size;
        size_t produced;
        std::string expected;
    };
    const Case cases[] = {
        {"abc", 4, 3, "abc"},
        // Smaller than the source: nothing decoded, even if it would shrink.
        {"%41", 2, 0, ""},
        // As large as the source: fine when decoding shrinks the text...
        {"%41", 3, 1, "A"},
        {"ab%", 3, 2, "ab"},
        // ...but no room for the terminator gives an empty result.
        {"abc", 3, 0, ""},
        {"a", 1, 0, ""},
        {"", 1, 0, ""},
    };
    for (const Case& c : cases)
    {
        GuardedBuffer buffer(c.size);
        // The returned count and the text must agree, and nothing may be written past the given
        // size.
        EXPECT_EQ(V_URLDecode(buffer.data(), c.size, c.in.data(), c.in.size()), c.produced) << c.in;
        EXPECT_EQ(buffer.Text(), c.expected) << c.in << " into " << c.size;
        EXPECT_TRUE(buffer.TailIntact()) << c.in << " into " << c.size;
    }

    GuardedBuffer none(0);
    EXPECT_EQ(V_URLDecode(none.data(), 0, "", 0), 0u);
    EXPECT_TRUE(none.TailIntact());
    // A null destination gives 0. A null source with a real destination also gives 0 and leaves
    // the destination an empty string.
    EXPECT_EQ(V_URLDecode(nullptr, 10, "abc", 3), 0u);
    char out[4] = "xyz";
    EXPECT_EQ(V_URLDecode(out, sizeof(out), nullptr, 3), 0u);
    EXPECT_STREQ(out, "");
}
