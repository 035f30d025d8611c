/*
 * Sets thread scheduling priorities and process nice values on Linux. ThreadSetPriority checks the
 * -15..15 range and treats a zero handle as the calling thread. Under one mutex it prepares the
 * calling thread with ThreadInitSchedulerForRtkit and then asks SDL's dynamically loaded
 * set-priority function, which maps the value to three levels. When preparation fails, SDL is
 * missing or fails, or the target is another thread, it falls back to SetPosixPriority. Process
 * priority classes 0..4 are translated to and from nice values through kClassNiceValues.
 */
#include "threadpriority.h"

#include "logrouter.h"
#include "platformqueries.h"
#include "vrassert.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace
{
// Held for the SDL2 attempt.
std::mutex s_threadPriorityMutex;
// Per-thread flag. It is set only after both the limit change and the reset-on-fork change
// succeed, so a thread whose preparation failed tries again on its next call.
thread_local bool tl_bSchedulerPrepared = false;

// SDL's levels: low, normal, high.
int SDLPriorityLevel(int priority)
{
    // Any positive value gives 2, zero gives 1 and any negative value gives 0. For example, 7
    // gives 2 and -3 gives 0, so the magnitude within -15..15 is lost on this path.
    return priority > 0 ? 2 : (priority == 0 ? 1 : 0);
}

void* ThreadLabel(pthread_t thread)
{
    // Only feeds the %p in log lines: the pthread_t value is shown as a pointer.
    return reinterpret_cast<void*>(thread);
}

bool SetPosixPriority(pthread_t thread, int priority)
{
    // Positive priorities switch to round-robin real-time at its highest level. Zero and negative
    // priorities stay in SCHED_OTHER: zero with priority 0, negative with the minimum that policy
    // reports.
    int policy = SCHED_OTHER;
    sched_param param = {};
    if (priority > 0)
    {
        policy = SCHED_RR;
        param.sched_priority = sched_get_priority_max(SCHED_RR);
    }
    else if (priority < 0)
    {
        param.sched_priority = sched_get_priority_min(SCHED_OTHER);
    }
    int rc = pthread_setschedparam(thread, policy, &param);
    if (rc == EPERM)
    {
        // A prepared thread runs with reset-on-fork, and only privileged
        // threads may clear that flag: ask again keeping it.
        rc = pthread_setschedparam(thread, policy | SCHED_RESET_ON_FORK, &param);
    }
    if (rc == 0)
    {
        Log(ELogLevel::Info, "Set thread %p priority to: %d\n", ThreadLabel(thread), priority);
        return true;
    }
    Log(ELogLevel::Error, "Failed to set thread priority: setschedparam failed %d: %d\n", priority, rc);
    Log(ELogLevel::Error, "Failed to set thread %p priority: invalid priority %d\n", ThreadLabel(thread),
        priority);
    return false;
}
} // namespace

bool ThreadInitSchedulerForRtkit()
{
    // Function-local mutex that serialises preparation across threads, while the flag it guards is
    // kept separately for each thread.
    static std::mutex s_preparationMutex;
    std::lock_guard<std::mutex> lock(s_preparationMutex);
    if (tl_bSchedulerPrepared)
        return true;

    rlimit limits = {};
    if (getrlimit(RLIMIT_RTTIME, &limits) != 0)
    {
        Log(ELogLevel::Error, "Failed to init scheduler: failed to get rlimit\n");
        return false;
    }
    // The soft RLIMIT_RTTIME limit (microseconds of real-time CPU without blocking) is raised to
    // the hard limit. For example, soft 200000 with hard unlimited becomes unlimited.
    limits.rlim_cur = limits.rlim_max;
    if (setrlimit(RLIMIT_RTTIME, &limits) != 0)
    {
        Log(ELogLevel::Error, "Failed to init scheduler: failed to set rlimit\n");
        return false;
    }
    int policy = 0;
    sched_param param = {};
    // Reads the thread's current policy and parameters so that the only change is the added
    // reset-on-fork flag.
    int rc = pthread_getschedparam(pthread_self(), &policy, &param);
    if (rc == 0)
    {
        // sched_setscheduler on tid 0 acts on the calling thread only.
        rc = sched_setscheduler(0, policy | SCHED_RESET_ON_FORK, &param) == 0 ? 0 : errno;
    }
    if (rc != 0)
    {
        Log(ELogLevel::Error, "Failed to init scheduler: failed to get sched params %d\n", rc);
        return false;
    }
    tl_bSchedulerPrepared = true;
    return true;
}

