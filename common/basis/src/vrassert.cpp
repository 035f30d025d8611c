/*
 * Routes failed assertions: AssertMsgImpl builds the message, logs it, then calls every registered
 * CAssertCallback while holding the singleton's mutex, and raises SIGTRAP only if one of them set
 * the break request. A callback registers through Initialize and unregisters itself when
 * destroyed.
 */
#include "vrassert.h"

#include "logrouter.h"

#include <algorithm>
#include <csignal>
#include <cstdarg>
#include <cstdio>

CAssertCallback::~CAssertCallback()
{
    if (m_pOwner)
        m_pOwner->RemoveCallback(this);
}

bool CAssertCallback::Initialize(AssertCallbackFn callback, void* context)
{
    // Set before the callable is checked, so even a failed Initialize leaves the destructor
    // calling RemoveCallback, which then finds nothing to erase.
    m_pOwner = CAssert::GetInstance();
    if (!callback)
        return false;
    m_fnCallback = std::move(callback);
    m_pContext = context;
    return m_pOwner->AddCallback(this);
}

CAssert* CAssert::GetInstance()
{
    // Allocated once and never deleted, so it stays reachable while other statics are being
    // destroyed.
    static CAssert* s_pInstance = new CAssert();
    return s_pInstance;
}

bool CAssert::AddCallback(CAssertCallback* callback)
{
    if (!callback)
        return false;
    std::lock_guard lock(m_mutex);
    m_vecCallbacks.push_back(callback);
    return true;
}

void CAssert::RemoveCallback(CAssertCallback* callback)
{
    if (!callback)
        return;
    std::lock_guard lock(m_mutex);
    std::erase(m_vecCallbacks, callback);
}

void CAssert::AssertMsgImpl(const char* file, unsigned line, bool flag, unsigned argumentCount, ...)
{
    char message[8192] = {};
    va_list args;
    va_start(args, argumentCount);
    if (argumentCount == 0)
    {
        snprintf(message, sizeof(message), "%s", "<unknown>");
    }
    else if (argumentCount == 1)
    {
        const char* text = va_arg(args, const char*);
        snprintf(message, sizeof(message), "%s", text ? text : "(null)");
    }
    else
    {
        const char* format = va_arg(args, const char*);
        // A null format leaves the zero-filled message empty.
        if (format)
            vsnprintf(message, sizeof(message), format, args);
    }
    va_end(args);

    Log(ELogLevel::Error, "ASSERT: \"%s\" at %s:%d.\n", message, file ? file : "", static_cast<int>(line));

    bool breakRequest = false;
    {
        // The mutex is recursive, so a callback that fails an assertion itself re-enters here on
        // the same thread without blocking.
        std::lock_guard lock(m_mutex);
        for (size_t i = 0; i < m_vecCallbacks.size(); ++i)
            m_vecCallbacks[i]->Invoke(message, file, line, flag, &breakRequest);
    }
    if (breakRequest)
        raise(SIGTRAP);
}
