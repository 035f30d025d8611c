// The process-wide log router. `Log(...)` formats a message once and hands it
// to every registered `CLogCallback` in registration order; the log file, the
// in-memory message ring and the driver-log forwarder are such callbacks. The
// router does not filter by level: every sink applies its own maximum.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

// Log levels shared by the whole system. Smaller is more severe; a sink with
// maximum level M accepts levels up to M. Every sink starts at Info.
enum class ELogLevel : int32_t
{
    Fatal = 0,
    Error = 1,
    Warning = 2,
    Info = 3,
    Detail = 4,
};

// "Fatal", "Error", "Warning", "Info", "Detail"; any other value "<unknown>".
const char* LogLevelName(ELogLevel level);

// The shape of every log sink: level, newline-terminated text, context.
using LogCallbackFn = std::function<void(ELogLevel level, const char* text, void* context)>;

class CLog;

// One registration with a router. Registered from a successful Initialize
// until destruction.
class CLogCallback
{
public:
    // `owner` null binds to the process-wide router on Initialize.
    explicit CLogCallback(CLog* owner = nullptr) : m_pOwner(owner) {}
    ~CLogCallback();
    CLogCallback(const CLogCallback&) = delete;
    CLogCallback& operator=(const CLogCallback&) = delete;

    // False for an empty callable; otherwise stores callable and context and
    // returns the owner's AddCallback result.
    bool Initialize(LogCallbackFn callback, void* context);

    void Invoke(ELogLevel level, const char* text) const { m_fnCallback(level, text, m_pContext); }
    CLog* Owner() const { return m_pOwner; }

private:
    LogCallbackFn m_fnCallback;
    void* m_pContext = nullptr;
    CLog* m_pOwner = nullptr;
};

// The router: a recursive mutex and the registered callbacks (not owned,
// duplicates possible). The mutex is recursive so a callback may log again.
class CLog
{
public:
    CLog() = default;
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    // The process-wide router, created on first use and never destroyed.
    static CLog* GetInstance();

    bool AddCallback(CLogCallback* callback);
    void RemoveCallback(CLogCallback* callback);

    void Log(ELogLevel level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
    void Log(ELogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Size of the routing buffer; a message keeps at most kMaxMessageLength
    // characters before its newline.
    static constexpr size_t kBufferSize = 4096;
    static constexpr size_t kMaxMessageLength = kBufferSize - 2;

private:
    std::recursive_mutex m_mutex;
    std::vector<CLogCallback*> m_vecCallbacks;
};

// Route a message through the process-wide router.
void Log(ELogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogDirect(ELogLevel level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
