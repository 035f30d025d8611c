// printf formatting for log messages, fast. Every log line is formatted once
// by the router and once by the log file; the C library's vsnprintf spends
// most of that time in general machinery and in multi-precision arithmetic
// for "%.3f"-style numbers. This formatter writes the common conversions
// itself (integers, characters, strings, fixed-point numbers of ordinary
// size and precision) and hands every other conversion, unchanged, to the C
// library, so its output is the same as vsnprintf's byte for byte.
#pragma once

#include <cstdarg>
#include <cstddef>

// vsnprintf's contract: writes at most destSize - 1 characters and a
// terminating zero (nothing when destSize is 0) and returns the length the
// whole text has, or a negative number when formatting fails.
int V_FormatLogText(char* dest, size_t destSize, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
int V_FormatLogTextArgs(char* dest, size_t destSize, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
