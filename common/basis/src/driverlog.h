// Forwarding to a driver host's log. When this code runs inside a driver host
// process, the host hands over its log interface; from then on every routed
// message reaches it, and the log file sends its own lines there while it is
// not open.
#pragma once

#include <cstdarg>

namespace vr
{
// The driver host's log: one operation taking a line of text.
class IVRDriverLog
{
public:
    virtual void Log(const char* logMessage) = 0;

protected:
    ~IVRDriverLog() = default;
};
} // namespace vr

// Activates forwarding to `log`. False when a driver log is already set (the
// first one stays) or `log` is null.
bool InitDriverLog(vr::IVRDriverLog* log);
// Unregisters from the router, then forgets the driver log.
void CleanupDriverLog();
bool IsDriverLogActive();

// Format into a 1024-byte buffer and pass the text on while active.
void DriverLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DriverLogVarArgs(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// Pass the text on unformatted while active.
void DriverLogString(const char* text);
// Debug-only driver logging: compiled to nothing in this build.
void DebugDriverLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
