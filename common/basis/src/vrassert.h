// Non-fatal assertions. A failed assertion is logged at Error as
// "ASSERT: "<message>" at <file>:<line>." and handed to the registered
// assertion callbacks; the program then continues. Only a callback that asks
// for a break stops at a breakpoint trap.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

using AssertCallbackFn = std::function<void(const char* message, const char* file, unsigned line, bool flag,
                                            void* context, bool* breakRequest)>;

class CAssert;

class CAssertCallback
{
public:
    CAssertCallback() = default;
    ~CAssertCallback();
    CAssertCallback(const CAssertCallback&) = delete;
    CAssertCallback& operator=(const CAssertCallback&) = delete;

    // Always binds to CAssert::GetInstance(); false for an empty callable.
    bool Initialize(AssertCallbackFn callback, void* context);

    void Invoke(const char* message, const char* file, unsigned line, bool flag, bool* breakRequest) const
    {
        m_fnCallback(message, file, line, flag, m_pContext, breakRequest);
    }

private:
    AssertCallbackFn m_fnCallback;
    void* m_pContext = nullptr;
    CAssert* m_pOwner = nullptr;
};

class CAssert
{
public:
    static CAssert* GetInstance();

    // argumentCount 0: the message is "<unknown>"; 1: the one argument is the
    // message, taken literally; more: the first argument is a format for the
    // rest. `flag` marks conditions that leave the process untrustworthy and
    // is passed to the callbacks untouched.
    void AssertMsgImpl(const char* file, unsigned line, bool flag, unsigned argumentCount, ...);

    bool AddCallback(CAssertCallback* callback);
    void RemoveCallback(CAssertCallback* callback);

private:
    std::recursive_mutex m_mutex;
    std::vector<CAssertCallback*> m_vecCallbacks;
};

// The condition's text is the message.
#define VR_ASSERT(cond)                                                                                      \
    do                                                                                                       \
    {                                                                                                        \
        if (!(cond))                                                                                         \
            CAssert::GetInstance()->AssertMsgImpl(__FILE__, __LINE__, false, 1, #cond);                      \
    } while (0)

// A literal message (never used as a format).
#define VR_ASSERT_MSG(cond, msg)                                                                             \
    do                                                                                                       \
    {                                                                                                        \
        if (!(cond))                                                                                         \
            CAssert::GetInstance()->AssertMsgImpl(__FILE__, __LINE__, false, 1, (msg));                      \
    } while (0)

// A formatted message.
#define VR_ASSERT_FMT(cond, fmt, ...)                                                                        \
    do                                                                                                       \
    {                                                                                                        \
        if (!(cond))                                                                                         \
            CAssert::GetInstance()->AssertMsgImpl(__FILE__, __LINE__, false, 2, (fmt), __VA_ARGS__);         \
    } while (0)

// The process state can no longer be trusted (a corrupt robust list, a thread
// id that changed across fork): the flag is set for the callbacks.
#define VR_ASSERT_FATAL_MSG(cond, msg)                                                                       \
    do                                                                                                       \
    {                                                                                                        \
        if (!(cond))                                                                                         \
            CAssert::GetInstance()->AssertMsgImpl(__FILE__, __LINE__, true, 1, (msg));                       \
    } while (0)
