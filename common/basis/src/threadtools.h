// Threads and synchronisation for the whole platform layer: thread identity
// (kernel thread ids cached per thread, fork-safe), a thread class with a
// virtual Run, in-process and cross-process (System V semaphore) events,
// mutexes and semaphores, spin and reader-writer locks, thread-local storage,
// interlocked operations and small process functions. Everything that needs
// a thread id or a process id in this tree asks here, so the ids are the
// kernel's and an overridden process id is seen everywhere.
#pragma once

#include <pthread.h>

#include <atomic>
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

// ---------------------------------------------------------------------------
// Small thread helpers

// Marks the calling thread as the process's main thread.
extern int g_ThreadMainThreadID;
void DeclareCurrentThreadIsMainThread();
bool ThreadInMainThread();

// The first 15 characters of `name` become the calling thread's system name;
// null does nothing.
void ThreadSetDebugName(const char* name);

// Pins process or thread `pid` (0 = the caller) to the CPUs whose bits are set
// in `mask`. On failure the errno goes to *error when given.
bool ThreadSetAffinity(int pid, uint64_t mask, int* error = nullptr);

// Spins (pausing, and sleeping 500 µs every 512 rounds) until *location holds
// `value`.
void ThreadSpinWaitForValue(volatile int* location, int value);
// One-time initialisation: the first caller turns 0 into -1 and gets true (it
// must store 1 when done); every other caller waits until the flag is 1 and
// gets false.
bool ThreadImplOneTimeInit(volatile int* flag);

// Handlers for a suspend and a resume signal: a suspended thread sleeps in
// its suspend handler until a matching resume handler ran on it.
void ThreadSuspendSignal(int signal);
void ThreadResumeSignal(int signal);
// True once a suspend or resume handler ran since the last call.
bool ThreadSuspendSignalAcknowledged();

// A thread of a plain function. `*threadId` (when given) receives the new
// thread's kernel id before this returns; 0 is returned when the thread could
// not be created or never reported its id. The stack size is accepted for
// compatibility and not used. Release the handle with ThreadJoin.
using ThreadFunc_t = unsigned (*)(void* parameter);
using ThreadHandle_t = pthread_t;
ThreadHandle_t CreateSimpleThread(ThreadFunc_t function, void* parameter, int* threadId = nullptr,
                                  unsigned stackSize = 0);
// Waits for a CreateSimpleThread thread to end (0xFFFFFFFF: no limit); true
// when it ended and the handle was released.
bool ThreadJoin(ThreadHandle_t thread, unsigned timeoutMs = 0xFFFFFFFF);

// ---------------------------------------------------------------------------
// Thread objects

// Override Run (and optionally Init / OnExit); Start creates the thread.
class CThread
{
public:
    using ThreadProcFn = void* (*)(void* object);

    // The result of a thread whose Run has not returned.
    static constexpr int kRunningResult = static_cast<int>(0x80000000u);
    // Stacks smaller than this are raised to it.
    static constexpr unsigned kMinimumStackSize = 1024 * 1024;

    CThread();
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    virtual bool Init() { return true; }
    virtual int Run() = 0;
    virtual void OnExit() {}
    virtual bool IsThreadRunning();
    virtual ThreadProcFn GetThreadProc() { return &CThread::ThreadProc; }

    // Starts the thread and waits (up to 60 s) until Init has run. False when
    // a thread of this object is alive, or the thread could not be created,
    // did not initialise in time or its Init failed.
    bool Start(unsigned stackSize = 0);
    // Waits for the thread to end (0xFFFFFFFF: no limit). True when no thread
    // was running or it ended and was joined; false when time ran out.
    bool Join(unsigned timeoutMs = 0xFFFFFFFF);
    bool IsAlive();

    // From inside the thread only: ends it with `exitCode` (OnExit runs).
    // From any other thread it does nothing.
    void Stop(int exitCode = 0);
    // Cancels the thread and waits up to a second for it to end. True when it
    // ended; a thread that does not reach a cancellation point is left
    // running, detached, and false is returned.
    bool Terminate(int exitCode = 0);
    bool Suspend() { return true; }
    bool Resume() { return true; }

