#include "platformqueries.h"

#include "logrouter.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Debugger check

namespace
{
// The status file stays open between calls. It is tied to the process that
// opened it: /proc/self resolves at open time, so a forked child reading its
// parent's descriptor would answer for the parent. The slot packs the owning
// pid (high half) with the descriptor (low half); 0 means none.
std::atomic<uint64_t> s_statusFile{0};

uint64_t PackStatusFile(int pid, int fd)
{
    return (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32) | static_cast<uint32_t>(fd);
}

// In a forked child (one thread, nobody else reading): drop the parent's copy.
void CloseStatusFileInChild()
{
    const uint64_t slot = s_statusFile.exchange(0);
    if (slot != 0)
        close(static_cast<int>(static_cast<uint32_t>(slot)));
}

int StatusFileOfThisProcess()
{
    static const bool s_bForkHandlerRegistered =
        pthread_atfork(nullptr, nullptr, &CloseStatusFileInChild) == 0;
    (void)s_bForkHandlerRegistered;

    const int pid = static_cast<int>(getpid());
    uint64_t slot = s_statusFile.load();
    for (;;)
    {
        if (slot != 0 && static_cast<int>(slot >> 32) == pid)
            return static_cast<int>(static_cast<uint32_t>(slot));
        const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        // A slot of another pid can only be left by a child created without
        // the fork handler; its descriptor is not ours to close.
        if (s_statusFile.compare_exchange_strong(slot, PackStatusFile(pid, fd)))
            return fd;
        close(fd);
    }
}
} // namespace

bool Plat_StatusTextShowsTracer(const char* statusText)
{
    static constexpr char kKey[] = "TracerPid:";
    static constexpr size_t kKeyLength = sizeof(kKey) - 1;
    const char* line = statusText;
    while (line != nullptr && *line != '\0')
    {
        if (strncasecmp(line, kKey, kKeyLength) == 0)
            return strtol(line + kKeyLength, nullptr, 10) != 0;
        line = strchr(line, '\n');
        if (line != nullptr)
            ++line;
    }
    return false;
}

bool Plat_IsInDebugSession()
{
    const int fd = StatusFileOfThisProcess();
    if (fd < 0)
        return false;
    char text[4096];
    // The one EINTR retry of this unit.
    ssize_t length;
    do
    {
        length = pread(fd, text, sizeof(text) - 1, 0);
    } while (length < 0 && errno == EINTR);
    if (length <= 0)
        return false;
    text[length] = '\0';
    return Plat_StatusTextShowsTracer(text);
}

// ---------------------------------------------------------------------------
// Container check

bool BOsReleaseNamesAppContainer(const char* osReleasePath)
{
    FILE* file = fopen(osReleasePath, "re");
    if (file == nullptr)
        return false;
    bool found = false;
    char line[1024];
    while (!found && fgets(line, sizeof(line), file) != nullptr)
    {
        line[strcspn(line, "\n")] = '\0';
        // Split at '=': exactly the two pieces "ID" and "rezurad".
        found = strcmp(line, "ID=rezurad") == 0;
    }
    fclose(file);
    return found;
}

bool IsRunningInAppContainer()
{
    static std::atomic<int> s_nAppContainerStatus{-1};
    int status = s_nAppContainerStatus.load(std::memory_order_relaxed);
    if (status < 0)
    {
        status = BOsReleaseNamesAppContainer("/etc/os-release") ? 1 : 0;
        s_nAppContainerStatus.store(status, std::memory_order_relaxed);
    }
    return status == 1;
}

// ---------------------------------------------------------------------------
// Power and constant queries

bool IsOnLaptop(const CSDLDynamic& sdl)
{
    if (sdl.m_pfnGetPowerInfo == nullptr)
        return false;
    // SDL_POWERSTATE_UNKNOWN = 0, SDL_POWERSTATE_NO_BATTERY = 2.
    const int state = sdl.m_pfnGetPowerInfo(nullptr, nullptr);
    return state != 0 && state != 2;
}

bool IsOnLaptop()
{
    return IsOnLaptop(*SDLDynamic());
}

bool IsPosix()
{
    return true;
}

bool IsWorkstationLocked()
{
    return false;
}

bool IsRunningAsService()
{
    return false;
}

bool SetCurrentProcessExplicitAppUserModelID()
{
    return true;
}

// ---------------------------------------------------------------------------
// Shared libraries

void* SharedLib_Load(const char* path, std::string* error)
{
    void* handle = dlopen(path, RTLD_NOW);
    if (handle == nullptr && error != nullptr)
    {
        const char* message = dlerror();
        if (message != nullptr)
            *error = message;
    }
    return handle;
}

void* SharedLib_GetFunction(void* handle, const char* name)
{
    if (handle == nullptr || name == nullptr)
        return nullptr;
    return dlsym(handle, name);
}

void SharedLib_Unload(void* handle)
{
    if (handle != nullptr)
        dlclose(handle);
}

// ---------------------------------------------------------------------------
// SDL2

CSDLDynamic::~CSDLDynamic()
{
    Unload();
}

bool CSDLDynamic::Init(const char* libraryName)
{
    Unload();
    m_pLibrary = SharedLib_Load(libraryName, nullptr);
    if (m_pLibrary == nullptr)
    {
        Log(ELogLevel::Error, "Error: failed to load dynamic SDL");
        return false;
    }
    m_pfnGetError = reinterpret_cast<SDL_GetErrorFn>(SharedLib_GetFunction(m_pLibrary, "SDL_GetError"));
    m_pfnSetThreadPriority =
        reinterpret_cast<SDL_SetThreadPriorityFn>(SharedLib_GetFunction(m_pLibrary, "SDL_SetThreadPriority"));
    m_pfnGetPowerInfo =
        reinterpret_cast<SDL_GetPowerInfoFn>(SharedLib_GetFunction(m_pLibrary, "SDL_GetPowerInfo"));
    return true;
}

void CSDLDynamic::Unload()
{
    m_pfnGetError = nullptr;
    m_pfnSetThreadPriority = nullptr;
    m_pfnGetPowerInfo = nullptr;
    SharedLib_Unload(m_pLibrary);
    m_pLibrary = nullptr;
}

namespace
{
// At namespace scope and constant-initialised, so its destructor (which
// unloads the library) is registered when the program loads: it runs after
// every exit hook registered later, and a thread stopped by such a hook may
// still be loading or calling SDL while the process ends.
constinit CSDLDynamic s_SDL;
} // namespace

CSDLDynamic* SDLDynamic()
{
    static const bool s_bInitialised = s_SDL.Init();
    (void)s_bInitialised;
    return &s_SDL;
}
