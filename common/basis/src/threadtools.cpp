/*
 * Threading and process primitives on POSIX: cached kernel thread ids, sleeps, CThread lifecycles,
 * synchronisation objects, spin and reader-writer locks, thread-local slots, atomic wrappers, and
 * child-process helpers. CThread::Start creates a pthread that runs ThreadProc, which publishes
 * its id, runs Init, signals the start event that Start waits on, then runs Run and stores the
 * result last. Unnamed events, mutexes and semaphores use a mutex plus condition variable inside
 * CThreadSyncObject. Named ones live in one-semaphore System V sets keyed by a CRC32 of the name,
 * with a per-process table of open sets and an orphan rule that decides when a set may be removed.
 * State that must survive fork is adjusted by atfork handlers: the cached thread id and the
 * open-set mutex. Shell children are reaped by a chained SIGCHLD handler.
 */
#include "threadtools.h"

#include "crc32.h"
#include "logrouter.h"
#include "threadpriority.h"
#include "vrassert.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

// When true, every ThreadGetCurrentId call asks the kernel and ignores the per-thread cache.
bool g_bNoCacheThreadIds = false;

namespace
{
// The one place that deals with EINTR: repeats a call that failed only
// because a signal arrived. The call recomputes whatever time it has left.
template <typename Call>
auto RetryOnEintr(Call call)
{
    for (;;)
    {
        const auto result = call();
        // Works for both int and ssize_t results. A non-negative result, or a failure other than
        // EINTR, is returned to the caller unchanged.
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

// Sleeps the whole duration, resumed after signals.
void SleepFor(timespec duration)
{
    // nanosleep writes the unslept remainder back into the same struct, so each retry sleeps only
    // what is left.
    RetryOnEintr([&] { return nanosleep(&duration, &duration); });
}

// 0 means not cached yet. Kernel thread ids are never 0.
thread_local int tl_nThreadId = 0;
// 0 means no override, so ThreadGetCurrentProcessId returns the real pid.
std::atomic<int> s_nForcedProcessId{0};

int KernelThreadId()
{
    // The kernel thread id, which differs for each thread of a process, unlike getpid.
    return static_cast<int>(syscall(SYS_gettid));
}

// Runs in the child of every fork, on the one thread the child has: the
// cached id belongs to the parent's thread and must not be reused.
void ForgetThreadIdInChild()
{
    tl_nThreadId = 0;
}

bool RegisterForkHandler()
{
    // Only a child handler is needed: the parent keeps its cache, and the child's single thread
    // must fetch its own id again.
    return pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild) == 0;
}
} // namespace

int ThreadGetCurrentId()
{
    if (g_bNoCacheThreadIds)
        return KernelThreadId();
    int tid = tl_nThreadId;
    if (tid != 0)
        return tid;
    // A function-local static, so the handler is registered once per process, before any id is
    // cached.
    static const bool s_bForkHandlerRegistered = RegisterForkHandler();
    (void)s_bForkHandlerRegistered;
    tid = KernelThreadId();
    tl_nThreadId = tid;
    return tid;
}

int VerifyTidIntegrity()
{
    const int fresh = KernelThreadId();
    const int cached = tl_nThreadId;
    // A cached id that differs from the kernel's was not filled on this kernel thread. After
    // reporting, the cache is corrected so later calls agree.
    if (cached != 0 && cached != fresh)
    {
        // The process can no longer trust ids it handed out: flagged for the callbacks.
        CAssert::GetInstance()->AssertMsgImpl(__FILE__, __LINE__, true, 2,
                                              "VerifyTidIntegrity failed for thread %d. Most likely this "
                                              "process was forked after calling ThreadGetCurrentId.",
                                              fresh);
        tl_nThreadId = fresh;
    }
    return fresh;
}

int ThreadGetCurrentProcessId()
{
    const int forced = s_nForcedProcessId.load(std::memory_order_relaxed);
    // A non-zero override set by ThreadOverrideCurrentProcessId takes precedence over getpid.
    return forced != 0 ? forced : static_cast<int>(getpid());
}

void ThreadOverrideCurrentProcessId(int pid)
{
    s_nForcedProcessId.store(pid, std::memory_order_relaxed);
}

void ThreadSleep(unsigned ms)
{
    // A zero duration gives up the CPU instead of sleeping.
    if (ms == 0)
    {
        sched_yield();
        return;
    }
    // For example, 1500 ms becomes {1 s, 500000000 ns}.
    SleepFor({static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L});
}

void ThreadYield()
{
    sched_yield();
}

// ---------------------------------------------------------------------------

CThreadMutex::CThreadMutex()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive: the owning thread may lock again and must unlock once for each lock.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

CThreadMutex::~CThreadMutex()
{
    pthread_mutex_destroy(&m_mutex);
}

// ---------------------------------------------------------------------------
// Small helpers shared by the locks and waits below

namespace
{
inline void CpuPause()
{
#if defined(__x86_64__) || defined(__i386__)
    // The x86 pause hint. On other CPUs this is empty and the spin loops run without it.
    __builtin_ia32_pause();
#endif
}

void SleepMicroseconds(long us)
{
    // For example, 2500000 µs becomes {2 s, 500000000 ns}.
    SleepFor({static_cast<time_t>(us / 1000000), (us % 1000000) * 1000L});
}

// Spin a while, then yield a while, then sleep 1 ms per round.
class CSpinBackoff
{
public:
    void Pause()
    {
        // Rounds 0..999 pause the CPU, rounds 1000..20999 yield, and every later round sleeps 1
        // ms.
        if (m_nRounds < 1000)
            CpuPause();
        else if (m_nRounds < 21000)
            sched_yield();
        else
            SleepMicroseconds(1000);
        ++m_nRounds;
    }

private:
    // Never reset, so each wait makes a fresh CSpinBackoff to start from spinning again.
    unsigned m_nRounds = 0;
};

uint64_t MonotonicMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Monotonic, so deadlines are not moved by wall-clock changes.
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

timespec MonotonicDeadline(unsigned timeoutMs)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    // Carries whole seconds out of tv_nsec. For example, now {5, 900000000} plus 1500 ms gives {6,
    // 1400000000}, which becomes {7, 400000000}.
    if (deadline.tv_nsec >= 1000000000L)
    {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

// Set by ThreadProc for the life of the thread. Methods compare it with this to tell calls made
// from inside the thread.
thread_local CThread* tl_pCurThread = nullptr;

// What CThread::Stop throws to leave Run; caught in the thread entry only.
struct CThreadStopRequest
{
    // The value ThreadProc stores as the thread's result when Stop unwinds Run.
    int m_nExitCode;
};
} // namespace

// 0 until DeclareCurrentThreadIsMainThread runs. Until then ThreadInMainThread is false for every
// thread, because kernel ids are never 0.
int g_ThreadMainThreadID = 0;

void DeclareCurrentThreadIsMainThread()
{
    g_ThreadMainThreadID = ThreadGetCurrentId();
}

bool ThreadInMainThread()
{
    return g_ThreadMainThreadID == ThreadGetCurrentId();
}

void ThreadSetDebugName(const char* name)
{
    if (name == nullptr)
        return;
    char shortName[16];
    // Linux thread names hold at most 15 characters plus the terminator, so longer names are cut
    // to fit instead of being rejected.
    snprintf(shortName, sizeof(shortName), "%s", name);
    pthread_setname_np(pthread_self(), shortName);
}

bool ThreadSetAffinity(int pid, uint64_t mask, int* error)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Bit n selects CPU n, and only CPUs 0..63 can be named. For example, mask 0x5 selects CPUs 0
    // and 2. A pid of 0 means the calling thread.
    for (int cpu = 0; cpu < 64 && cpu < CPU_SETSIZE; ++cpu)
    {
        if ((mask >> cpu) & 1u)
            CPU_SET(cpu, &set);
    }
    if (sched_setaffinity(pid, sizeof(set), &set) == 0)
        return true;
    if (error != nullptr)
        *error = errno;
    return false;
}

void ThreadSpinWaitForValue(volatile int* location, int value)
{
    for (unsigned round = 1; __atomic_load_n(location, __ATOMIC_SEQ_CST) != value; ++round)
    {
        CpuPause();
        // Spins with the pause hint and sleeps 0.5 ms every 512 rounds, so a long wait does not
        // occupy a core.
        if (round % 512 == 0)
            SleepMicroseconds(500);
    }
}

bool ThreadImplOneTimeInit(volatile int* flag)
{
    int expected = 0;
    // Flag values: 0 untouched, -1 being initialised, 1 done. Only the caller that swaps 0 to -1
    // gets true and must do the work. Every other caller spins until the flag is 1, so the winner
    // has to store 1 afterwards or they wait forever.
    if (__atomic_compare_exchange_n(flag, &expected, -1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return true;
    ThreadSpinWaitForValue(flag, 1);
    return false;
}

namespace
{
thread_local volatile sig_atomic_t tl_nSuspendCount = 0;
// Shared by all threads. Any suspend or resume handler sets it, and the controlling side reads and
// clears it.
std::atomic<bool> s_bSuspendAcknowledged{false};
} // namespace

void ThreadSuspendSignal(int)
{
    // A signal handler can run between a failing call and its errno check, so errno is put back
    // before returning.
    const int savedErrno = errno;
    s_bSuspendAcknowledged.store(true);
    tl_nSuspendCount = tl_nSuspendCount + 1;
    // Only the first suspend parks the thread, and nested suspends just add to the count. Because
    // SleepFor resumes after EINTR, a resume takes effect at the end of the current 5 ms step.
    if (tl_nSuspendCount == 1)
    {
        // The resume handler runs on this same thread, interrupting the sleep.
        while (tl_nSuspendCount > 0)
            SleepMicroseconds(5000);
    }
    errno = savedErrno;
}

void ThreadResumeSignal(int)
{
    s_bSuspendAcknowledged.store(true);
    if (tl_nSuspendCount > 0)
        tl_nSuspendCount = tl_nSuspendCount - 1;
}

bool ThreadSuspendSignalAcknowledged()
{
    // Reading and clearing happen in one step, so each acknowledgement is seen by exactly one
    // caller.
    return s_bSuspendAcknowledged.exchange(false);
}

// ---------------------------------------------------------------------------
// Plain function threads

namespace
{
// Shared by the creator and the new thread; the last one out frees it, so a
// creator that gave up waiting never has its memory written afterwards.
struct SSimpleThreadStart
{
    ThreadFunc_t m_pfnFunction;
    void* m_pParameter;
    std::atomic<int> m_nThreadId{0};
    // Two owners: the creator and the new thread. Each calls ReleaseSimpleThreadStart once.
    std::atomic<int> m_nReferences{2};
};

void ReleaseSimpleThreadStart(SSimpleThreadStart* start)
{
    // fetch_sub returns the previous count, so 1 means this caller held the last reference.
    if (start->m_nReferences.fetch_sub(1) == 1)
        delete start;
}

void* SimpleThreadProc(void* argument)
{
    auto* start = static_cast<SSimpleThreadStart*>(argument);
    // The function and parameter are copied out first, because the block may be freed as soon as
    // this thread releases it.
    const ThreadFunc_t function = start->m_pfnFunction;
    void* parameter = start->m_pParameter;
    start->m_nThreadId.store(ThreadGetCurrentId());
    ReleaseSimpleThreadStart(start);
    // The int result is widened to the pointer-sized value that pthread_join would see.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(function(parameter)));
}
} // namespace

ThreadHandle_t CreateSimpleThread(ThreadFunc_t function, void* parameter, int* threadId, unsigned)
{
    // 0 is the failure handle for every error in this function.
    if (function == nullptr)
        return 0;
    auto* start = new SSimpleThreadStart{function, parameter};
    pthread_t thread;
    const int rc = pthread_create(&thread, nullptr, &SimpleThreadProc, start);
    if (rc != 0)
    {
        // The thread never started, so only the creator holds the block and can free it directly.
        delete start;
        Log(ELogLevel::Error, "Failed to create thread for function %p: error %d\n",
            reinterpret_cast<void*>(function), rc);
        return 0;
    }
    if (threadId != nullptr)
    {
        int id = 0;
        // Polls every 100 µs, 99999 times, which is about 10 s, for the thread to publish its
        // kernel id.
        for (int tries = 0; tries < 99999 && (id = start->m_nThreadId.load()) == 0; ++tries)
            SleepMicroseconds(100);
        if (id == 0)
        {
            ReleaseSimpleThreadStart(start);
            // Nobody will join this thread now, so it is detached to free its resources when it
            // ends.
            pthread_detach(thread);
            Log(ELogLevel::Error, "Thread for function %p never reported its id\n",
                reinterpret_cast<void*>(function));
            return 0;
        }
        *threadId = id;
    }
    // Drops the creator's reference. The thread may already have dropped its own, in which case
    // the block is freed here.
    ReleaseSimpleThreadStart(start);
    return thread;
}

bool ThreadJoin(ThreadHandle_t thread, unsigned timeoutMs)
{
    if (thread == 0)
        return false;
    // kThreadWaitInfinite blocks in pthread_join with no deadline.
    if (timeoutMs == kThreadWaitInfinite)
        return pthread_join(thread, nullptr) == 0;
    timespec deadline;
    // pthread_timedjoin_np takes an absolute deadline on CLOCK_REALTIME, so this is the one wait
    // built from the wall clock.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L)
    {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // On timeout it returns false and the thread stays joinable, so a later join can still reap
    // it.
    return pthread_timedjoin_np(thread, nullptr, &deadline) == 0;
}

// ---------------------------------------------------------------------------
// CThread

namespace
{
enum EStartState : int
{
    // Written by ThreadProc before it sets the start event. Start reads it after waking.
    k_EStartPending = 0,
    k_EStartInitialised = 1,
    k_EStartInitFailed = 2,
};
} // namespace

CThread::CThread() = default;

CThread::~CThread()
{
    if (m_nThreadId.load() != 0)
    {
        // Gives Run up to 50 × 20 ms = 1 s to finish before the handle is joined.
        for (int i = 0; i < 50 && m_nResult.load() == kRunningResult; ++i)
            ThreadSleep(20);
    }
    if (m_bHasHandle)
    {
        // A thread destroying its own CThread cannot join itself, so it detaches instead.
        if (pthread_equal(pthread_self(), m_hThread))
            pthread_detach(m_hThread);
        else
            pthread_join(m_hThread, nullptr);
        m_bHasHandle = false;
    }
    delete m_pStartEvent;
}

CThread* CThread::GetCurrentCThread()
{
    return tl_pCurThread;
}

bool CThread::IsThreadRunning()
{
    // Not running when the thread was never started or ThreadProc has already stored its result.
    if (m_nThreadId.load() == 0 || m_nResult.load() != kRunningResult)
        return false;
    // Asked from inside the thread itself: it plainly exists, and the handle
    // its creator stored may not be visible here yet.
    if (tl_pCurThread == this)
        return true;
    // Signal 0 only checks that the thread still exists and delivers nothing.
    return m_bHasHandle.load() && pthread_kill(m_hThread, 0) == 0;
}

bool CThread::IsAlive()
{
    return m_nThreadId.load() != 0 && IsThreadRunning();
}

bool CThread::StartFailed(const char* message, bool joinable)
{
    Log(ELogLevel::Error, "%s", message);
    // Reached when Init failed, where ThreadProc returns right away, so the join does not wait
    // long.
    if (joinable && m_bHasHandle)
        pthread_join(m_hThread, nullptr);
    m_bHasHandle = false;
    m_hThread = pthread_t{};
    m_nThreadId.store(0);
    return false;
}

bool CThread::Start(unsigned stackSize)
{
    // A live thread is never replaced. The caller must Join or Terminate first.
    if (IsAlive())
        return false;
    if (m_bHasHandle)
    {
        // A previous thread ended without being joined: release it first.
        pthread_join(m_hThread, nullptr);
        m_bHasHandle = false;
    }
    if (m_pStartEvent == nullptr)
        m_pStartEvent = new CThreadEvent(false);
    m_pStartEvent->Reset();
    m_nStartState.store(k_EStartPending);
    // Cleared before the new thread exists so that values left from a previous run cannot satisfy
    // the checks below.
    m_nThreadId.store(0);
    m_nResult.store(kRunningResult);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Requests below kMinimumStackSize, including 0, get the minimum.
    pthread_attr_setstacksize(&attr, std::max(stackSize, kMinimumStackSize));
    // Marked before the thread exists so that it sees the flag set from its
    // first instruction on.
    m_bHasHandle = true;
    const int rc = pthread_create(&m_hThread, &attr, GetThreadProc(), this);
    pthread_attr_destroy(&attr);
    if (rc != 0)
    {
        m_bHasHandle = false;
        // Any value other than kRunningResult makes IsThreadRunning report false for the failed
        // start.
        m_nResult.store(0);
        Log(ELogLevel::Error, "Failed to create thread %s: error %d\n", GetName(), rc);
        return false;
    }

    // Waits up to 60 s for Init to finish. ThreadProc sets the event whether Init succeeded or
    // failed.
    if (!m_pStartEvent->Wait(60000))
    {
        // The thread is still inside Init and uses this object: keep the
        // handle so Join and the destructor still wait for it.
        Log(ELogLevel::Error, "Thread failed to initialize 1\n");
        return false;
    }
    if (m_nStartState.load() == k_EStartInitFailed)
        return StartFailed("Thread failed to initialize 2\n", true);
    // The id was stored by ThreadProc before Init, so it is non-zero after a successful start.
    return m_nThreadId.load() != 0;
}

void* CThread::ThreadProc(void* object)
{
    auto* thread = static_cast<CThread*>(object);
    // A name given before Start is applied by the thread to itself.
    if (thread->m_bNameSet)
        ThreadSetDebugName(thread->m_szName);
    thread->m_nResult.store(kRunningResult);
    thread->m_nThreadId.store(ThreadGetCurrentId());
    // The id and the current-thread pointer are in place before Init, so Init can use
    // GetCurrentCThread and Stop.
    tl_pCurThread = thread;

    const bool initialised = thread->Init();
    // The state is stored before the event is set, so Start reads the final state once it wakes.
    thread->m_nStartState.store(initialised ? k_EStartInitialised : k_EStartInitFailed);
    thread->m_pStartEvent->Set();

    int result = 0;
    if (initialised)
    {
        try
        {
            result = thread->Run();
            // OnExit runs here only on a normal return. Stop runs it itself before throwing.
            thread->OnExit();
        }
        catch (const CThreadStopRequest& stop)
        {
            result = stop.m_nExitCode;
        }
    }
    tl_pCurThread = nullptr;
    // Last touch of the object: its owner may destroy it once this is stored.
    thread->m_nResult.store(result);
    // The exit code travels as the pthread return value as well as in m_nResult.
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

bool CThread::Join(unsigned timeoutMs)
{
    if (!m_bHasHandle)
        return true;
    if (timeoutMs != kThreadWaitInfinite)
    {
        // Polls in 50 ms steps and sleeps only the remainder at the end. For example, 120 ms
        // sleeps 50, 50 and 20, then checks once more.
        unsigned remaining = timeoutMs;
        while (IsThreadRunning())
        {
            if (remaining <= 50)
            {
                ThreadSleep(remaining);
                if (IsThreadRunning())
                    return false;
                break;
            }
            ThreadSleep(50);
            remaining -= 50;
        }
    }
    // With an infinite timeout this blocks until the thread ends. After a finished poll it only
    // reaps.
    if (pthread_join(m_hThread, nullptr) != 0)
        return false; // e.g. joining itself
    m_bHasHandle = false;
    m_hThread = pthread_t{};
    m_nThreadId.store(0);
    return true;
}

void CThread::Stop(int exitCode)
{
    // Acts only when called from this object's own thread while it runs. From anywhere else it
    // does nothing.
    if (tl_pCurThread != this || !IsAlive())
        return;
    OnExit();
    tl_pCurThread = nullptr;
    // The exception unwinds Run's frames up to the catch in ThreadProc. A catch (...) inside Run
    // would stop it there.
    throw CThreadStopRequest{exitCode};
}

bool CThread::Terminate(int exitCode)
{
    if (!m_bHasHandle)
        return true;
    if (pthread_equal(pthread_self(), m_hThread))
    {
        // Terminating oneself becomes Stop, which throws. The false return is reached only if Stop
        // returns.
        Stop(exitCode);
        return false;
    }
    // Cancellation takes effect only at a cancellation point, so the code polls 100 × 10 ms, about
    // 1 s, for the thread to finish.
    pthread_cancel(m_hThread);
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i)
    {
        ended = pthread_tryjoin_np(m_hThread, nullptr) == 0;
        if (!ended)
            ThreadSleep(10);
    }
    if (!ended)
    {
        Log(ELogLevel::Error, "Thread %s did not stop when terminated; left running\n", GetName());
        // A thread that ignores cancellation is detached so its resources are freed when it
        // finally ends.
        pthread_detach(m_hThread);
    }
    int running = kRunningResult;
    // Replaces only the running marker. A result that ThreadProc already stored is kept.
    m_nResult.compare_exchange_strong(running, exitCode);
    m_bHasHandle = false;
    m_hThread = pthread_t{};
    m_nThreadId.store(0);
    return ended;
}

const char* CThread::GetName()
{
    if (!m_bNameSet)
    {
        // Without a set name, the name is rebuilt on each call from the object address, handle and
        // kernel id.
        snprintf(m_szName, sizeof(m_szName), "Thread(0x%p/0x%p/0x%x)", static_cast<void*>(this),
                 reinterpret_cast<void*>(m_hThread), static_cast<unsigned>(m_nThreadId.load()));
    }
    return m_szName;
}

void CThread::SetName(const char* name)
{
    if (name == nullptr)
        return;
    snprintf(m_szName, sizeof(m_szName), "%s", name);
    m_bNameSet = true;
    // From its own thread the name is applied directly. A live thread elsewhere gets it through
    // its handle, cut to 15 characters.
    if (tl_pCurThread == this)
        ThreadSetDebugName(m_szName);
    else if (IsAlive())
    {
        char shortName[16];
        snprintf(shortName, sizeof(shortName), "%s", name);
        pthread_setname_np(m_hThread, shortName);
    }
}

int CThread::GetPriority() const
{
    if (tl_pCurThread == this)
        return ThreadGetPriority(pthread_self());
    // Without a handle there is nothing to ask, and 0 is returned.
    return m_bHasHandle ? ThreadGetPriority(m_hThread) : 0;
}

bool CThread::SetPriority(int priority)
{
    if (tl_pCurThread == this)
        return ThreadSetPriority(pthread_self(), priority);
    // For another thread, ThreadSetPriority skips SDL and sets the POSIX policy through the
    // handle.
    return m_bHasHandle && ThreadSetPriority(m_hThread, priority);
}

// ---------------------------------------------------------------------------
// System V semaphore sets behind the named objects. Every named object is one
// semaphore in a set of one. Operations never use SEM_UNDO: a holder that dies
// leaves the value where it was, and the orphan rule below reclaims the set.

namespace
{
// The semctl argument union, which the caller must define itself. Only one member is used per
// call.
union USemArgument
{
    int val;
    semid_ds* buf;
    unsigned short* array;
    seminfo* info;
};

// Every semop goes through here; interrupted waits resume with the time left.
// `timeoutMs` kThreadWaitInfinite blocks, 0 does not wait at all.
int SemOp(int semId, sembuf* ops, size_t count, unsigned timeoutMs)
{
    if (timeoutMs == 0)
    {
        // IPC_NOWAIT makes semop fail at once with EAGAIN instead of blocking.
        for (size_t i = 0; i < count; ++i)
            ops[i].sem_flg |= IPC_NOWAIT;
    }
    // The deadline is taken once, so retries after EINTR wait only for the time left.
    const uint64_t deadline = MonotonicMs() + timeoutMs;
    return RetryOnEintr(
        [&]
        {
            if (timeoutMs == kThreadWaitInfinite || timeoutMs == 0)
                return semop(semId, ops, count);
            const uint64_t now = MonotonicMs();
            // Once past the deadline the timeout becomes zero, and semtimedop returns EAGAIN at
            // once if it cannot proceed.
            const uint64_t left = deadline > now ? deadline - now : 0;
            // For example, 1250 ms left becomes {1 s, 250000000 ns}.
            const timespec relative{static_cast<time_t>(left / 1000),
                                    static_cast<long>(left % 1000) * 1000000L};
            return semtimedop(semId, ops, count, &relative);
        });
}

// Handles this process has open on named sets: a set we use ourselves is
// never taken for orphaned just because we were its last user. Named objects
// are made during static initialisation (the single-instance guard), so the
// table is created on first use.
std::mutex s_openSetsMutex;

std::unordered_map<int, int>& OpenSets()
{
    // Allocated and never destroyed, so it works during static initialisation and exit whatever
    // the order of other static objects.
    static std::unordered_map<int, int>* s_pOpenSets = new std::unordered_map<int, int>();
    return *s_pOpenSets;
}

void LockOpenSets()
{
    s_openSetsMutex.lock();
}
void UnlockOpenSets()
{
    s_openSetsMutex.unlock();
}

void RegisterOpenSet(int semId)
{
    // Holding the mutex across fork keeps another thread's half-done update out of the child. Both
    // parent and child unlock it afterwards.
    static const bool s_bForkHandlers = pthread_atfork(&LockOpenSets, &UnlockOpenSets, &UnlockOpenSets) == 0;
    (void)s_bForkHandlers;
    std::lock_guard<std::mutex> lock(s_openSetsMutex);
    // Counts the handles on each set id, because several objects in one process can share a set.
    ++OpenSets()[semId];
}

void UnregisterOpenSet(int semId)
{
    std::lock_guard<std::mutex> lock(s_openSetsMutex);
    auto& openSets = OpenSets();
    auto it = openSets.find(semId);
    // The entry disappears when its last handle closes, and from then on the set can count as
    // orphaned.
    if (it != openSets.end() && --it->second <= 0)
        openSets.erase(it);
}

bool BSetOpenInThisProcess(int semId)
{
    std::lock_guard<std::mutex> lock(s_openSetsMutex);
    return OpenSets().count(semId) != 0;
}

// A set whose creator has not yet made its first operation has no last user;
// it counts as abandoned only once it has stayed so for this long.
constexpr time_t kUninitialisedGraceSeconds = 2;

// Nobody waits on the set and its last user is gone: a dead process, or this
// process itself when it holds no handle on the set (a previous process that
// had our pid), or nobody ever operated on it.
bool BSemaphoreSetOrphaned(int semId)
{
    semid_ds status = {};
    USemArgument argument;
    argument.buf = &status;
    if (semctl(semId, 0, IPC_STAT, argument) != 0)
        return false;
    // Any process blocked on the set, waiting to decrement it or for zero, means it is in use.
    if (semctl(semId, 0, GETNCNT) != 0 || semctl(semId, 0, GETZCNT) != 0)
        return false;
    // GETPID gives the pid of the last process that operated on the set.
    const int lastPid = semctl(semId, 0, GETPID);
    if (lastPid < 0)
        return false;
    if (lastPid == 0)
        return status.sem_otime == 0 && time(nullptr) - status.sem_ctime >= kUninitialisedGraceSeconds;
    // Either our forced pid or our real one counts as ours.
    if (lastPid == ThreadGetCurrentProcessId() || lastPid == static_cast<int>(getpid()))
        return !BSetOpenInThisProcess(semId);
    // ESRCH means no such process. EPERM means it exists under another user, so the set is kept.
    return kill(lastPid, 0) != 0 && errno == ESRCH;
}

// The creator's first operation gives the set its value and marks it ready
// (its last-operation time becomes non-zero) for processes that open it.
bool InitialiseCreatedSet(int semId, int initialValue)
{
    sembuf ops[2] = {};
    size_t count = 1;
    // A positive initial value is added directly. For 0 or less, +1 and then -1 are applied as one
    // atomic semop, which leaves the value at 0 but still records an operation time and pid.
    if (initialValue > 0)
    {
        ops[0].sem_op = static_cast<short>(initialValue);
    }
    else
    {
        ops[0].sem_op = 1;
        ops[1].sem_op = -1;
        count = 2;
    }
    return SemOp(semId, ops, count, 0) == 0;
}

uint32_t NamedObjectKey(const char* systemName, bool global)
{
    // The key is a CRC32 of the name. Non-global objects also hash USER so that each user gets
    // separate keys, and an unset or empty USER gives the global key.
    uint32_t key = basis::crc32(0, systemName, strlen(systemName));
    if (!global)
    {
        const char* user = getenv("USER");
        if (user != nullptr && *user != '\0')
            key = basis::crc32(key, user, strlen(user));
    }
    return key;
}

// Longest a creation may take before it gives up (an opener waiting for a
// creator that never initialises its set).
constexpr uint64_t kOpenOrCreateLimitMs = 10000;

// Creates the set for `key` or opens the existing one. Returns the id or -1.
int OpenOrCreateSemaphoreSet(const char* systemName, key_t key, int permissions, int initialValue,
                             bool* creator)
{
    bool cleanedUp = false;
    // Every retry below shares this single 10 s limit.
    const uint64_t giveUpAt = MonotonicMs() + kOpenOrCreateLimitMs;
    while (MonotonicMs() < giveUpAt)
    {
        // IPC_EXCL lets exactly one process create the set and become its creator.
        int semId = semget(key, 1, IPC_CREAT | IPC_EXCL | permissions);
        if (semId >= 0)
        {
            if (InitialiseCreatedSet(semId, initialValue))
            {
                *creator = true;
                return semId;
            }
            continue; // taken away before it was ready: start over
        }
        if (errno == ENOSPC && !cleanedUp)
        {
            cleanedUp = true;
            // Cleans up at most once per call, removing up to 101 orphaned sets, then retries the
            // creation.
            const int removed = ThreadRemoveOrphanedSemaphoreSets(101);
            Log(ELogLevel::Warning, "Out of semaphore sets creating \"%s\": removed %d orphaned sets\n",
                systemName, removed);
            continue;
        }
        if (errno != EEXIST)
        {
            Log(ELogLevel::Error, "Failed to create semaphore \"%s\" (key 0x%08x): error %d\n", systemName,
                static_cast<unsigned>(key), errno);
            return -1;
        }
        // Opens the existing set without flags. Permissions are checked against the set's own
        // mode.
        semId = semget(key, 1, 0);
        if (semId < 0)
        {
            if (errno == ENOENT)
                continue; // removed in between
            Log(ELogLevel::Error, "Failed to open semaphore \"%s\" (key 0x%08x): error %d\n", systemName,
                static_cast<unsigned>(key), errno);
            return -1;
        }
        if (BSemaphoreSetOrphaned(semId))
        {
            // An orphaned set is removed and the loop tries to create a fresh one under the same
            // key.
            semctl(semId, 0, IPC_RMID);
            continue;
        }
        // Wait until the creator has made its first operation.
        for (int tries = 0; tries < 100; ++tries)
        {
            semid_ds status = {};
            USemArgument argument;
            argument.buf = &status;
            if (semctl(semId, 0, IPC_STAT, argument) != 0)
                break; // removed meanwhile
            if (status.sem_otime != 0)
            {
                *creator = false;
                return semId;
            }
            SleepMicroseconds(250);
        }
    }
    Log(ELogLevel::Error, "Failed to open semaphore \"%s\" (key 0x%08x): it never became ready\n", systemName,
        static_cast<unsigned>(key));
    return -1;
}
} // namespace

int ThreadRemoveOrphanedSemaphoreSets(int maxRemovals)
{
    seminfo info = {};
    USemArgument argument;
    argument.info = &info;
    // On Linux SEM_INFO returns the highest used slot index, and SEM_STAT turns a slot index into
    // an id.
    const int highestIndex = semctl(0, 0, SEM_INFO, argument);
    if (highestIndex < 0)
        return 0;
    const uid_t me = geteuid();
    int removed = 0;
    for (int index = 0; index <= highestIndex && removed < maxRemovals; ++index)
    {
        semid_ds status = {};
        argument.buf = &status;
        const int semId = semctl(index, 0, SEM_STAT, argument);
        if (semId < 0)
            continue; // unused slot
        // Only sets of one that belong to this user can be ours.
        if (status.sem_nsems != 1 || (status.sem_perm.uid != me && status.sem_perm.cuid != me))
            continue;
        if (BSemaphoreSetOrphaned(semId) && semctl(semId, 0, IPC_RMID) == 0)
            ++removed;
    }
    return removed;
}

// ---------------------------------------------------------------------------
// CThreadSyncObject

CThreadSyncObject::CThreadSyncObject()
{
    pthread_mutex_init(&m_mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // The condition waits on the monotonic clock, which matches the deadlines made by
    // MonotonicDeadline.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_condition, &attr);
    pthread_condattr_destroy(&attr);
}

CThreadSyncObject::~CThreadSyncObject()
{
    // Close comes first so that a named set is unregistered, and removed when it is orphaned,
    // before the local primitives go.
    Close();
    pthread_cond_destroy(&m_condition);
    pthread_mutex_destroy(&m_mutex);
}

void CThreadSyncObject::InitLocal(int initialCount, int maximumCount, bool manualReset)
{
    // The current count. Events use 0 or 1 and semaphores use the full count. Only the local paths
    // use it.
    m_nSignalled.store(initialCount);
    m_nMaximum = maximumCount;
    m_bManualReset = manualReset;
    m_bValid = true;
}

bool CThreadSyncObject::InitNamed(const char* systemName, bool global, int initialValue, bool manualReset)
{
    m_bManualReset = manualReset;
    const size_t length = systemName != nullptr ? strlen(systemName) : 0;
    // Names longer than kMaxNameLength are refused here, so the copy in SwitchToNamed never cuts
    // one.
    if (length == 0 || length > kMaxNameLength)
    {
        Log(ELogLevel::Error, "Failed to create sync object \"%.*s\": name is empty or longer than %zu\n", 64,
            systemName != nullptr ? systemName : "", kMaxNameLength);
        return false;
    }
    const uint32_t key = NamedObjectKey(systemName, global);
    // 0 is the kernel's private key (never shared); -1 is refused as well.
    if (key == 0 || key == 0xFFFFFFFFu)
    {
        Log(ELogLevel::Error, "Failed to create sync object \"%s\": unusable key 0x%08x\n", systemName, key);
        return false;
    }
    bool creator = false;
    // Global objects are readable and writable by everyone (0666). Per-user objects are limited to
    // the owner (0600).
    const int semId = OpenOrCreateSemaphoreSet(systemName, static_cast<key_t>(key), global ? 0666 : 0600,
                                               initialValue, &creator);
    if (semId < 0)
        return false;
    SwitchToNamed(semId, creator, systemName);
    return true;
}

void CThreadSyncObject::SwitchToNamed(int semId, bool creator, const char* systemName)
{
    // Releases any set held before, which is the path CThreadEvent takes when it switches to a
    // counterpart set.
    Close();
    RegisterOpenSet(semId);
    m_nSemId = semId;
    m_bCreator = creator;
    const size_t length = std::min(strlen(systemName), kMaxNameLength);
    m_pszName = new char[kMaxNameLength + 1];
    memcpy(m_pszName, systemName, length);
    m_pszName[length] = '\0';
    m_bValid = true;
}

void CThreadSyncObject::Close()
{
    if (m_nSemId >= 0)
    {
        UnregisterOpenSet(m_nSemId);
        // Only the creator removes the set, and only when no other handle in this process and no
        // other live process is using it.
        if (m_bCreator && BSemaphoreSetOrphaned(m_nSemId))
            semctl(m_nSemId, 0, IPC_RMID);
        m_nSemId = -1;
    }
    delete[] m_pszName;
    m_pszName = nullptr;
    m_bCreator = false;
    m_bValid = false;
}

bool CThreadSyncObject::Wait(unsigned timeoutMs)
{
    if (!m_bValid)
        return false;
    // A non-negative semaphore id selects the System V path. Otherwise the local mutex and
    // condition are used.
    return m_nSemId >= 0 ? NamedWait(timeoutMs) : LocalWait(timeoutMs);
}

bool CThreadSyncObject::LocalWait(unsigned timeoutMs)
{
    pthread_mutex_lock(&m_mutex);
    bool timedOut = false;
    // A timeout of 0 only checks the count and never waits.
    if (m_nSignalled.load() <= 0 && timeoutMs != 0)
    {
        const timespec deadline = MonotonicDeadline(timeoutMs);
        // The count is checked again after each wakeup, because a wakeup can be spurious or
        // another waiter may have taken the unit.
        while (m_nSignalled.load() <= 0 && !timedOut)
        {
            const int rc = timeoutMs == kThreadWaitInfinite
                               ? pthread_cond_wait(&m_condition, &m_mutex)
                               : pthread_cond_timedwait(&m_condition, &m_mutex, &deadline);
            timedOut = rc == ETIMEDOUT;
        }
    }
    // A unit that arrives just as the timeout expires is still taken.
    const bool acquired = m_nSignalled.load() > 0;
    // A manual-reset object keeps its count when a waiter passes.
    if (acquired && !m_bManualReset)
        m_nSignalled.fetch_sub(1);
    pthread_mutex_unlock(&m_mutex);
    return acquired;
}

bool CThreadSyncObject::LocalAdd(int count, bool saturate)
{
    if (!m_bValid || count <= 0)
        return false;
    pthread_mutex_lock(&m_mutex);
    const int current = m_nSignalled.load();
    bool ok = true;
    // Written as a subtraction so that current + count cannot overflow. For example, max 1,
    // current 1 and count 1 exceeds the limit: with saturate the count stays 1 and the call
    // succeeds, without it the call fails.
    if (count > m_nMaximum - current)
    {
        ok = saturate;
        if (saturate)
            m_nSignalled.store(m_nMaximum);
    }
    else
    {
        m_nSignalled.store(current + count);
    }
    if (ok)
    {
        // Broadcast when more than one waiter may proceed: a manual reset or several units.
        if (m_bManualReset || count > 1)
            pthread_cond_broadcast(&m_condition);
        else
            pthread_cond_signal(&m_condition);
    }
    pthread_mutex_unlock(&m_mutex);
    return ok;
}

void CThreadSyncObject::LocalReset()
{
    pthread_mutex_lock(&m_mutex);
    m_nSignalled.store(0);
    pthread_mutex_unlock(&m_mutex);
}

bool CThreadSyncObject::NamedWait(unsigned timeoutMs)
{
    // Takes one unit, blocking or timing out according to SemOp.
    sembuf take = {0, -1, 0};
    if (SemOp(m_nSemId, &take, 1, timeoutMs) != 0)
        return false;
    if (m_bManualReset)
    {
        // A manual-reset event stays signalled: give the unit back.
        sembuf giveBack = {0, 1, 0};
        SemOp(m_nSemId, &giveBack, 1, 0);
    }
    return true;
}

bool CThreadSyncObject::NamedPostIfZero()
{
    // Atomically: only when the value is 0, raise it to 1.
    sembuf ops[2] = {{0, 0, 0}, {0, 1, 0}};
    // With the value non-zero the first op fails and SemOp returns -1 with EAGAIN, changing
    // nothing.
    return SemOp(m_nSemId, ops, 2, 0) == 0;
}

bool CThreadSyncObject::NamedPost(int count)
{
    // The count is narrowed to the short that sembuf holds.
    sembuf post = {0, static_cast<short>(count), 0};
    return SemOp(m_nSemId, &post, 1, 0) == 0;
}

void CThreadSyncObject::NamedDrain()
{
    sembuf take = {0, -1, 0};
    // Takes units without waiting until the value is 0 and the take fails.
    while (SemOp(m_nSemId, &take, 1, 0) == 0)
    {
    }
}

// ---------------------------------------------------------------------------
// Events, mutexes, semaphores

CThreadEvent::CThreadEvent(bool manualReset)
{
    // An event is a local object with a maximum of 1.
    InitLocal(0, 1, manualReset);
}

CThreadEvent::CThreadEvent(const char* name, bool global, bool manualReset)
{
    if (name == nullptr || *name == '\0')
    {
        Log(ELogLevel::Error, "Failed to create named event: no name given\n");
        return;
    }
    // The name prefix encodes the reset kind. For example, "Ready" becomes "/emReady" for a
    // manual-reset event and "/eReady" for an auto-reset one.
    const std::string systemName = std::string("/e") + (manualReset ? "m" : "") + name;
    if (!InitNamed(systemName.c_str(), global, 0, manualReset))
        return;
    // An event of the other reset kind under the same name wins: use it.
    const std::string counterpart = std::string("/e") + (manualReset ? "" : "m") + name;
    if (counterpart.size() > kMaxNameLength)
        return;
    const uint32_t key = NamedObjectKey(counterpart.c_str(), global);
    if (key == 0 || key == 0xFFFFFFFFu)
        return;
    const int other = semget(static_cast<key_t>(key), 1, 0);
    if (other >= 0 && !BSemaphoreSetOrphaned(other))
    {
        SwitchToNamed(other, false, counterpart.c_str());
        // The reset behaviour follows the set actually in use, so it flips to the counterpart's
        // kind.
        m_bManualReset = !manualReset;
    }
}

bool CThreadEvent::Set()
{
    if (!m_bValid)
        return false;
    if (m_nSemId < 0)
        return LocalAdd(1, true);
    // Already set (value non-zero) is success too.
    return NamedPostIfZero() || errno == EAGAIN;
}

bool CThreadEvent::Reset()
{
    if (!m_bValid)
        return false;
    if (m_nSemId < 0)
        LocalReset();
    else
        NamedDrain();
    return true;
}

CThreadFullMutex::CThreadFullMutex(bool initiallyOwned, const char* name, bool global, bool)
{
    if (name == nullptr)
    {
        // Value 1 means free and 0 means held.
        InitLocal(initiallyOwned ? 0 : 1, 1, false);
        m_bOwned = initiallyOwned;
        return;
    }
    if (InitNamed(name, global, initiallyOwned ? 0 : 1, false))
        m_bOwned = initiallyOwned && IsCreator();
}

bool CThreadFullMutex::Release()
{
    if (!m_bValid)
        return false;
    // A mutex that is not held (value already 1) is left alone.
    if (m_nSemId < 0)
        return LocalAdd(1, false);
    return NamedPostIfZero();
}

CThreadSemaphore::CThreadSemaphore(long initialValue, long maximumValue)
{
    // Counts must fit in the int that InitLocal stores.
    if (maximumValue <= 0 || maximumValue > INT32_MAX || initialValue < 0 || initialValue > maximumValue)
    {
        Log(ELogLevel::Error, "Failed to create semaphore: initial %ld, maximum %ld\n", initialValue,
            maximumValue);
        return;
    }
    InitLocal(static_cast<int>(initialValue), static_cast<int>(maximumValue), false);
}

bool CThreadSemaphore::Release(long count)
{
    if (count <= 0 || count > INT32_MAX)
        return false;
    // No saturation: a release that would pass the maximum fails and leaves the count unchanged.
    return LocalAdd(static_cast<int>(count), false);
}

// ---------------------------------------------------------------------------
// Spin and reader-writer locks

CThreadSpinLock::CThreadSpinLock()
{
    pthread_mutex_init(&m_fallback, nullptr);
}

CThreadSpinLock::~CThreadSpinLock()
{
    pthread_mutex_destroy(&m_fallback);
}

void CThreadSpinLock::LockSlow(int threadId)
{
    // Tries 1000 times with the pause hint before falling back to the mutex.
    for (int attempt = 0; attempt < 1000; ++attempt)
    {
        CpuPause();
        if (TryLock(threadId))
            return;
    }
    // Long wait: queue on the fallback mutex so only one waiter spins.
    pthread_mutex_lock(&m_fallback);
    CSpinBackoff backoff;
    while (!TryLock(threadId))
        backoff.Pause();
    pthread_mutex_unlock(&m_fallback);
}

namespace
{
// Layout of m_nLockInfo: the high 32 bits count readers, and the low 32 bits hold the writer's
// thread id. For example, two readers give 2 << 32.
constexpr uint64_t kReaderUnit = uint64_t{1} << 32;
constexpr uint64_t kWriterMask = 0xFFFFFFFFu;
} // namespace

bool CThreadSpinRWLock::TryLockForWrite()
{
    uint64_t expected = 0;
    // Succeeds only from a completely free lock, with no readers and no writer.
    return m_nLockInfo.compare_exchange_strong(expected, static_cast<uint32_t>(ThreadGetCurrentId()),
                                               std::memory_order_acquire);
}

void CThreadSpinRWLock::LockForWrite()
{
    const uint64_t mine = static_cast<uint32_t>(ThreadGetCurrentId());
    // Counts writers while they wait and drops the count once they hold the lock.
    m_nWritersWaiting.fetch_add(1);
    CSpinBackoff backoff;
    for (;;)
    {
        uint64_t expected = 0;
        // The plain load avoids attempting the compare-exchange while the lock is visibly busy.
        if (m_nLockInfo.load(std::memory_order_relaxed) == 0 &&
            m_nLockInfo.compare_exchange_weak(expected, mine, std::memory_order_acquire))
            break;
        backoff.Pause();
    }
    m_nWritersWaiting.fetch_sub(1);
}

void CThreadSpinRWLock::UnlockWrite()
{
    m_nLockInfo.store(0, std::memory_order_release);
}

bool CThreadSpinRWLock::TryLockForRead()
{
    uint64_t current = m_nLockInfo.load(std::memory_order_relaxed);
    // Fails while a writer holds the lock. The compare-exchange also fails if the reader count
    // changed meanwhile, and LockForRead then retries.
    return (current & kWriterMask) == 0 &&
           m_nLockInfo.compare_exchange_strong(current, current + kReaderUnit, std::memory_order_acquire);
}

void CThreadSpinRWLock::LockForRead()
{
    CSpinBackoff backoff;
    while (!TryLockForRead())
        backoff.Pause();
}

void CThreadSpinRWLock::UnlockRead()
{
    // Removes one reader unit. Release ordering publishes the reader's work to the next writer.
    m_nLockInfo.fetch_sub(kReaderUnit, std::memory_order_release);
}

CThreadRWLock::CThreadRWLock()
{
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // Writers are preferred: new readers queue behind a waiting writer, so a thread that takes a
    // read lock again while a writer waits blocks.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&m_lock, &attr);
    pthread_rwlockattr_destroy(&attr);
}

CThreadRWLock::~CThreadRWLock()
{
    pthread_rwlock_destroy(&m_lock);
}

void CThreadRWLock::LockForRead()
{
    pthread_rwlock_rdlock(&m_lock);
}

void CThreadRWLock::UnlockRead()
{
    pthread_rwlock_unlock(&m_lock);
}

void CThreadRWLock::LockForWrite()
{
    pthread_rwlock_wrlock(&m_lock);
}

void CThreadRWLock::UnlockWrite()
{
    pthread_rwlock_unlock(&m_lock);
}

// ---------------------------------------------------------------------------
// Thread-local storage

CThreadLocalBase::CThreadLocalBase()
{
    // No destructor is registered, so values left in the slot are not freed when threads end.
    m_bValid = pthread_key_create(&m_key, nullptr) == 0;
    if (!m_bValid)
        Log(ELogLevel::Error, "Out of thread local storage!\n");
}

CThreadLocalBase::~CThreadLocalBase()
{
    if (m_bValid)
        pthread_key_delete(m_key);
}

void* CThreadLocalBase::Get() const
{
    return m_bValid ? pthread_getspecific(m_key) : nullptr;
}

void CThreadLocalBase::Set(void* value)
{
    if (m_bValid)
        pthread_setspecific(m_key, value);
}

// ---------------------------------------------------------------------------
// Interlocked operations

int32_t ThreadInterlockedIncrement(volatile int32_t* value)
{
    // Returns the new value.
    return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

int32_t ThreadInterlockedDecrement(volatile int32_t* value)
{
    return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

int64_t ThreadInterlockedIncrement64(volatile int64_t* value)
{
    // Returns the value from before the increment, as ThreadInterlockedDecrement64 does for the
    // decrement.
    return __atomic_fetch_add(value, 1, __ATOMIC_SEQ_CST);
}

int64_t ThreadInterlockedDecrement64(volatile int64_t* value)
{
    return __atomic_fetch_sub(value, 1, __ATOMIC_SEQ_CST);
}

int32_t ThreadInterlockedExchange(volatile int32_t* target, int32_t value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

int64_t ThreadInterlockedExchange64(volatile int64_t* target, int64_t value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

void* ThreadInterlockedExchangePointer(void* volatile* target, void* value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

int32_t ThreadInterlockedExchangeAdd(volatile int32_t* target, int32_t value)
{
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}

int64_t ThreadInterlockedExchangeAdd64(volatile int64_t* target, int64_t value)
{
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}

int32_t ThreadInterlockedCompareExchange(volatile int32_t* target, int32_t value, int32_t comparand)
{
    // On failure the builtin writes the current value into comparand. On success comparand already
    // equalled it. Either way the prior value is returned.
    __atomic_compare_exchange_n(target, &comparand, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

int64_t ThreadInterlockedCompareExchange64(volatile int64_t* target, int64_t value, int64_t comparand)
{
    __atomic_compare_exchange_n(target, &comparand, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

void* ThreadInterlockedCompareExchangePointer(void* volatile* target, void* value, void* comparand)
{
    __atomic_compare_exchange_n(target, &comparand, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

bool ThreadInterlockedAssignIf(volatile int32_t* target, int32_t value, int32_t comparand)
{
    // True only when the target equalled comparand and was replaced.
    return __atomic_compare_exchange_n(target, &comparand, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

bool ThreadInterlockedAssignIf64(volatile int64_t* target, int64_t value, int64_t comparand)
{
    return __atomic_compare_exchange_n(target, &comparand, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

bool ThreadInterlockedAssignPointerIf(void* volatile* target, void* value, void* comparand)
{
    return __atomic_compare_exchange_n(target, &comparand, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// ---------------------------------------------------------------------------
// Processes

namespace
{
// Parses the first line of a /proc/<pid>/stat file: "<pid> (<comm>) <state>
// <ppid> ...". The command may hold any character, parentheses and spaces
// included, so it ends at the last closing parenthesis. False when the line
// has another shape.
bool ParseStatLine(const char* line, int pid, char* state, int* parentPid)
{
    char prefix[24];
    // For example, pid 123 needs the line to start with "123 (".
    const int prefixLength = snprintf(prefix, sizeof(prefix), "%d (", pid);
    if (strncmp(line, prefix, static_cast<size_t>(prefixLength)) != 0)
        return false;
    // Searching from the end finds the real closing parenthesis even when the command contains
    // ')'.
    const char* close = strrchr(line, ')');
    if (close == nullptr || close < line + prefixLength)
        return false;
    const char* p = close + 1;
    // After the parenthesis must come a space, a one-letter state and a space.
    if (p[0] != ' ' || !((p[1] >= 'A' && p[1] <= 'Z') || (p[1] >= 'a' && p[1] <= 'z')) || p[2] != ' ')
        return false;
    p += 3;
    if (*p < '0' || *p > '9')
        return false;
    char* end = nullptr;
    const long parent = strtol(p, &end, 10);
    // The parent pid must end at a space and fit in an int.
    if (end == nullptr || *end != ' ' || parent < 0 || parent > INT32_MAX)
        return false;
    *state = close[2];
    *parentPid = static_cast<int>(parent);
    return true;
}

// Reads the first line (at most 511 characters) of a file; false when it
// cannot be read.
bool ReadFirstLine(const char* path, char* buffer, size_t size)
{
    // O_CLOEXEC keeps the descriptor out of children that other threads fork meanwhile.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A single read of size - 1 bytes leaves room for the terminator. For a 512-byte buffer that
    // is at most 511 characters.
    const ssize_t length = RetryOnEintr([&] { return read(fd, buffer, size - 1); });
    close(fd);
    if (length <= 0)
        return false;
    buffer[length] = '\0';
    // Cuts the text at the first newline, if there is one.
    buffer[strcspn(buffer, "\n")] = '\0';
    return true;
}

bool BAllDigits(const char* text)
{
    if (*text == '\0')
        return false;
    for (; *text != '\0'; ++text)
    {
        if (*text < '0' || *text > '9')
            return false;
    }
    return true;
}

// Gone, or a zombie that only waits to be reaped.
bool BProcessEnded(int pid)
{
    // ESRCH means the pid no longer exists at all.
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    char line[512];
    char state = 0;
    int parent = 0;
    return ReadFirstLine(path, line, sizeof(line)) && ParseStatLine(line, pid, &state, &parent) &&
           (state == 'Z' || state == 'X' || state == 'x');
}

// Children started by ThreadShellExecute, reaped from the SIGCHLD handler.
// Only these are reaped, so other code waiting for its own children keeps
// their exit statuses.
constexpr int kMaxShellChildren = 256;
// A slot holds a listed child's pid, or 0 when free.
std::atomic<int> s_shellChildren[kMaxShellChildren];
// The SIGCHLD action that was in place before, which the reaper chains to.
struct sigaction s_previousChildAction;

void ReapShellChildren()
{
    for (auto& slot : s_shellChildren)
    {
        int pid = slot.load();
        // Reaps only listed pids and never blocks. The compare-exchange clears a slot only if it
        // still holds that pid.
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid)
            slot.compare_exchange_strong(pid, 0);
    }
}

void ReapShellChildrenOnSignal(int signal, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    ReapShellChildren();
    // Calls the previous handler in whichever form it was installed. Default and ignore
    // dispositions are not called.
    if ((s_previousChildAction.sa_flags & SA_SIGINFO) != 0)
    {
        if (s_previousChildAction.sa_sigaction != nullptr)
            s_previousChildAction.sa_sigaction(signal, info, context);
    }
    else if (s_previousChildAction.sa_handler != SIG_DFL && s_previousChildAction.sa_handler != SIG_IGN)
    {
        s_previousChildAction.sa_handler(signal);
    }
    errno = savedErrno;
}

bool InstallChildReaper()
{
    struct sigaction action = {};
    action.sa_sigaction = &ReapShellChildrenOnSignal;
    // SA_RESTART restarts interrupted system calls. SA_NOCLDSTOP sends no signal when a child only
    // stops.
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGCHLD, &action, &s_previousChildAction) == 0;
}

// Runs `command` through the shell in a new process, optionally in
// `directory`. Everything the child needs is prepared before the fork: the
// child of a threaded process may only call async-signal-safe functions.
pid_t ForkShell(const char* command, const char* directory)
{
    const pid_t pid = fork();
    if (pid == 0)
    {
        if (directory != nullptr && chdir(directory) != 0)
            _exit(255);
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        _exit(255);
    }
    return pid;
}
} // namespace

void ReapChildProcesses(int)
{
    const int savedErrno = errno;
    // Reaps every finished child of any kind, without blocking.
    while (waitpid(-1, nullptr, WNOHANG) > 0)
    {
    }
    errno = savedErrno;
}

bool ThreadIsProcessActive(int pid)
{
    if (pid <= 0)
        return false;
    // EPERM: it exists but belongs to someone else.
    return kill(pid, 0) == 0 || errno == EPERM;
}

bool ThreadTerminateProcessCode(int pid)
{
    return pid > 0 && kill(pid, SIGTERM) == 0;
}

bool ThreadGetProcessExitCode(int pid, int* exitCode)
{
    if (pid <= 0)
        return false;
    int status = 0;
    // Without blocking: false while the child runs or when the pid is not a child of this process.
    if (waitpid(pid, &status, WNOHANG) != pid)
        return false;
    if (exitCode != nullptr)
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

bool ThreadCloseProcess(int pid)
{
    if (pid <= 0)
        return false;
    // Reaps the child if it has already finished. It never waits.
    waitpid(pid, nullptr, WNOHANG);
    return true;
}

bool ThreadWaitForProcessExit(int pid, unsigned timeoutMs)
{
    if (pid <= 0)
        return false;
    unsigned remaining = timeoutMs;
    for (;;)
    {
        if (BProcessEnded(pid))
            return true;
        if (remaining == 0)
            return false;
        // Checks every 10 ms and uses 1 ms steps for the last part. For example, 25 ms runs as 10,
        // 10 and then five steps of 1.
        const unsigned step = remaining < 10 ? 1 : 10;
        ThreadSleep(step);
        remaining -= step;
    }
}

int ThreadOpenProcess(int pid)
{
    // The pid itself serves as the process handle.
    return pid;
}

int CreateSimpleProcess(const char* command, int* pid)
{
    if (command == nullptr)
        return EINVAL;
    const pid_t child = ForkShell(command, nullptr);
    // On a failed fork the errno value is the result. 0 means started.
    if (child < 0)
        return errno;
    if (pid != nullptr)
        *pid = child;
    return 0;
}

int ThreadShellExecute(const char* command, const char* arguments, const char* directory)
{
    if (command == nullptr)
        return 0;
    if (directory != nullptr && *directory != '\0')
    {
        struct stat status;
        // A directory that is missing, or is not a directory, fails before anything is forked.
        if (stat(directory, &status) != 0 || !S_ISDIR(status.st_mode))
            return 0;
    }
    else
    {
        directory = nullptr;
    }
    char commandLine[2048];
    // Command and arguments are joined with a space and cut at 2047 characters.
    snprintf(commandLine, sizeof(commandLine), "%s %s", command, arguments != nullptr ? arguments : "");

    // The reaper is installed on the first call, before the first child exists.
    static const bool s_bReaperInstalled = InstallChildReaper();
    (void)s_bReaperInstalled;
    const pid_t child = ForkShell(commandLine, directory);
    if (child < 0)
    {
        Log(ELogLevel::Error, "Failed to start \"%s\": error %d\n", commandLine, errno);
        return 0;
    }
    // If all 256 slots are taken, the child is not listed, and the handler does not reap it.
    for (auto& slot : s_shellChildren)
    {
        int expected = 0;
        if (slot.compare_exchange_strong(expected, child))
            break;
    }
    // It may have ended before it was listed.
    ReapShellChildren();
    return child;
}

int ThreadGetProcessListInfoFrom(const char* procRoot, int capacity, int* pairs)
{
    DIR* directory = opendir(procRoot);
    if (directory == nullptr)
        return -1;
    int found = 0;
    while (const dirent* entry = readdir(directory))
    {
        // Only all-digit entries are process directories.
        if (!BAllDigits(entry->d_name))
            continue;
        const long pid = strtol(entry->d_name, nullptr, 10);
        if (pid <= 0 || pid > INT32_MAX)
            continue;
        std::string path = std::string(procRoot) + "/" + entry->d_name + "/stat";
        char line[512];
        // A process that ended since the listing (or that we may not read) is skipped.
        if (!ReadFirstLine(path.c_str(), line, sizeof(line)))
            continue;
        char state = 0;
        int parent = 0;
        // A stat line of unexpected shape aborts the whole listing with -1.
        if (!ParseStatLine(line, static_cast<int>(pid), &state, &parent))
        {
            closedir(directory);
            return -1;
        }
        // Every process is counted, but pairs are written only up to capacity. For example,
        // capacity 2 with 5 processes writes 2 pid/parent pairs and returns 5.
        if (found < capacity && pairs != nullptr)
        {
            pairs[2 * found] = static_cast<int>(pid);
            pairs[2 * found + 1] = parent;
        }
        ++found;
    }
    closedir(directory);
    return found;
}

int ThreadGetProcessListInfo(int capacity, int* pairs)
{
    return ThreadGetProcessListInfoFrom("/proc", capacity, pairs);
}