    // "Thread(0x<object>/0x<handle>/0x<id>)" until a name is set.
    const char* GetName();
    void SetName(const char* name);

    int GetThreadId() const { return m_nThreadId.load(); }
    pthread_t GetThreadHandle() const { return m_hThread; }
    int GetResult() const { return m_nResult.load(); }

    // Thread priority on the -15..15 scale; see threadpriority.h.
    int GetPriority() const;
    bool SetPriority(int priority);

    // The CThread running on the calling thread, or null.
    static CThread* GetCurrentCThread();

protected:
    static void* ThreadProc(void* object);

private:
    bool StartFailed(const char* message, bool joinable);

    pthread_t m_hThread{};
    // Read by the thread itself (IsAlive from Run, Stop, SetName).
    std::atomic<bool> m_bHasHandle{false};
    std::atomic<int> m_nThreadId{0};
    std::atomic<int> m_nResult{0};
    char m_szName[32] = {};
    bool m_bNameSet = false;
    std::atomic<int> m_nStartState{0};
    class CThreadEvent* m_pStartEvent = nullptr;
};

// ---------------------------------------------------------------------------
// Synchronisation objects: in-process (mutex, condition variable, counter) or
// named and shared between processes as a System V semaphore. Waits take
// milliseconds; 0 polls, kThreadWaitInfinite waits without limit.

inline constexpr unsigned kThreadWaitInfinite = 0xFFFFFFFFu;

class CThreadSyncObject
{
public:
    virtual ~CThreadSyncObject();
    CThreadSyncObject(const CThreadSyncObject&) = delete;
    CThreadSyncObject& operator=(const CThreadSyncObject&) = delete;

    // True when the object could not be created; every operation then fails.
    bool operator!() const { return !m_bValid; }
    bool BIsValid() const { return m_bValid; }
    // True when this process created the named system object.
    bool IsCreator() const { return m_bCreator; }
    // The System V semaphore id of a named object, -1 otherwise.
    int GetSemaphoreId() const { return m_nSemId; }
    // The system name of a named object, null for in-process objects.
    const char* GetName() const { return m_pszName; }

    // Takes one unit (see the derived classes for what that means).
    bool Wait(unsigned timeoutMs = kThreadWaitInfinite);

    // Longest accepted name.
    static constexpr size_t kMaxNameLength = 260;

protected:
    CThreadSyncObject();

    // In-process object with `initialCount` units.
    void InitLocal(int initialCount, int maximumCount, bool manualReset);
    // Named object; `initialValue` is given to a set this process creates.
    bool InitNamed(const char* systemName, bool global, int initialValue, bool manualReset);

    // In-process counter operations.
    bool LocalWait(unsigned timeoutMs);
    bool LocalAdd(int count, bool saturate);
    void LocalReset();

    // Named operations.
    bool NamedWait(unsigned timeoutMs);
    bool NamedPostIfZero();
    bool NamedPost(int count);
    void NamedDrain();

    void Close();
    void SwitchToNamed(int semId, bool creator, const char* systemName);

    char* m_pszName = nullptr;
    int m_nSemId = -1;
    bool m_bCreator = false;
    pthread_mutex_t m_mutex;
    pthread_cond_t m_condition;
    bool m_bValid = false;
    std::atomic<int> m_nSignalled{0};
    bool m_bManualReset = false;
    int m_nMaximum = 1;
};

// An event: auto-reset (one waiter passes per Set) or manual-reset (stays set
// until Reset).
class CThreadEvent : public CThreadSyncObject
{
public:
    explicit CThreadEvent(bool manualReset = false);
    // Named event, per user unless `global`. If the counterpart of the other
    // reset kind exists, that one is used and its reset kind taken over.
    CThreadEvent(const char* name, bool global, bool manualReset = false);

    bool Set();
    bool Reset();
    bool Check() { return Wait(0); }
    bool IsManualReset() const { return m_bManualReset; }
};

// A mutex, in-process when `name` is null, else named (per user unless
// `global`). Not recursive. A named mutex whose holder died is reclaimed by
// the next process that opens it once nobody else uses it.
class CThreadFullMutex : public CThreadSyncObject
{
public:
    explicit CThreadFullMutex(bool initiallyOwned = false, const char* name = nullptr, bool global = false,
                              bool unused = false);

