/*
 * Opens the process log and writes its start-up banner, reads the runtime's version text from a
 * version file once per process, and offers small version and stack-trace helpers.
 * Ambrix_ReadVersionFile caches one ReadVersionRecord result in a function-local static, and
 * IsRunningFromPerforce reads that cache. The log setup and the version lookup both ask the path
 * registry for runtime directories. LogHapticDebugIfEnabled builds on GetBacktraceStrings.
 */
#include "ambrixtools.h"

#include "dividiv_version.h"
#include "envvartools.h"
#include "initerrors.h"
#include "logbuffer.h"
#include "logrouter.h"
#include "pathtools.h"
#include "strtools_public.h"
#include "threadtools.h"
#include "vrassert.h"
#include "vrlog.h"
#include "vrpathregistry.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <execinfo.h>

namespace
{
// The numeric value of a version part; text that is not a number counts as 0.
long VersionPart(const std::string& part)
{
    // Only leading digits count, so "3rc1" gives 3 and "" gives 0.
    return strtol(part.c_str(), nullptr, 10);
}

// The platform application id of the main release branch, which this tree
// builds.
constexpr uint32_t kMainBranchAppId = 1209600;

// Size of the message ring started for later replay to consoles.
constexpr size_t kLogRingLimit = 0x10000;

// The build number of a version text: its leading decimal digits, clamped to
// the 32-bit range (no digits: 0).
uint32_t BuildNumberOf(const std::string& text)
{
    // The text has no whitespace by now, so "12345abc" gives 12345, "-5" gives 0 and "99999999999"
    // clamps to 4294967295.
    const long long value = strtoll(text.c_str(), nullptr, 10);
    if (value < 0)
        return 0;
    if (value > static_cast<long long>(UINT32_MAX))
        return UINT32_MAX;
    return static_cast<uint32_t>(value);
}
} // namespace

int Ambrix_SetupLogging(CVRLog* log, bool bufferLog, const char* name, std::vector<std::string>* lines,
                        bool appendExecutableName, uint64_t sizeLimit)
{
    if (!log)
        return vr::VRInitError_Init_NoLogPath;
    if (!log->IsOpen())
    {
        std::string runtime, config, logDirectory;
        if (!CREVaraZizistry_Public::GetPaths(&runtime, &config, &logDirectory, nullptr, nullptr, nullptr))
            return vr::VRInitError_Init_PathRegistryNotFound;
        if (!log->InitLog(logDirectory.c_str(), name, appendExecutableName, sizeLimit))
            return vr::VRInitError_Init_NoLogPath;
        // The ring is only sized on the first open; a later call with an open log leaves it
        // unchanged.
        if (bufferLog)
            CLogBuffer::GetInstance()->SetBufferLimit(kLogRingLimit);

        // "//" plus 94 '=' makes this rule 96 characters wide, like the two lines after it.
        log->Log("//%s\n", std::string(94, '=').c_str());
        log->Log("%s\n", std::string(96, '=').c_str());
        log->Log("%s\n", std::string(96, '=').c_str());
        log->Log("%s %s startup with PID=%u, config=%s, runtime=%s, arch=%s\n",
                 Path_GetExecutableName().c_str(), DividIVVersionAsString().c_str(),
                 static_cast<unsigned>(ThreadGetCurrentProcessId()), config.c_str(), runtime.c_str(),
                 "linux64");
    }
    // Lines are written whether or not the log was just opened.
    if (lines)
        DumpLogStrings(log, *lines);
    return vr::VRInitError_None;
}

