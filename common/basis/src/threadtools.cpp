#include "threadtools.h"

#include "vrassert.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

bool g_bNoCacheThreadIds = false;

namespace
{
thread_local int tl_nThreadId = 0;
std::atomic<int> s_nForcedProcessId{0};

int KernelThreadId()
{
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
    return forced != 0 ? forced : static_cast<int>(getpid());
}

void ThreadOverrideCurrentProcessId(int pid)
{
    s_nForcedProcessId.store(pid, std::memory_order_relaxed);
}

void ThreadSleep(unsigned ms)
{
    if (ms == 0)
    {
        sched_yield();
        return;
    }
    timespec remaining{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR)
    {
    }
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
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

CThreadMutex::~CThreadMutex()
{
    pthread_mutex_destroy(&m_mutex);
}
