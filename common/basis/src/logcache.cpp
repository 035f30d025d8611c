/*
 * Each message is formatted at once, then either queued on the owner while a
 * CAutoLockAndDrainLogOnExit scope holds the recursive mutex, or routed straight away. The scope
 * objects count nesting depth, and the outermost one routes the queue before it unlocks.
 */
#include "logcache.h"

#include <cstdio>

void CCountedMutexWithLogCache::CacheOrLog(ELogLevel level, const char* format, va_list args)
{
    char buffer[1024];
    // A formatting error leaves an empty text, and that empty text is still cached or routed.
    if (vsnprintf(buffer, sizeof(buffer), format, args) < 0)
        buffer[0] = '\0';
    // Taking the (recursive) mutex costs nothing extra for the caller that
    // holds it, and keeps a caller that does not from racing the owner.
    std::unique_lock lock(m_mutex);
    if (m_nLockDepth > 0)
    {
        m_vecLogCache.push_back({level, buffer});
        return;
    }
    lock.unlock();
    ::Log(level, "%s", buffer);
}

void CCountedMutexWithLogCache::Log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    CacheOrLog(ELogLevel::Info, format, args);
    va_end(args);
}

void CCountedMutexWithLogCache::Log(ELogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    CacheOrLog(level, format, args);
    va_end(args);
}

CAutoLockAndDrainLogOnExit::CAutoLockAndDrainLogOnExit(CCountedMutexWithLogCache* owner)
    : m_pMutex(&owner->m_mutex), m_pOwner(owner)
{
    m_pMutex->lock();
    ++m_pOwner->m_nLockDepth;
}

CAutoLockAndDrainLogOnExit::~CAutoLockAndDrainLogOnExit()
{
    // The depth is already 0 while draining, so a message logged during the drain is routed
    // directly instead of being appended to the list being walked.
    if (--m_pOwner->m_nLockDepth == 0)
    {
        std::vector<CCountedMutexWithLogCache::CachedMessage> cached;
        cached.swap(m_pOwner->m_vecLogCache);
        for (const auto& message : cached)
            ::Log(message.level, "%s", message.text.c_str());
    }
    m_pMutex->unlock();
}
