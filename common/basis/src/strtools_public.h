// Small stateless helpers on byte strings (std::string holding UTF-8) that the
// whole platform layer shares: ASCII case-insensitive comparison, prefix and
// suffix tests, replacement, trimming, printf-style formatting into a
// std::string, number and address rendering, URL encoding and decoding into
// caller buffers, UTF-8/UTF-16 conversion with repair of broken UTF-8, and
// splitting at a delimiter. Buffer functions never write past the size they
// are given.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---- Comparison and tests ------------------------------------------------

// strcasecmp / strncasecmp. A null pointer sorts before any string; two null
// pointers compare equal.
int stricmp(const char* a, const char* b);
int strnicmp(const char* a, const char* b, size_t n);

// True when `s` starts with `prefix` (ASCII letter case ignored). An empty
// prefix always matches.
bool StringHasPrefix(std::string_view s, std::string_view prefix);
bool StringHasPrefixCaseSensitive(std::string_view s, std::string_view prefix);

// True when `s` ends with `suffix` (ASCII letter case ignored); false when
// `s` is shorter than `suffix`.
bool StringHasSuffix(std::string_view s, std::string_view suffix);
bool StringHasSuffixCaseSensitive(std::string_view s, std::string_view suffix);

// ---- Building and changing strings ---------------------------------------

// Replaces every occurrence of `from`, left to right. The search continues
// after the inserted text, so replacement text is never searched again. An
// empty `from` returns `s` unchanged.
std::string StringReplace(std::string_view s, std::string_view from, std::string_view to);

// Per-byte ASCII case mapping (the C locale's toupper/tolower); bytes outside
// A-Z/a-z are left alone.
std::string StringToUpper(std::string_view s);
std::string StringToLower(std::string_view s);

// Drops trailing spaces, tabs, carriage returns and line feeds. A string made
// only of those characters is returned unchanged.
std::string TrimTrailingWhitespace(std::string_view s);

// Removes the text from the last '.' when that dot lies after the last '/'
// and after the last '\\'; otherwise leaves the string alone.
void V_StripExtension(std::string& s);

// Copies at most size - 1 bytes of `src` and always terminates at or before
// index size - 1. Size 0 or a null destination writes nothing; a null source
// gives an empty string.
void strcpy_safe(char* dst, size_t size, const char* src);
template <size_t N>
void strcpy_safe(char (&dst)[N], const char* src)
{
    strcpy_safe(dst, N, src);
}

// Returns s.size() + 1, the size a caller needs. With a null buffer or size
// 0 only returns it; a buffer that is too small receives an empty string;
// otherwise the string is copied with its terminator.
uint32_t ReturnStdString(const std::string& s, char* buffer, uint32_t size);

// printf into a std::string of any length. A format that vsnprintf rejects
// raises a non-fatal assertion "Format string parse failure" and gives an
// empty string; so does a null format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// "%llu".
std::string Uint64ToString(uint64_t value);

// strtoull with base 0 (decimal, 0x hexadecimal, leading-0 octal); stops at
// the first invalid character; no digits give 0.
uint64_t StringToUint64(const std::string& s);

// "a.b.c.d" of a host-order IPv4 address, most significant byte first, and
// the same followed by ":port".
std::string IpToString(uint32_t ip);
std::string IpAndPortToString(uint32_t ip, uint16_t port);

// The upper-case hexadecimal digit of the low four bits of `value` (26 gives
// 'A', -1 gives 'F').
char cIntToHexDigit(int value);

// 0-9 for '0'-'9', 10-15 for 'a'-'f' and 'A'-'F', -1 for anything else.
int iHexCharToInt(char c);

// Splits at every `delimiter`. Empty pieces between adjacent delimiters are
// kept, a trailing delimiter yields a final empty piece, and an empty string
// yields no pieces at all.
std::vector<std::string> TokenizeString(std::string_view s, char delimiter);

// ---- UTF conversions -------------------------------------------------------
//
// Wide strings hold UTF-16 code units (one per wchar_t; surrogate pairs for
// code points above U+FFFF). For convenience a wchar_t that already holds a
// whole code point above U+FFFF is accepted on input. Invalid input throws
// std::range_error ("wstring_convert::to_bytes" / "wstring_convert::from_bytes");
// callers that cannot accept that run RepairUTF8 first. A null pointer gives
// an empty string.

std::string UTF16to8(const std::wstring& in);
std::string UTF16to8(const wchar_t* in);
std::wstring UTF8to16(const std::string& in);
std::wstring UTF8to16(const char* in);

// Copies the UTF-8 in [begin, end) to `out`, replacing every byte at which no
// valid code point starts (a stray or invalid byte, an over-long form, an
// encoded surrogate, a value above U+10FFFF, a sequence cut short) with one
// '?' and resuming at the next byte. The output is always valid UTF-8. True
// when nothing had to be replaced; false also for a null or reversed range,
// which leaves `out` empty.
bool RepairUTF8(const char* begin, const char* end, std::string& out);
bool RepairUTF8(const std::string& in, std::string& out);

// ---- URL encoding into caller buffers --------------------------------------
//
// All take (destination, destination size, source, source length); the
// source need not be terminated and may contain NUL bytes.
//
// The encoders keep ASCII letters, digits and a few marks (see the
// CharNeedsEscape_* classes), write every other byte as '%' and two upper-case
// hex digits, and are all-or-nothing: when the destination cannot hold the
// whole result (3 bytes of room are required before each source byte, plus
// the terminator) it receives an empty string instead of a prefix. A
// destination of size 0 is never written.

// Kept: letters, digits, '-', '.', '_'. Space becomes '+'.
void V_URLEncode(char* dst, size_t dstSize, const char* src, size_t srcLen);
// Kept: letters, digits, '-', '.', '_'. Space becomes "%20".
void V_URLEncodeNoPlusForSpace(char* dst, size_t dstSize, const char* src, size_t srcLen);
// Kept: letters, digits, '_', and '-' through ':' ("-./0123456789:"). Space
// becomes "%20".
void V_URLEncodeFullPath(char* dst, size_t dstSize, const char* src, size_t srcLen);

// The decoders turn "%XY" (hex digits of either case) into that byte; a '%'
// followed by two characters that are not both hex digits is copied as those
// three characters; a '%' with fewer than two characters after it is dropped
// together with them. The output is never longer than the source, and
// decoding in place (dst == src) works. Returns the number of bytes produced,
// always terminated. When the destination is smaller than the source, or the
// result leaves no room for its terminator, the destination receives an
// empty string (size permitting) and the result is 0.

// '+' becomes a space.
size_t V_URLDecode(char* dst, size_t dstSize, const char* src, size_t srcLen);
// '+' stays '+'.
size_t V_URLDecodeNoPlusForSpace(char* dst, size_t dstSize, const char* src, size_t srcLen);

// True for the bytes the component encoders escape (everything but letters,
// digits, '-', '.', '_'; space included, the caller decides on '+').
bool CharNeedsEscape_Component(char c);
// True for the bytes the full-path encoder escapes.
bool CharNeedsEscape_FullPath(char c);

// The shared engines behind the public encoders and decoders.
void V_URLEncodeInternal(char* dst, size_t dstSize, const char* src, size_t srcLen, bool usePlusForSpace,
                         bool (*pfnNeedsEscape)(char));
size_t V_URLDecodeInternal(char* dst, size_t dstSize, const char* src, size_t srcLen, bool usePlusForSpace);
