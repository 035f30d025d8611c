// The process's log file. One writer, g_VRLog, puts every line into a text
// file named after the program in the runtime's log directory, optionally
// copies it into a log shared by all runtime processes, rotates both by size,
// echoes lines to standard error on request and hands every line to
// registered listeners (the host forwards them to open consoles). Once open it
// is one of the log router's sinks, so the free Log(...) functions reach it.
#pragma once

#include "logrouter.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <pthread.h>
#include <string>
#include <vector>

// Receives every log-file line. `timestampMs` counts from the system time
// base (low 32 bits); `text` is the line as written, prefix and newline
// included. Live lines carry console id 0, replays the id they were asked for.
class ILogListener
{
public:
    virtual void LogMessage(uint64_t consoleId, const char* logName, uint32_t timestampMs, ELogLevel level,
                            const char* text) = 0;

protected:
    ~ILogListener() = default;
};

// A recursive mutex that is ready before any constructor runs, so that code
// logging from static initialisation in any unit finds it usable.
class CLoggingMutex
{
public:
    constexpr CLoggingMutex() = default;
    CLoggingMutex(const CLoggingMutex&) = delete;
    CLoggingMutex& operator=(const CLoggingMutex&) = delete;

    void lock() { pthread_mutex_lock(&m_mutex); }
    void unlock() { pthread_mutex_unlock(&m_mutex); }
    bool try_lock() { return pthread_mutex_trylock(&m_mutex) == 0; }

private:
    pthread_mutex_t m_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

// Serialises every file write, rotation, closing and the listener lists.
extern constinit CLoggingMutex g_LoggingMutex;

class CVRLog
{
public:
    // `useProcessRouter` false gives the log a router of its own, so the free
    // Log(...) functions do not reach it.
    explicit CVRLog(bool useProcessRouter);
    // Releases the router registration; leaves the files open.
    ~CVRLog();
    CVRLog(const CVRLog&) = delete;
    CVRLog& operator=(const CVRLog&) = delete;

    // Opens "<name>.txt" in `directory` (created when missing). The name is
    // `name` as given when `appendExecutableName` is false, otherwise
    // "<name>_<executable>" or, without a name, the executable's name. An
    // existing file longer than `sizeLimit` (doubled when it was written in
    // the last 15 minutes; 0: no limit) becomes "<name>.previous.txt" first.
    // True when already open; false when the directory cannot be created,
    // the file cannot be opened, or the combined log is on and its file
    // cannot be opened (the per-program file is used all the same then).
    bool InitLog(const char* directory, const char* name, bool appendExecutableName, uint64_t sizeLimit);
    void CloseLog();
    bool IsOpen() const { return m_pFile.load(std::memory_order_acquire) != nullptr; }
    bool WillLog(ELogLevel level) const { return level <= m_eMaxLevel.load(std::memory_order_relaxed); }

    // The one writing path. An incremental call leaves its line open for the
    // next incremental text; the next normal call ends it first.
    void LogDirect(ELogLevel level, bool incremental, const char* format, va_list args)
        __attribute__((format(printf, 4, 0)));
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Log(ELogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void LogIncremental(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void LogIncremental(ELogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Clamped to Fatal..Detail; any level but Info is announced in the log.
    void SetMaxLogLevel(ELogLevel level);
    ELogLevel GetMaxLogLevel() const { return m_eMaxLevel.load(std::memory_order_relaxed); }

    // Registered once, called in registration order with g_LoggingMutex held:
    // a listener must not wait for another thread that is logging. It may
    // write to this log again, but must not route through the free Log(...)
    // functions: the router's lock is taken before g_LoggingMutex, never
    // after it.
    void AddLogListener(ILogListener* listener);
    void RemoveLogListener(ILogListener* listener);
    // Replays the log ring's messages (router texts, without the file's
    // prefix) to one listener, oldest first, with no log lock held.
    void DumpLogBufferToListener(ILogListener* listener, uint64_t consoleId);

    const std::string& GetName() const { return m_sName; }
    const std::string& GetPath() const { return m_sPath; }
    const std::string& GetPreviousPath() const { return m_sPreviousPath; }
    const std::string& GetCombinedPath() const { return m_sCombinedPath; }
    const std::string& GetDirectory() const { return m_sDirectory; }

    // Lines counted into the per-program file; it rotates above this.
    static constexpr uint64_t kRotateBytes = 0xa00000;
    static constexpr size_t kLineBufferSize = 4096;

private:
    void WriteLineLocked(ELogLevel level, bool incremental, const char* line, size_t length,
                         size_t prefixLength, int64_t timeOfDaySeconds);
    void RotateLocked();
    bool BEchoToStderrLocked(int64_t timeOfDaySeconds);

    std::atomic<FILE*> m_pFile{nullptr};
    FILE* m_pCombinedFile = nullptr;
    std::string m_sName;
    std::string m_sPath;
    std::string m_sPreviousPath;
    std::string m_sCombinedPath;
    std::string m_sPreviousCombinedPath;
    std::string m_sDirectory;
    std::atomic<ELogLevel> m_eMaxLevel{ELogLevel::Info};
    bool m_bLineOpen = false;
    bool m_bEchoWhenDebugged = true;
    bool m_bEchoToStderr = false;
    uint64_t m_nBytesWritten = 0;
    std::vector<ILogListener*> m_vecListeners;
    std::unique_ptr<CLogCallback> m_pRouterCallback;
    std::unique_ptr<CLog> m_pPrivateRouter;
    // Whether a debugger is attached, asked of the system once per second of
    // the lines' time stamps: the question costs several times a whole line.
    bool m_bDebuggerAttached = false;
    int64_t m_nDebuggerCheckedSecond = -1;
};

extern CVRLog g_VRLog;
CVRLog* GetVRLog();

// g_VRLog.InitLog(directory, name, true, 0x20000).
bool InitLog(const char* directory, const char* name);
void CloseLog();
bool WillLog(ELogLevel level);
// Sets g_VRLog's maximum level, then the log ring's to `level` as given.
void SetMaxLogLevel(ELogLevel level);

// Writes each string with "%s": through the log when it is open, otherwise to
// standard output. A null log writes nothing.
void DumpLogStrings(CVRLog* log, const std::vector<std::string>& strings);
void DumpLogStrings(const std::vector<std::string>& strings);

// Logs `format` with the elapsed seconds × `scale` (its one floating-point
// argument) when it goes out of scope.
class CLogTimer
{
public:
    CLogTimer(const char* format, double scale);
    ~CLogTimer();
    CLogTimer(const CLogTimer&) = delete;
    CLogTimer& operator=(const CLogTimer&) = delete;

private:
    const char* m_pchFormat;
    double m_flScale;
    double m_flStart;
};
