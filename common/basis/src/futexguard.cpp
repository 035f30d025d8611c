#include "futexguard.h"

#include "threadtools.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

namespace IPC
{
namespace
{
// Threads of one process sleeping on a shared word at the same time.
constexpr int kSlots = 128;

enum EGuardState : int
{
    NotStarted,
    Running,
    Unavailable
};

std::atomic<uint32_t*> s_slots[kSlots];
std::atomic<int> s_state{NotStarted};
pthread_mutex_t s_startMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t s_atforkOnce = PTHREAD_ONCE_INIT;

void* GuardMain(void*)
{
    ThreadSetDebugName("FutexGuard");
    const timespec period{kFutexGuardPeriodMs / 1000,
                          static_cast<long>(kFutexGuardPeriodMs % 1000) * 1000000L};
    for (;;)
    {
        timespec left = period;
        while (nanosleep(&left, &left) != 0 && errno == EINTR)
        {
        }
        for (std::atomic<uint32_t*>& slot : s_slots)
        {
            // A word whose sleeper has already left may be woken once more,
            // or may no longer be mapped (the system call then just fails).
            if (uint32_t* word = slot.load(std::memory_order_acquire))
                syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
        }
    }
    return nullptr;
}

// The guard thread does not survive fork: a child starts its own when it
// first needs one. Only the forking thread lives on, and it was not asleep.
void ResetInChild()
{
    for (std::atomic<uint32_t*>& slot : s_slots)
        slot.store(nullptr, std::memory_order_relaxed);
    s_state.store(NotStarted, std::memory_order_relaxed);
    s_startMutex = PTHREAD_MUTEX_INITIALIZER;
}

void RegisterAtFork()
{
    pthread_atfork(nullptr, nullptr, ResetInChild);
}

bool BGuardRunning()
{
    const int state = s_state.load(std::memory_order_acquire);
    if (state != NotStarted)
        return state == Running;
    pthread_once(&s_atforkOnce, RegisterAtFork);
    pthread_mutex_lock(&s_startMutex);
    if (s_state.load(std::memory_order_relaxed) == NotStarted)
    {
        // The guard takes no signals: they belong to the process's own
        // threads.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attr, 64 * 1024);
        pthread_t thread;
        const bool bStarted = pthread_create(&thread, &attr, GuardMain, nullptr) == 0;
        pthread_attr_destroy(&attr);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        s_state.store(bStarted ? Running : Unavailable, std::memory_order_release);
    }
    pthread_mutex_unlock(&s_startMutex);
    return s_state.load(std::memory_order_acquire) == Running;
}
} // namespace

int BeginGuardedSleep(uint32_t* word)
{
    if (!BGuardRunning())
        return -1;
    // Threads start their search at different slots, so they rarely meet.
    const unsigned start = static_cast<unsigned>(ThreadGetCurrentId()) % kSlots;
    for (unsigned n = 0; n < kSlots; ++n)
    {
        const unsigned index = (start + n) % kSlots;
        uint32_t* expected = nullptr;
        if (s_slots[index].compare_exchange_strong(expected, word, std::memory_order_acq_rel))
            return static_cast<int>(index);
    }
    return -1;
}

void EndGuardedSleep(int slot)
{
    if (slot >= 0 && slot < kSlots)
        s_slots[slot].store(nullptr, std::memory_order_release);
}
} // namespace IPC