    // Wait() acquires. Release gives the mutex back; false when it was not held.
    bool Release();

    // Whether this process holds the mutex, as recorded by its user.
    bool BOwned() const { return m_bOwned; }
    void SetOwned(bool owned) { m_bOwned = owned; }

private:
    bool m_bOwned = false;
};

// A counting in-process semaphore; invalid unless 0 <= initial <= maximum and
// maximum > 0.
class CThreadSemaphore : public CThreadSyncObject
{
public:
    CThreadSemaphore(long initialValue, long maximumValue);
    // Adds `count` units; false (and nothing added) when that would pass the
    // maximum.
    bool Release(long count = 1);
};

// Removes up to `maxRemovals` orphaned semaphore sets of this user (nobody
// waits on them and their last user is gone) and returns how many went.
int ThreadRemoveOrphanedSemaphoreSets(int maxRemovals);

// ---------------------------------------------------------------------------
// Spin and reader-writer locks

// A recursive lock that spins briefly, then queues on a mutex.
class CThreadSpinLock
{
public:
    CThreadSpinLock();
    ~CThreadSpinLock();
    CThreadSpinLock(const CThreadSpinLock&) = delete;
    CThreadSpinLock& operator=(const CThreadSpinLock&) = delete;

    void Lock() { Lock(ThreadGetCurrentId()); }
    void Lock(int threadId)
    {
        if (!TryLock(threadId))
            LockSlow(threadId);
    }
    bool TryLock() { return TryLock(ThreadGetCurrentId()); }
    bool TryLock(int threadId)
    {
        int owner = m_nOwner.load(std::memory_order_relaxed);
        if (owner == threadId)
        {
            ++m_nDepth;
            return true;
        }
        if (owner == 0 && m_nOwner.compare_exchange_strong(owner, threadId, std::memory_order_acquire))
        {
            m_nDepth = 1;
            return true;
        }
        return false;
    }
    void Unlock()
    {
        if (--m_nDepth == 0)
            m_nOwner.store(0, std::memory_order_release);
    }
    int GetOwner() const { return m_nOwner.load(std::memory_order_relaxed); }

    void lock() { Lock(); }
    void unlock() { Unlock(); }
    bool try_lock() { return TryLock(); }

private:
    void LockSlow(int threadId);

    std::atomic<int> m_nOwner{0};
    int m_nDepth = 0;
    pthread_mutex_t m_fallback;
};

// A reader-writer spin lock in one 64-bit word: the writer's thread id in the
// low half, the reader count in the high half. Not recursive.
class CThreadSpinRWLock
{
public:
    void LockForWrite();
    bool TryLockForWrite();
    void UnlockWrite();
    void LockForRead();
    bool TryLockForRead();
    void UnlockRead();

private:
    std::atomic<uint64_t> m_nLockInfo{0};
    std::atomic<int> m_nWritersWaiting{0};
};

// A blocking reader-writer lock; waiting writers go before new readers.
class CThreadRWLock
{
public:
    CThreadRWLock();
    ~CThreadRWLock();
    CThreadRWLock(const CThreadRWLock&) = delete;
    CThreadRWLock& operator=(const CThreadRWLock&) = delete;

    void LockForRead();
    void UnlockRead();
    void LockForWrite();
    void UnlockWrite();

private:
    pthread_rwlock_t m_lock;
};

// ---------------------------------------------------------------------------
// Thread-local storage on one POSIX key.

class CThreadLocalBase
{
public:
    CThreadLocalBase();
    ~CThreadLocalBase();
    CThreadLocalBase(const CThreadLocalBase&) = delete;
    CThreadLocalBase& operator=(const CThreadLocalBase&) = delete;

    void* Get() const;
    void Set(void* value);
    bool BIsValid() const { return m_bValid; }

private:
    pthread_key_t m_key{};
    bool m_bValid = false;
};