bool ThreadSetPriority(pthread_t thread, int priority)
{
    if (priority < kThreadPriorityLowest || priority > kThreadPriorityHighest)
    {
        Log(ELogLevel::Error, "Failed to set thread %p priority: invalid priority %d\n", ThreadLabel(thread),
            priority);
        return false;
    }
    const pthread_t self = pthread_self();
    // A default-constructed pthread_t means the calling thread, so callers can pass 0.
    if (thread == pthread_t{})
        thread = self;

    {
        // The lock covers preparation and the SDL call. On success it is released before logging.
        // Every failure leaves the block, and so the lock, before the POSIX fallback runs.
        std::unique_lock<std::mutex> lock(s_threadPriorityMutex);
        if (!ThreadInitSchedulerForRtkit())
        {
            Log(ELogLevel::Error, "Failed to set thread priority: scheduler init failed\n");
        }
        else if (!pthread_equal(thread, self))
        {
            Log(ELogLevel::Error, "Failed to set thread priority: foreign thread unsupported\n");
        }
        else
        {
            CSDLDynamic* sdl = SDLDynamic();
            // A missing SDL entry point counts as result -1 and takes the same fallback as a
            // failed call.
            const int result = sdl->m_pfnSetThreadPriority != nullptr
                                   ? sdl->m_pfnSetThreadPriority(SDLPriorityLevel(priority))
                                   : -1;
            if (result == 0)
            {
                lock.unlock();
                Log(ELogLevel::Info, "Set thread %p priority to: %d\n", ThreadLabel(thread), priority);
                return true;
            }
            const char* error = sdl->m_pfnGetError != nullptr ? sdl->m_pfnGetError() : nullptr;
            Log(ELogLevel::Error, "Failed to set thread %p priority: set failed for %d: %d: %s\n",
                ThreadLabel(thread), priority, result, error != nullptr ? error : "Unknown error");
        }
    }
    // Reached on every failure above, including a foreign thread, which SDL is not asked to
    // change.
    return SetPosixPriority(thread, priority);
}

int ThreadGetPriority(pthread_t thread)
{
    if (thread == pthread_t{})
        thread = pthread_self();
    int policy = 0;
    sched_param param = {};
    // Returns the raw sched_priority. For SCHED_OTHER threads that is 0, which cannot be told
    // apart from the error result.
    if (pthread_getschedparam(thread, &policy, &param) != 0)
        return 0;
    return param.sched_priority;
}

namespace
{
// Indexed by priority class, from lowest (nice 15) to highest (nice -20).
constexpr int kClassNiceValues[] = {15, 8, 0, -10, -20};
} // namespace

bool ThreadSetProcessPriority(int pid, int priorityClass)
{
    if (priorityClass < 0 || priorityClass > 4)
    {
        // Out-of-range classes trip the assert and change nothing.
        VR_ASSERT_MSG(false, "Unknown priority class!\n");
        return false;
    }
    return setpriority(PRIO_PROCESS, static_cast<id_t>(pid), kClassNiceValues[priorityClass]) == 0;
}

int ThreadGetProcessPriority(int pid)
{
    // -1 is a legal nice value, so errno is cleared first, and only -1 together with a set errno
    // counts as failure. For example, nice 10 gives class 1, -5 gives 3 and -15 gives 4.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    if (nice == -1 && errno != 0)
        return 2;
    if (nice > 14)
        return 0;
    if (nice >= 8)
        return 1;
    if (nice >= 0)
        return 2;
    if (nice >= -10)
        return 3;
    return 4;
}

bool BRealtimeProcess()
{
    return true;
}

bool SetProcessSchedulingPriorityClassRealtime(int)
{
    return false;
}
