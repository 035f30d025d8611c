#include "logrouter.h"

#include "logformat.h"

#include <algorithm>
#include <cstdio>

const char* LogLevelName(ELogLevel level)
{
    switch (level)
    {
    case ELogLevel::Fatal:
        return "Fatal";
    case ELogLevel::Error:
        return "Error";
    case ELogLevel::Warning:
        return "Warning";
    case ELogLevel::Info:
        return "Info";
    case ELogLevel::Detail:
        return "Detail";
    }
    return "<unknown>";
}

CLogCallback::~CLogCallback()
{
    if (m_pOwner)
        m_pOwner->RemoveCallback(this);
}

bool CLogCallback::Initialize(LogCallbackFn callback, void* context)
{
    if (!m_pOwner)
        m_pOwner = CLog::GetInstance();
    if (!callback)
        return false;
    m_fnCallback = std::move(callback);
    m_pContext = context;
    return m_pOwner->AddCallback(this);
}

CLog* CLog::GetInstance()
{
    // Created on first use and deliberately never destroyed, so that logging
    // from static destructors of other units stays safe.
    static CLog* s_pInstance = new CLog();
    return s_pInstance;
}

bool CLog::AddCallback(CLogCallback* callback)
{
    if (!callback)
        return false;
    std::lock_guard lock(m_mutex);
    m_vecCallbacks.push_back(callback);
    return true;
}

void CLog::RemoveCallback(CLogCallback* callback)
{
    if (!callback)
        return;
    std::lock_guard lock(m_mutex);
    std::erase(m_vecCallbacks, callback);
}

void CLog::Log(ELogLevel level, const char* format, va_list args)
{
    char buffer[kBufferSize];
    int written = V_FormatLogText(buffer, sizeof(buffer), format, args);
    size_t n;
    if (written < 0)
    {
        // The buffer's content is unspecified after a failed format; route an
        // empty message rather than reading it.
        buffer[0] = '\0';
        n = 0;
    }
    else
    {
        n = std::min(static_cast<size_t>(written), kMaxMessageLength);
    }
    if (n == 0 || buffer[n - 1] != '\n')
    {
        buffer[n] = '\n';
        buffer[n + 1] = '\0';
    }
    else
    {
        // A cut message whose last kept character happens to be a newline:
        // end it there, so what was cut never trails after the newline.
        buffer[n] = '\0';
    }

    std::lock_guard lock(m_mutex);
    // Index loop: a callback may register or remove callbacks re-entrantly.
    for (size_t i = 0; i < m_vecCallbacks.size(); ++i)
        m_vecCallbacks[i]->Invoke(level, buffer);
}

void CLog::Log(ELogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Log(level, format, args);
    va_end(args);
}

void LogDirect(ELogLevel level, const char* format, va_list args)
{
    CLog::GetInstance()->Log(level, format, args);
}

void Log(ELogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogDirect(level, format, args);
    va_end(args);
}

void Log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogDirect(ELogLevel::Info, format, args);
    va_end(args);
}
