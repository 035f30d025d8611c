#include "lfmutex.h"

#include "futexguard.h"
#include "threadtools.h"
#include "vrassert.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace IPC
{
namespace lfdetail
{
__thread RobustListHead* s_thread_pRobustListStruct = nullptr;
__thread uint32_t tl_unLfOwnerId = 0;
} // namespace lfdetail

namespace
{
// The kernel stops walking a robust list after this many entries; so do we.
constexpr int kRobustListLimit = 2048;

inline uint32_t LoadWord(const uint32_t* word)
{
    return __atomic_load_n(word, __ATOMIC_RELAXED);
}

// On failure `expected` receives the current word.
inline bool CasWord(uint32_t* word, uint32_t& expected, uint32_t desired)
{
    return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

using lfdetail::CompilerBarrier;
using lfdetail::s_thread_pRobustListStruct;
using lfdetail::tl_unLfOwnerId;

inline uintptr_t& BackLinkOf(uintptr_t entry)
{
    return *lfdetail::BackLinkOf(entry);
}

// The child of a fork runs on a copy of the forking thread with another
// thread id: it must fetch both again.
void ForgetThreadCacheInChild()
{
    s_thread_pRobustListStruct = nullptr;
    tl_unLfOwnerId = 0;
}

inline uintptr_t EntryOf(LfMutex* m)
{
    return reinterpret_cast<uintptr_t>(&m->next);
}

inline uint32_t CurrentOwnerId()
{
    return static_cast<uint32_t>(ThreadGetCurrentId()) & kLfOwnerMask;
}

// Puts `m` at the front of the thread's robust list, the way the thread
// library links its own robust mutexes.
void LinkRobust(RobustListHead* head, LfMutex* m)
{
    const uintptr_t headEntry = reinterpret_cast<uintptr_t>(&head->list);
    const uintptr_t first = head->list & ~uintptr_t(1);
    uintptr_t& firstBack = BackLinkOf(first);
    // The first entry's back link must name the head. If it does not, the
    // list was damaged; the head is still the true predecessor, so link
    // against it rather than against a bad pointer.
    VR_ASSERT_MSG(firstBack == headEntry, "pthreads futex robust_list is corrupt");
    m->prev = headEntry;
    m->next = head->list;
    CompilerBarrier();
    head->list = EntryOf(m);
    firstBack = EntryOf(m);
}

// Removes `m` from the thread's robust list. The links of `m` live in shared
// memory another process may have scribbled on, so they are trusted only
// after checking that the neighbours point back at `m`; otherwise the
// predecessor is looked up by walking the list from the head.
void UnlinkRobust(RobustListHead* head, LfMutex* m)
{
    const uintptr_t entry = EntryOf(m);
    const uintptr_t headEntry = reinterpret_cast<uintptr_t>(&head->list);
    uintptr_t* pred = nullptr;
    const uintptr_t prev = m->prev & ~uintptr_t(1);
    const uintptr_t next = m->next & ~uintptr_t(1);

    if (prev == headEntry && (head->list & ~uintptr_t(1)) == entry)
    {
        pred = &head->list; // the usual case: locked last, unlocked first
    }
    else
    {
        uintptr_t* p = &head->list;
        for (int i = 0; i < kRobustListLimit; ++i)
        {
            const uintptr_t v = *p & ~uintptr_t(1);
            if (v == entry)
            {
                pred = p;
                break;
            }
            if (v == headEntry || v == 0)
                break;
            p = reinterpret_cast<uintptr_t*>(v);
        }
        if (!pred)
        {
            // Not in this thread's list: there is nothing to unlink, and
            // writing through its links would damage someone else's list.
            VR_ASSERT_MSG(m->prev == 0 && m->next == 0, "pthreads futex robust_list is corrupt");
            m->prev = 0;
            m->next = 0;
            return;
        }
        VR_ASSERT_MSG(prev == reinterpret_cast<uintptr_t>(pred), "pthreads futex robust_list is corrupt");
    }
    if (next == 0)
    {
        VR_ASSERT_MSG(false, "pthreads futex robust_list is corrupt");
        return;
    }
    uintptr_t& nextBack = BackLinkOf(next);
    VR_ASSERT_MSG(nextBack == entry, "pthreads futex robust_list is corrupt");
    *pred = m->next;
    nextBack = reinterpret_cast<uintptr_t>(pred);
    m->prev = 0;
    m->next = 0;
}

long Futex(uint32_t* word, int op, uint32_t value, const timespec* timeout, uint32_t value3)
{
    return syscall(SYS_futex, word, op, value, timeout, nullptr, value3);
}

timespec AddMs(timespec t, unsigned ms)
{
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L)
    {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

bool Before(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}
} // namespace

RobustListHead* GetThreadRobustListHead()
{
    if (s_thread_pRobustListStruct)
        return s_thread_pRobustListStruct;
    void* head = nullptr;
    size_t length = 0;
    if (syscall(SYS_get_robust_list, 0, &head, &length) != 0 || !head || length != sizeof(RobustListHead))
    {
        VR_ASSERT_MSG(false, "futex robust_list not initialized by pthreads");
        return nullptr;
    }
    auto* robust = static_cast<RobustListHead*>(head);
    if (robust->futexOffset != -static_cast<int64_t>(offsetof(LfMutex, next)))
    {
        VR_ASSERT_MSG(false, "futex robust_list not pthreads-compatible");
        return nullptr;
    }
    static const bool s_bForkHandler = pthread_atfork(nullptr, nullptr, &ForgetThreadCacheInChild) == 0;
    (void)s_bForkHandler;
    tl_unLfOwnerId = CurrentOwnerId();
    s_thread_pRobustListStruct = robust;
    return robust;
}

int lfdetail::LfMutexLockRobustSlow(LfMutex* m, const timespec* timeout)
{
    RobustListHead* head = GetThreadRobustListHead();
    if (!head)
        return ENOLCK;

    head->pending = EntryOf(m);
    CompilerBarrier();

    const uint32_t tid = CurrentOwnerId();
    int result = 0;
    uint32_t c = 0;
    if (!CasWord(&m->lockWord, c, tid))
    {
        if ((c & kLfOwnerMask) == tid && !(c & kLfOwnerDied))
        {
            head->pending = 0;
            return kLfDeadlockResult;
        }
        if (timeout && timeout->tv_sec == 0 && timeout->tv_nsec == 0)
        {
            if (!(c & kLfOwnerDied) || !CasWord(&m->lockWord, c, (c & kLfWaiters) | tid))
            {
                head->pending = 0;
                return kLfTimedOutResult;
            }
            result = kLfOwnerDiedResult;
        }
        else
        {
            const CFutexDeadline deadline(timeout);
            uint32_t mine = tid;
            int spins = 0;
            for (;;)
            {
                if (c & kLfOwnerDied)
                {
                    if (CasWord(&m->lockWord, c, (c & kLfWaiters) | mine))
                    {
                        result = kLfOwnerDiedResult;
                        break;
                    }
                    continue;
                }
                if (c == 0)
                {
                    if (CasWord(&m->lockWord, c, mine))
                        break;
                    continue;
                }
                if (spins < 100)
                {
                    __builtin_ia32_pause();
                    ++spins;
                    c = 0;
                    if (CasWord(&m->lockWord, c, mine))
                        break;
                    continue;
                }
                // From here on this call may have company asleep, so it takes
                // the lock with the waiters bit and its unlock wakes one.
                mine |= kLfWaiters;
                if (!(c & kLfWaiters))
                {
                    const uint32_t seen = c;
                    if (!CasWord(&m->lockWord, c, seen | kLfWaiters) && (c & ~kLfWaiters) != seen)
                    {
                        ++spins;
                        continue;
                    }
                }
                const int err = FutexWaitSlice(&m->lockWord, c | kLfWaiters, deadline);
                if (err != 0 && err != EAGAIN && err != EINTR)
                {
                    head->pending = 0;
                    return err;
                }
                ++spins;
                c = 0;
                if (CasWord(&m->lockWord, c, mine))
                    break;
            }
        }
    }

    LinkRobust(head, m);
    CompilerBarrier();
    head->pending = 0;
    return result;
}

void lfdetail::LfMutexUnlockRobustSlow(LfMutex* m)
{
    RobustListHead* head = GetThreadRobustListHead();
    if (head)
    {
        head->pending = EntryOf(m);
        CompilerBarrier();
        if ((LoadWord(&m->lockWord) & kLfOwnerMask) == CurrentOwnerId())
            UnlinkRobust(head, m);
        CompilerBarrier();
    }
    const uint32_t old = __atomic_exchange_n(&m->lockWord, 0u, __ATOMIC_RELEASE);
    if (old & kLfWaiters)
        FutexWake(&m->lockWord, 1);
    if (head)
    {
        CompilerBarrier();
        head->pending = 0;
    }
}

CFutexDeadline::CFutexDeadline(const timespec* relative)
{
    if (!relative)
        return;
    m_bLimited = true;
    clock_gettime(CLOCK_MONOTONIC, &m_when);
    m_when.tv_sec += relative->tv_sec;
    m_when.tv_nsec += relative->tv_nsec;
    while (m_when.tv_nsec >= 1000000000L)
    {
        m_when.tv_sec += 1;
        m_when.tv_nsec -= 1000000000L;
    }
}

bool CFutexDeadline::BExpired() const
{
    if (!m_bLimited)
        return false;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return !Before(now, m_when);
}

int FutexWaitSlice(uint32_t* word, uint32_t expected, const CFutexDeadline& deadline)
{
    if (!deadline.m_bLimited)
    {
        // No deadline to watch: the guard thread stands in for a slice, so
        // the sleep needs no timer of its own.
        const int guard = BeginGuardedSleep(word);
        if (guard >= 0)
        {
            const long r = Futex(word, FUTEX_WAIT, expected, nullptr, 0);
            const int err = r == 0 ? 0 : errno;
            EndGuardedSleep(guard);
            return err;
        }
        // Without a guard, a relative slice (which needs no clock reading).
        const timespec slice{kFutexSliceMs / 1000, static_cast<long>(kFutexSliceMs % 1000) * 1000000L};
        if (Futex(word, FUTEX_WAIT, expected, &slice, 0) == 0)
            return 0;
        return errno == ETIMEDOUT ? 0 : errno;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec until = AddMs(now, kFutexSliceMs);
    if (deadline.m_bLimited)
    {
        if (!Before(now, deadline.m_when))
            return ETIMEDOUT;
        if (Before(deadline.m_when, until))
            until = deadline.m_when;
    }
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time.
    if (Futex(word, FUTEX_WAIT_BITSET, expected, &until, FUTEX_BITSET_MATCH_ANY) == 0)
        return 0;
    const int err = errno;
    if (err == ETIMEDOUT)
        return deadline.BExpired() ? ETIMEDOUT : 0;
    return err;
}

void FutexWake(uint32_t* word, int count)
{
    Futex(word, FUTEX_WAKE, static_cast<uint32_t>(count), nullptr, 0);
}

const timespec* MillisecondsToTimespec(unsigned timeoutMs, timespec* storage)
{
    if (timeoutMs == UINT_MAX)
        return nullptr;
    storage->tv_sec = timeoutMs / 1000;
    storage->tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
    return storage;
}
} // namespace IPC
