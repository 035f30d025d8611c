// Threads and synchronisation for the whole platform layer: thread identity
// (kernel thread ids cached per thread, fork-safe), a thread class with a
// virtual Run, in-process and cross-process (System V semaphore) events,
// mutexes and semaphores, spin and reader-writer locks, thread-local storage,
// interlocked operations and small process functions. Everything that needs
// a thread id or a process id in this tree asks here, so the ids are the
// kernel's and an overridden process id is seen everywhere.
#pragma once

#include <pthread.h>

#include <cstdint>

// ---------------------------------------------------------------------------
// Thread and process identity

// When true, ThreadGetCurrentId asks the kernel every time instead of using
// the per-thread cache.
extern bool g_bNoCacheThreadIds;

// The kernel id of the calling thread (gettid). Cached per thread; the cache
// is dropped in the child of a fork, so a child never reports its parent's id.
int ThreadGetCurrentId();

// Compares the cached id with a fresh gettid. On mismatch raises an assertion
// and returns the fresh id.
int VerifyTidIntegrity();

// The process id: the overriding value when one is set, else getpid().
int ThreadGetCurrentProcessId();
// Makes ThreadGetCurrentProcessId report `pid`; 0 removes the override.
void ThreadOverrideCurrentProcessId(int pid);

// Sleeps `ms` milliseconds (resumed after signals); 0 yields the processor.
void ThreadSleep(unsigned ms);
void ThreadYield();

// ---------------------------------------------------------------------------
// A recursive in-process mutex. Usable with std::lock_guard / unique_lock.

class CThreadMutex
{
public:
    CThreadMutex();
    ~CThreadMutex();
    CThreadMutex(const CThreadMutex&) = delete;
    CThreadMutex& operator=(const CThreadMutex&) = delete;

    void Lock() { pthread_mutex_lock(&m_mutex); }
    void Unlock() { pthread_mutex_unlock(&m_mutex); }
    bool TryLock() { return pthread_mutex_trylock(&m_mutex) == 0; }

    // Standard Lockable names.
    void lock() { Lock(); }
    void unlock() { Unlock(); }
    bool try_lock() { return TryLock(); }

private:
    pthread_mutex_t m_mutex;
};
