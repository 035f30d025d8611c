// Small questions about the process and the machine that several units ask:
// is a debugger attached, are we inside the app container, is this a laptop;
// plus run-time loading of shared libraries and the optional SDL2 binding that
// gives thread priorities and power information. SDL2 is never linked: it is
// loaded by file name on first use and everything works without it.
#pragma once

#include <string>

// True when a tracer (debugger) is attached to the calling process, read from
// the TracerPid line of its own /proc status. Unreadable status: false.
bool Plat_IsInDebugSession();

// The answer for one status text (the whole content of a /proc status file):
// true when its first line starting with "TracerPid:" (any case) holds a
// non-zero number.
bool Plat_StatusTextShowsTracer(const char* statusText);

// True when /etc/os-release names the app container (a line ID=rezurad,
// exactly, unquoted). Decided once and cached.
bool IsRunningInAppContainer();
// The same test on any os-release style file, uncached; missing file: false.
bool BOsReleaseNamesAppContainer(const char* osReleasePath);

class CSDLDynamic;

// True when SDL2 reports a battery (on battery, charging or charged); false
// without SDL2. The second form asks a given binding.
bool IsOnLaptop();
bool IsOnLaptop(const CSDLDynamic& sdl);

bool IsPosix();
bool IsWorkstationLocked();
bool IsRunningAsService();
bool SetCurrentProcessExplicitAppUserModelID();

// ---------------------------------------------------------------------------
// Shared libraries

// dlopen(path, RTLD_NOW); null on failure, with the loader's message in
// *error when asked for and available.
void* SharedLib_Load(const char* path, std::string* error = nullptr);
void* SharedLib_GetFunction(void* handle, const char* name);
void SharedLib_Unload(void* handle);

// ---------------------------------------------------------------------------
// SDL2 at run time. Only the three functions below are used; each pointer is
// null when the library or the symbol is missing.

class CSDLDynamic
{
public:
    using SDL_GetErrorFn = const char* (*)();
    using SDL_SetThreadPriorityFn = int (*)(int priority);
    using SDL_GetPowerInfoFn = int (*)(int* seconds, int* percent);

    // The library's file name.
    static constexpr const char* kLibraryName = "libSDL2-2.0.so.0";

    CSDLDynamic() = default;
    ~CSDLDynamic();
    CSDLDynamic(const CSDLDynamic&) = delete;
    CSDLDynamic& operator=(const CSDLDynamic&) = delete;

    // Loads `libraryName` and looks the functions up. On failure logs
    // "Error: failed to load dynamic SDL" and leaves every pointer null.
    bool Init(const char* libraryName = kLibraryName);
    void Unload();

    SDL_GetErrorFn m_pfnGetError = nullptr;
    SDL_SetThreadPriorityFn m_pfnSetThreadPriority = nullptr;
    SDL_GetPowerInfoFn m_pfnGetPowerInfo = nullptr;

private:
    void* m_pLibrary = nullptr;
};

// The process's binding, loaded on the first call (thread-safe) and unloaded
// at exit.
CSDLDynamic* SDLDynamic();
