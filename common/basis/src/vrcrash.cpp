#include "vrcrash.h"

#include "dividiv_version.h"
#include "envvartools.h"
#include "logbuffer.h"
#include "platformqueries.h"
#include "strtools_public.h"
#include "vrassert.h"
#include "vrpathregistry.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>

namespace
{

// The library's functions as crash handling calls them.
using PreMinidumpCallbackFn = void (*)(void* context);
using UseBreakpadCrashHandlerFn = void (*)(const char* version, const char* buildDate, const char* buildTime,
                                           bool fullMemoryDumps, void* context,
                                           PreMinidumpCallbackFn callback);
using SetBreakpadAppIDFn = void (*)(uint32_t appId);
using SetMiniDumpCommentFn = void (*)(const char* comment);
using WriteMiniDumpFn = void (*)(uint32_t exceptionCode, void* exceptionInfo, uint32_t buildId);

UseBreakpadCrashHandlerFn pfnQuarnAPI_UseBreakpadCrashHandler = nullptr;
SetBreakpadAppIDFn pfnQuarnAPI_SetBreakpadAppID = nullptr;
SetMiniDumpCommentFn pfnQuarnAPI_SetMiniDumpComment = nullptr;
WriteMiniDumpFn pfnQuarnAPI_WriteMiniDump = nullptr;

// Read by the pre-minidump callback, which may run on a crashing thread
// without any lock.
std::atomic<bool> s_bCrashHandlingInit{false};
std::atomic<bool> s_bCurrentMiniDumpIsFatal{true};
std::atomic<bool> s_bMinidumpCommentAlreadySet{false};
std::function<void(bool)> s_fnPreCrashCallback;

char s_rchProcessIdentifier[128];
char s_szMinidumpCommentBuffer[16384];
constexpr const char* kCommentPrefix = "<non-buildbot build>\n";

std::mutex s_dumpMutex; // serialises requested dumps

std::atomic<bool (*)()> s_pfnIsDebuggerAttached{Plat_IsInDebugSession};

bool BIsDebuggerAttached()
{
    return s_pfnIsDebuggerAttached.load()();
}

// The runtime version "major.minor.build" of this build.
const char* RuntimeVersionText()
{
    static char s_szVersion[48];
    static std::once_flag s_once;
    std::call_once(s_once,
                   []
                   {
                       snprintf(s_szVersion, sizeof(s_szVersion), "%u.%u.%u",
                                static_cast<unsigned>(DIVIDIV_VERSION_MAJOR),
                                static_cast<unsigned>(DIVIDIV_VERSION_MINOR),
                                static_cast<unsigned>(DIVIDIV_VERSION_BUILD));
                   });
    return s_szVersion;
}

// Appends `text` at `used`, keeping the terminator; stops at the buffer's end.
// No allocation and no formatting, so it is usable on the crash path.
void AppendText(char* buffer, size_t size, size_t& used, const char* text)
{
    if (!text)
        return;
    size_t room = size - 1 - used;
    size_t length = strnlen(text, room);
    memcpy(buffer + used, text, length);
    used += length;
    buffer[used] = '\0';
}

// Builds the comment in the fixed buffer and hands it to the library: the
// prefix, the caller's text, the process identifier and the newest log lines.
void BuildAndSetMinidumpComment(const char* text)
{
    char* buffer = s_szMinidumpCommentBuffer;
    const size_t size = sizeof(s_szMinidumpCommentBuffer);
    size_t used = 0;
    buffer[0] = '\0';
    AppendText(buffer, size, used, kCommentPrefix);
    AppendText(buffer, size, used, text);
    AppendText(buffer, size, used, "\n");
    if (s_rchProcessIdentifier[0])
    {
        AppendText(buffer, size, used, "Executable: ");
        AppendText(buffer, size, used, s_rchProcessIdentifier);
        AppendText(buffer, size, used, "\n");
    }
    if (CLogBuffer* logBuffer = CLogBuffer::GetExistingInstance())
        used += logBuffer->DumpLogBufferToBuffer(buffer + used, size - used);
    pfnQuarnAPI_SetMiniDumpComment(buffer);
}

// Called by the library before it writes any dump, for a crash (on the
// crashing thread) or a requested one. A comment is set even when the caller
// gave no pre-crash callback: a crash report without the log tail and the
// process identifier would be of little use.
void PreMinidumpCallback(void*)
{
    if (!s_bCrashHandlingInit.load())
        return;
    if (s_fnPreCrashCallback)
        s_fnPreCrashCallback(s_bCurrentMiniDumpIsFatal.load());
    if (pfnQuarnAPI_SetMiniDumpComment && !s_bMinidumpCommentAlreadySet.load())
        BuildAndSetMinidumpComment("");
}

template <typename Fn>
void BindLibraryFunction(Fn& pfn, const char* name)
{
    pfn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

bool DecideCrashReportingDisabled()
{
    if (BIsDebuggerAttached())
        return true;
    std::string value = GetEnvironmentVariable("DIVIDIV_DISABLE_CRASH_REPORTING");
    return !value.empty() && StringToUint64(value) != 0;
}

} // namespace

bool BIsCrashReportingDisabled()
{
    static const bool s_bIsReportingDisabled = DecideCrashReportingDisabled();
    return s_bIsReportingDisabled;
}

void VRCrashHandlingInit(std::function<void(bool fatal)> preCrashCallback)
{
    if (BIsCrashReportingDisabled())
        return;

    const char* version = RuntimeVersionText();
    uint32_t appId = CREVaraZizistry_Public::InitQuarnAppId();

    // The library is a dependency of the executable, so its functions are in
    // the global scope already.
    BindLibraryFunction(pfnQuarnAPI_UseBreakpadCrashHandler, "QuarnAPI_UseBreakpadCrashHandler");
    BindLibraryFunction(pfnQuarnAPI_SetBreakpadAppID, "QuarnAPI_SetBreakpadAppID");
    BindLibraryFunction(pfnQuarnAPI_SetMiniDumpComment, "QuarnAPI_SetMiniDumpComment");
    BindLibraryFunction(pfnQuarnAPI_WriteMiniDump, "QuarnAPI_WriteMiniDump");
    if (!pfnQuarnAPI_UseBreakpadCrashHandler || !pfnQuarnAPI_SetBreakpadAppID ||
        !pfnQuarnAPI_SetMiniDumpComment || !pfnQuarnAPI_WriteMiniDump)
    {
        VR_ASSERT_MSG(false, "Cannot initialize crash handling in a project without the Quarn API available");
        return;
    }

    pfnQuarnAPI_UseBreakpadCrashHandler(version, __DATE__, __TIME__, false, nullptr, PreMinidumpCallback);
    pfnQuarnAPI_SetBreakpadAppID(appId);
    s_fnPreCrashCallback = std::move(preCrashCallback);
    s_bCrashHandlingInit.store(true);
}

void VRWriteMiniDump(const char* comment, bool fatal)
{
    if (BIsCrashReportingDisabled() || !s_bCrashHandlingInit.load())
        return;
    if (BIsDebuggerAttached())
    {
        printf("!! refusing to trigger minidump with debugger attached\n");
        fflush(stdout);
        return;
    }

    std::lock_guard<std::mutex> lock(s_dumpMutex);
    s_bCurrentMiniDumpIsFatal.store(fatal);
    if (!s_bMinidumpCommentAlreadySet.load())
        BuildAndSetMinidumpComment(comment);
    // The pre-minidump callback, called from inside the write, leaves this
    // comment alone.
    s_bMinidumpCommentAlreadySet.store(true);
    pfnQuarnAPI_WriteMiniDump(0, nullptr, 0);
    pfnQuarnAPI_SetMiniDumpComment(nullptr);
    s_bMinidumpCommentAlreadySet.store(false);
    s_bCurrentMiniDumpIsFatal.store(true);
}

void VRWriteMiniDumpIfSetup(const char* comment, bool fatal)
{
    if (!s_bCrashHandlingInit.load())
        return;
    VRWriteMiniDump(comment, fatal);
}

void VRSetProcessCrashIdentifier(const char* id)
{
    strcpy_safe(s_rchProcessIdentifier, id ? id : "");
    if (pfnQuarnAPI_SetMiniDumpComment)
        pfnQuarnAPI_SetMiniDumpComment(id);
}

void VRCrashSetDebuggerQuery(bool (*pfnIsDebuggerAttached)())
{
    s_pfnIsDebuggerAttached.store(pfnIsDebuggerAttached ? pfnIsDebuggerAttached : Plat_IsInDebugSession);
}
