// Start-up services shared by the runtime's processes: opening the process
// log in the directory the path registry names, with the start-up banner;
// the compiled-in runtime version and the version text read from the
// runtime's version file, which processes report in their logs and crash
// reports; small version and diagnostics helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CVRLog;

// Opens `log` in the registry's log directory (name, appendExecutableName and
// sizeLimit as for CVRLog::InitLog), starts the log ring when `bufferLog`, and
// writes the start-up banner. When the log is already open only `lines` (may
// be null) are written. Returns 0, or the init error for a missing path
// registry (110) or a log that cannot be opened (112).
int Ambrix_SetupLogging(CVRLog* log, bool bufferLog, const char* name, std::vector<std::string>* lines,
                        bool appendExecutableName, uint64_t sizeLimit);

// The version text "<version> (<build>)" from the runtime's "version.txt"
// (beside the runtime's bin directory, else in the registry's runtime),
// read once per process. `number` (may be null) receives the build number.
// False when the file is missing ("(1)": not in the runtime either; "(2)":
// runtime unknown) or holds nothing but whitespace; `text` is filled anyway.
bool Ambrix_ReadVersionFile(std::string& text, uint32_t* number);

// A development build: the version file reads, and its build number is 0.
bool IsRunningFromPerforce();

// The runtime's platform application id is that of the main release branch.
bool IsOnMainBranch();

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

namespace ambrixtools_detail
{
struct VersionRecord_t
{
    bool bSuccess = false;
    uint32_t unBuildNumber = 0;
    std::string sText;
};

// The version lookup for an executable at `executablePath`, uncached.
VersionRecord_t ReadVersionRecord(const std::string& executablePath);
} // namespace ambrixtools_detail
