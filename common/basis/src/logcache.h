// Deferred logging for nested locked scopes. Code that runs under a lock that
// logging itself may need (the message pipe's send mutex) caches its messages
// instead of routing them; the outermost scope writes them out when its work
// is done, still under the lock, so no message is routed from inside a nested
// scope.
#pragma once

#include "logrouter.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CCountedMutexWithLogCache
{
public:
    // Caches the message (at most 1023 characters) while a scope holds the
    // mutex; routes it at once when none does.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Log(ELogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Scopes currently holding the mutex on the owning thread.
    int32_t GetLockDepth() const { return m_nLockDepth; }

private:
    friend class CAutoLockAndDrainLogOnExit;

    struct CachedMessage
    {
        ELogLevel level;
        std::string text;
    };

    void CacheOrLog(ELogLevel level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

    std::recursive_mutex m_mutex;
    int32_t m_nLockDepth = 0;
    std::vector<CachedMessage> m_vecLogCache;
};

// Locks the mutex for a scope; the outermost scope writes the cached messages,
// oldest first, before it unlocks.
class CAutoLockAndDrainLogOnExit
{
public:
    explicit CAutoLockAndDrainLogOnExit(CCountedMutexWithLogCache* owner);
    ~CAutoLockAndDrainLogOnExit();
    CAutoLockAndDrainLogOnExit(const CAutoLockAndDrainLogOnExit&) = delete;
    CAutoLockAndDrainLogOnExit& operator=(const CAutoLockAndDrainLogOnExit&) = delete;

private:
    std::recursive_mutex* m_pMutex;
    CCountedMutexWithLogCache* m_pOwner;
};
