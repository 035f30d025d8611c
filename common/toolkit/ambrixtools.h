// Start-up services shared by the runtime's processes: the compiled-in
// runtime version and the version text read from the runtime's version file,
// which processes report in their logs and crash reports, plus small version
// and diagnostics helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The runtime version "major.minor.build" (2.14.5 for this tree), built once
// from the generated version header.
std::string DividIVVersionAsString();

// Compares two "a.b.c" versions part by part as base-10 numbers. True when
// `a` is smaller; false when either does not have exactly three parts.
bool VersionIsLess(const std::string& a, const std::string& b);

// Appends one text per frame of the calling thread's stack (at most 256).
// Logs "Failed to get backtrace symbols" at Error when the frames cannot be
// named.
void GetBacktraceStrings(std::vector<std::string>& out);

// Only when the environment switch "DIVIDIV_VERBOSE_HAPTIC_LOG" is on: logs
// the message and the current stack at Info, then raises a (non-fatal)
// assertion so that the place shows up in assertion reports.
void LogHapticDebugIfEnabled(const char* format, ...) __attribute__((format(printf, 1, 2)));
