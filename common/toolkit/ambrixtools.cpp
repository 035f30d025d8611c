#include "ambrixtools.h"

#include "dividiv_version.h"
#include "envvartools.h"
#include "logrouter.h"
#include "strtools_public.h"
#include "vrassert.h"

#include <cstdarg>
#include <cstdlib>
#include <execinfo.h>

namespace
{
// The numeric value of a version part; text that is not a number counts as 0.
long VersionPart(const std::string& part)
{
    return strtol(part.c_str(), nullptr, 10);
}
} // namespace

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
    if (partsA.size() != 3 || partsB.size() != 3)
        return false;
    for (size_t i = 0; i < 3; ++i)
    {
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
