/*
 * Keeps the host's log in an atomic pointer and, while it is set, a CLogCallback on CLog's
 * instance that passes every line to it. Activation stores the pointer before creating the
 * callback, so the first forwarded line already finds it. Clean-up drops the callback before
 * clearing the pointer. Both run under one mutex. The logging entry points read the pointer
 * without locking and drop text once it is null.
 */
#include "driverlog.h"

#include "logrouter.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace
{
std::atomic<vr::IVRDriverLog*> s_pLogFile{nullptr};
std::unique_ptr<CLogCallback> s_pLogCallback;
// Serialises activation and clean-up against each other.
std::mutex s_setupMutex;

void PassOn(const char* text)
{
    if (vr::IVRDriverLog* log = s_pLogFile.load(std::memory_order_acquire))
        log->Log(text);
}
} // namespace

bool InitDriverLog(vr::IVRDriverLog* log)
{
    std::lock_guard lock(s_setupMutex);
    if (s_pLogFile.load() || !log)
        return false;
    s_pLogFile.store(log, std::memory_order_release);
    s_pLogCallback.reset();
    auto callback = std::make_unique<CLogCallback>(CLog::GetInstance());
    callback->Initialize([](ELogLevel, const char* text, void*) { PassOn(text); }, nullptr);
    s_pLogCallback = std::move(callback);
    return true;
}

void CleanupDriverLog()
{
    std::lock_guard lock(s_setupMutex);
    s_pLogCallback.reset();
    s_pLogFile.store(nullptr, std::memory_order_release);
}

bool IsDriverLogActive()
{
    return s_pLogFile.load(std::memory_order_acquire) != nullptr;
}

void DriverLogVarArgs(const char* format, va_list args)
{
    if (!IsDriverLogActive())
        return;
    char buffer[1024];
    // A formatting error drops the message. Longer text is cut to 1023 characters plus the
    // terminator.
    if (vsnprintf(buffer, sizeof(buffer), format, args) < 0)
        return;
    PassOn(buffer);
}

void DriverLog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    DriverLogVarArgs(format, args);
    va_end(args);
}

void DriverLogString(const char* text)
{
    if (text)
        PassOn(text);
}

// The arguments are ignored and nothing is formatted.
void DebugDriverLog(const char*, ...) {}