namespace ambrixtools_detail
{
VersionRecord_t ReadVersionRecord(const std::string& executablePath)
{
    VersionRecord_t record;
    const std::string exeDir = Path_StripFilename(executablePath);
    // binDir is the parent of the executable's directory, where version.txt is looked for first.
    std::string binDir = Path_StripFilename(exeDir);
    // That helper's executable lives one directory level deeper.
    if (Path_StripDirectory(binDir) == "vrpanelhost")
        binDir = Path_MakeAbsolute("../..", exeDir);

    std::string file = Path_Join(binDir, "version.txt");
    // The prefix is built before the lookup, so each fallback below only appends its code and ")".
    record.sText = DividIVVersionAsString() + " (";
    if (!Path_Exists(file))
    {
        std::string runtime;
        if (!CREVaraZizistry_Public::GetPaths(&runtime, nullptr, nullptr, nullptr, nullptr, nullptr))
        {
            record.sText += "2)";
            record.unBuildNumber = 2;
            return record;
        }
        file = Path_Join(runtime, "bin", "version.txt");
        if (!Path_Exists(file))
        {
            record.sText += "1)";
            record.unBuildNumber = 1;
            return record;
        }
    }

    std::string build = Path_ReadTextFile(file);
    // Whitespace is stripped so a trailing newline does not enter the text; a whitespace-only file
    // becomes empty and counts as a failed read with build number 0.
    std::erase_if(build, [](char c) { return isspace(static_cast<unsigned char>(c)) != 0; });
    record.sText += build + ")";
    record.bSuccess = !build.empty();
    record.unBuildNumber = record.bSuccess ? BuildNumberOf(build) : 0;
    return record;
}
} // namespace ambrixtools_detail

bool Ambrix_ReadVersionFile(std::string& text, uint32_t* number)
{
    // Read once; the static's initialisation also makes the first concurrent
    // callers wait for one reading instead of racing on the cache.
    static const ambrixtools_detail::VersionRecord_t s_record =
        ambrixtools_detail::ReadVersionRecord(Path_GetExecutablePath());
    text = s_record.sText;
    if (number)
        *number = s_record.unBuildNumber;
    return s_record.bSuccess;
}

bool IsRunningFromPerforce()
{
    std::string text;
    uint32_t number = 0;
    // Both conditions are needed: a missing file also leaves the number non-zero (1 or 2), while a
    // readable file with "0" or a non-numeric start gives 0.
    return Ambrix_ReadVersionFile(text, &number) && number == 0;
}

bool IsOnMainBranch()
{
    return CREVaraZizistry_Public::GetQuarnAppId() == kMainBranchAppId;
}

std::string DividIVVersionAsString()
{
    static const std::string s_version =
        Format("%u.%u.%u", static_cast<unsigned>(DIVIDIV_VERSION_MAJOR),
               static_cast<unsigned>(DIVIDIV_VERSION_MINOR), static_cast<unsigned>(DIVIDIV_VERSION_BUILD));
    return s_version;
}

bool VersionIsLess(const std::string& a, const std::string& b)
{
    const std::vector<std::string> partsA = TokenizeString(a, '.');
    const std::vector<std::string> partsB = TokenizeString(b, '.');
    // "1.2" against "1.2.3" is false in both directions, so such versions never order.
    if (partsA.size() != 3 || partsB.size() != 3)
        return false;
    for (size_t i = 0; i < 3; ++i)
    {
        // Parts compare numerically: "1.10.0" against "1.9.0" gives 10 > 9, so false, unlike a
        // text comparison.
        const long partA = VersionPart(partsA[i]);
        const long partB = VersionPart(partsB[i]);
        if (partA != partB)
            return partA < partB;
    }
    return false;
}

void GetBacktraceStrings(std::vector<std::string>& out)
{
    void* frames[256];
    const int count = backtrace(frames, 256);
    // backtrace_symbols returns one allocated block holding all the strings, so a single free
    // releases it.
    char** symbols = backtrace_symbols(frames, count);
    if (!symbols)
    {
        Log(ELogLevel::Error, "Failed to get backtrace symbols\n");
        return;
    }
    for (int i = 0; i < count; ++i)
        out.emplace_back(symbols[i]);
    free(symbols);
}

void LogHapticDebugIfEnabled(const char* format, ...)
{
    // The switch defaults to off, so without the variable nothing is logged or asserted.
    if (!GetEnvironmentVariableAsBool("DIVIDIV_VERBOSE_HAPTIC_LOG", false))
        return;
    va_list args;
    va_start(args, format);
    LogDirect(ELogLevel::Info, format, args);
    va_end(args);

    std::vector<std::string> frames;
    GetBacktraceStrings(frames);
    for (const std::string& frame : frames)
        Log(ELogLevel::Info, "%s\n", frame.c_str());
    VR_ASSERT(false);
}