template <typename T>
class CThreadLocalPtr : private CThreadLocalBase
{
public:
    T* Get() const { return static_cast<T*>(CThreadLocalBase::Get()); }
    void Set(T* value) { CThreadLocalBase::Set(value); }
    T* operator->() const { return Get(); }
    using CThreadLocalBase::BIsValid;
};

template <typename T = int>
class CThreadLocalInt : private CThreadLocalBase
{
    static_assert(sizeof(T) <= sizeof(void*), "the value must fit a pointer");

public:
    T Get() const { return static_cast<T>(reinterpret_cast<intptr_t>(CThreadLocalBase::Get())); }
    void Set(T value) { CThreadLocalBase::Set(reinterpret_cast<void*>(static_cast<intptr_t>(value))); }
    using CThreadLocalBase::BIsValid;
};

// ---------------------------------------------------------------------------
// Interlocked operations, all sequentially consistent.

int32_t ThreadInterlockedIncrement(volatile int32_t* value);   // the new value
int32_t ThreadInterlockedDecrement(volatile int32_t* value);   // the new value
int64_t ThreadInterlockedIncrement64(volatile int64_t* value); // the previous value
int64_t ThreadInterlockedDecrement64(volatile int64_t* value); // the previous value
int32_t ThreadInterlockedExchange(volatile int32_t* target, int32_t value);
int64_t ThreadInterlockedExchange64(volatile int64_t* target, int64_t value);
void* ThreadInterlockedExchangePointer(void* volatile* target, void* value);
int32_t ThreadInterlockedExchangeAdd(volatile int32_t* target, int32_t value);
int64_t ThreadInterlockedExchangeAdd64(volatile int64_t* target, int64_t value);
// (destination, new value, comparand) -> the previous value
int32_t ThreadInterlockedCompareExchange(volatile int32_t* target, int32_t value, int32_t comparand);
int64_t ThreadInterlockedCompareExchange64(volatile int64_t* target, int64_t value, int64_t comparand);
void* ThreadInterlockedCompareExchangePointer(void* volatile* target, void* value, void* comparand);
// (destination, new value, comparand) -> whether the exchange happened
bool ThreadInterlockedAssignIf(volatile int32_t* target, int32_t value, int32_t comparand);
bool ThreadInterlockedAssignIf64(volatile int64_t* target, int64_t value, int64_t comparand);
bool ThreadInterlockedAssignPointerIf(void* volatile* target, void* value, void* comparand);

// ---------------------------------------------------------------------------
// Processes. Process ids <= 0 are refused everywhere (they would address
// process groups or every process).

bool ThreadIsProcessActive(int pid);
// SIGTERM to the process.
bool ThreadTerminateProcessCode(int pid);
// Reaps the child `pid` if it has ended (without blocking); its exit status
// goes to *exitCode. True when it was reaped.
bool ThreadGetProcessExitCode(int pid, int* exitCode);
// Reaps the child if it has ended; true for a valid pid.
bool ThreadCloseProcess(int pid);
// Waits until the process is gone (or a zombie); false when time runs out.
bool ThreadWaitForProcessExit(int pid, unsigned timeoutMs);
int ThreadOpenProcess(int pid);
// Runs `command` through /bin/sh in a child process; its pid goes to *pid.
// Returns 0 or the fork errno.
int CreateSimpleProcess(const char* command, int* pid);
// Runs "<command> <arguments>" through /bin/sh in `directory` (when given) in
// a child that is reaped automatically. Returns the child's pid, 0 when the
// directory is not one or the child could not be created.
int ThreadShellExecute(const char* command, const char* arguments, const char* directory);
// A SIGCHLD handler for processes that leave their children to be collected:
// reaps every child that has ended, without blocking. ThreadShellExecute
// does not need it (it reaps only its own children).
void ReapChildProcesses(int signal);
// Lists (pid, parent pid) pairs of every process into `pairs` (2 ints each)
// while `capacity` allows. Returns the number of processes (which may exceed
// the capacity), -1 when /proc cannot be read or a stat line is malformed.
int ThreadGetProcessListInfo(int capacity, int* pairs);
// The same over another proc root (for tests).
int ThreadGetProcessListInfoFrom(const char* procRoot, int capacity, int* pairs);
