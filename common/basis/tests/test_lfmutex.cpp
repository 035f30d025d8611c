#include "lfmutex.h"

#include "forkedchild.h"
#include "futexguard.h"
#include "ipctesthelpers.h"
#include "threadtools.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace IPC;
using ipctest::CAssertCounter;
using ipctest::CPipe;
using ipctest::ForkChild;
using ipctest::KillAndWait;
using ipctest::WaitExit;

namespace
{
struct SharedRobust
{
    pthread_mutex_t mutex;
    LfMutex lf[3];
};

void InitRobustShared(pthread_mutex_t* mutex)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

uintptr_t HeadEntry()
{
    return reinterpret_cast<uintptr_t>(&GetThreadRobustListHead()->list);
}

// Everything else in this file relies on the kernel releasing robust futexes
// of dead threads; check that the platform does so for the thread library's
// own robust mutexes, for a holder and for a waiter already asleep.
TEST(Platform, RobustSharedMutexHandsOverOnOwnerDeath)
{
    auto* shared = ipctest::MapSharedAnonymous<SharedRobust>();
    ASSERT_NE(shared, nullptr);
    InitRobustShared(&shared->mutex);

    CPipe ownerLocked, waiterDone;
    const pid_t owner = ForkChild(
        [&]
        {
            if (pthread_mutex_lock(&shared->mutex) != 0)
                return 1;
            ownerLocked.Send();
            pause();
            return 0;
        });
    ASSERT_EQ(ownerLocked.Receive(), 'x');

    const pid_t waiter = ForkChild(
        [&]
        {
            const int r = pthread_mutex_lock(&shared->mutex);
            waiterDone.Send(r == EOWNERDEAD ? 'd' : 'e');
            if (r == EOWNERDEAD)
            {
                pthread_mutex_consistent(&shared->mutex);
                pthread_mutex_unlock(&shared->mutex);
            }
            return 0;
        });
    // Give the waiter time to fall asleep in the kernel, then kill the owner.
    usleep(200 * 1000);
    EXPECT_EQ(waiterDone.Receive(0), -1) << "the waiter got a held mutex";
    EXPECT_EQ(KillAndWait(owner), 128 + SIGKILL);
    EXPECT_EQ(waiterDone.Receive(10000), 'd') << "the sleeping waiter was not handed the mutex";
    EXPECT_EQ(WaitExit(waiter), 0);

    // The waiter marked it consistent and released it: an ordinary lock now.
    EXPECT_EQ(pthread_mutex_lock(&shared->mutex), 0);
    pthread_mutex_unlock(&shared->mutex);
    ipctest::UnmapShared(shared);
}

TEST(LfMutex, LockTryLockAndSelfDeadlock)
{
    CAssertCounter asserts;
    LfMutex m{};
    RobustListHead* head = GetThreadRobustListHead();
    ASSERT_NE(head, nullptr);
    const uintptr_t before = head->list;

    ASSERT_EQ(LfMutexLockRobust(&m, nullptr), 0);
    EXPECT_EQ(m.lockWord, static_cast<uint32_t>(ThreadGetCurrentId()) & kLfOwnerMask);
    EXPECT_EQ(head->list, reinterpret_cast<uintptr_t>(&m.next)) << "not linked at the front";
    EXPECT_EQ(head->pending, 0u);
    EXPECT_EQ(LfMutexLockRobust(&m, nullptr), kLfDeadlockResult);

    const timespec zero{0, 0}, short_{0, 100 * 1000 * 1000};
    int tryResult = -1, timedResult = -1;
    std::thread(
        [&]
        {
            tryResult = LfMutexLockRobust(&m, &zero);
            timedResult = LfMutexLockRobust(&m, &short_);
        })
        .join();
    EXPECT_EQ(tryResult, kLfTimedOutResult);
    EXPECT_EQ(timedResult, kLfTimedOutResult);

    LfMutexUnlockRobust(&m);
    EXPECT_EQ(m.lockWord, 0u);
    EXPECT_EQ(head->list, before);
    EXPECT_EQ(m.prev, 0u);
    EXPECT_EQ(m.next, 0u);

    std::thread(
        [&]
        {
            tryResult = LfMutexLockRobust(&m, &zero);
            LfMutexUnlockRobust(&m);
        })
        .join();
    EXPECT_EQ(tryResult, 0);
    EXPECT_EQ(asserts.Count(), 0u);
}

// LfMutexes share the thread's robust list with the thread library's own
// robust mutexes; any release order must leave the list sound, and a thread
// that dies holding a mix of them must have every one released by the kernel.
TEST(LfMutex, SharesTheRobustListWithThreadLibraryMutexes)
{
    CAssertCounter asserts;
    auto* shared = ipctest::MapSharedAnonymous<SharedRobust>();
    ASSERT_NE(shared, nullptr);
    InitRobustShared(&shared->mutex);
    const uintptr_t empty = HeadEntry();
    ASSERT_EQ(GetThreadRobustListHead()->list, empty);

    // 0-2: the LfMutexes, 3: the thread library's mutex. Locked in this order:
    const int lockOrder[] = {0, 3, 1, 2};
    const int unlockOrders[][4] = {{2, 1, 3, 0}, {0, 3, 1, 2}, {3, 0, 2, 1}, {1, 2, 0, 3}};
    auto lock = [&](int i)
    { return i == 3 ? pthread_mutex_lock(&shared->mutex) : LfMutexLockRobust(&shared->lf[i], nullptr); };
    auto unlock = [&](int i)
    {
        if (i == 3)
            pthread_mutex_unlock(&shared->mutex);
        else
            LfMutexUnlockRobust(&shared->lf[i]);
    };
    for (const auto& order : unlockOrders)
    {
        for (int i : lockOrder)
            ASSERT_EQ(lock(i), 0);
        for (int i : order)
            unlock(i);
        EXPECT_EQ(GetThreadRobustListHead()->list, empty);
    }
    EXPECT_EQ(asserts.Count(), 0u);

    CPipe ready;
    const pid_t child = ForkChild(
        [&]
        {
            for (int i : lockOrder)
                if (lock(i) != 0)
                    return 1;
            unlock(1); // a hole in the middle of the list
            ready.Send();
            pause();
            return 0;
        });
    ASSERT_EQ(ready.Receive(), 'x');
    EXPECT_EQ(KillAndWait(child), 128 + SIGKILL);
    EXPECT_EQ(LfMutexLockRobust(&shared->lf[0], nullptr), kLfOwnerDiedResult);
    EXPECT_EQ(LfMutexLockRobust(&shared->lf[1], nullptr), 0);
    EXPECT_EQ(LfMutexLockRobust(&shared->lf[2], nullptr), kLfOwnerDiedResult);
    EXPECT_EQ(pthread_mutex_lock(&shared->mutex), EOWNERDEAD);
    pthread_mutex_consistent(&shared->mutex);
    for (int i : {3, 2, 1, 0})
        unlock(i);
    EXPECT_EQ(GetThreadRobustListHead()->list, empty);
    ipctest::UnmapShared(shared);
}

enum class EDeathPoint
{
    Holding,           // locked and linked
    AfterTakingWord,   // lock word taken, not yet linked
    DuringUnlock,      // unlinked, lock word not yet cleared
    WhileSleepingWait, // a second process is asleep waiting when the owner dies
};

class LfMutexOwnerDeath : public ::testing::TestWithParam<EDeathPoint>
{
};

// Whatever instruction the owner dies at, the next locker gets the mutex with
// 130 and then owns it normally.
TEST_P(LfMutexOwnerDeath, NextLockerTakesOver)
{
    auto* shared = ipctest::MapSharedAnonymous<SharedRobust>();
    ASSERT_NE(shared, nullptr);
    LfMutex* m = &shared->lf[0];
    const EDeathPoint point = GetParam();

    CPipe ready;
    const pid_t owner = ForkChild(
        [&]
        {
            RobustListHead* head = GetThreadRobustListHead();
            const uint32_t tid = static_cast<uint32_t>(ThreadGetCurrentId()) & kLfOwnerMask;
            if (point == EDeathPoint::AfterTakingWord)
            {
                head->pending = reinterpret_cast<uintptr_t>(&m->next);
                m->lockWord = tid;
            }
            else
            {
                if (LfMutexLockRobust(m, nullptr) != 0)
                    return 1;
                if (point == EDeathPoint::DuringUnlock)
                {
                    head->pending = reinterpret_cast<uintptr_t>(&m->next);
                    head->list = reinterpret_cast<uintptr_t>(&head->list);
                    reinterpret_cast<uintptr_t*>(head)[-1] = reinterpret_cast<uintptr_t>(&head->list);
                    m->prev = m->next = 0;
                }
            }
            ready.Send();
            pause();
            return 0;
        });
    ASSERT_EQ(ready.Receive(), 'x');

    CPipe waited;
    pid_t waiter = -1;
    if (point == EDeathPoint::WhileSleepingWait)
    {
        waiter = ForkChild(
            [&]
            {
                const int r = LfMutexLockRobust(m, nullptr);
                waited.Send(static_cast<char>(r));
                if (r == kLfOwnerDiedResult || r == 0)
                    LfMutexUnlockRobust(m);
                return 0;
            });
        usleep(200 * 1000);
        EXPECT_EQ(waited.Receive(0), -1);
    }
    EXPECT_EQ(KillAndWait(owner), 128 + SIGKILL);
    if (waiter > 0)
    {
        EXPECT_EQ(waited.Receive(), kLfOwnerDiedResult);
        EXPECT_EQ(WaitExit(waiter), 0);
        EXPECT_EQ(LfMutexLockRobust(m, nullptr), 0);
    }
    else
    {
        EXPECT_EQ(LfMutexLockRobust(m, nullptr), kLfOwnerDiedResult);
    }
    EXPECT_EQ(m->lockWord & ~kLfWaiters, static_cast<uint32_t>(ThreadGetCurrentId()) & kLfOwnerMask);
    LfMutexUnlockRobust(m);
    const timespec zero{0, 0};
    EXPECT_EQ(LfMutexLockRobust(m, &zero), 0);
    LfMutexUnlockRobust(m);
    ipctest::UnmapShared(shared);
}

INSTANTIATE_TEST_SUITE_P(Points, LfMutexOwnerDeath,
                         ::testing::Values(EDeathPoint::Holding, EDeathPoint::AfterTakingWord,
                                           EDeathPoint::DuringUnlock, EDeathPoint::WhileSleepingWait));

// A holder that frees the word but dies before waking the sleepers (here: a
// plain store and no wake) must not leave a waiter asleep until its time-out,
// nor for ever when it has none: a timed sleep comes back after a slice, an
// untimed one is woken by the futex guard thread, or sleeps in slices when
// no guard slot is free.
enum class ESleep
{
    Timed,
    Guarded,
    GuardSlotsTaken
};

// A waiter sleeps on a lock that is then freed with a plain store and no
// wake, as by a holder that died in between. True once the waiter has the
// lock; false when it is still asleep after 20 s (it is then left behind, so
// the test fails instead of hanging).
bool BWakesUpAfterALostWakeUp(const timespec* timeout)
{
    struct Shared
    {
        LfMutex m{};
        std::atomic<int> result{-1};
        timespec timeout{};
        bool bTimed = false;
    };
    auto shared = std::make_shared<Shared>();
    shared->m.lockWord = 0x1234 | kLfWaiters; // some other thread's lock
    if (timeout)
    {
        shared->timeout = *timeout;
        shared->bTimed = true;
    }
    std::thread waiter(
        [shared]
        {
            const int r = LfMutexLockRobust(&shared->m, shared->bTimed ? &shared->timeout : nullptr);
            if (r == 0)
                LfMutexUnlockRobust(&shared->m);
            shared->result = r;
        });
    usleep(150 * 1000);
    __atomic_store_n(&shared->m.lockWord, 0u, __ATOMIC_RELEASE);
    for (int i = 0; i < 2000 && shared->result == -1; ++i)
        usleep(10 * 1000);
    if (shared->result == -1)
    {
        waiter.detach();
        return false;
    }
    waiter.join();
    return shared->result == 0;
}

class LfMutexLostWakeUp : public ::testing::TestWithParam<ESleep>
{
};

TEST_P(LfMutexLostWakeUp, CostsAWaiterOnlyASlice)
{
    // Every guard slot taken by a word nobody sleeps on.
    uint32_t dummy = 0;
    std::vector<int> taken;
    if (GetParam() == ESleep::GuardSlotsTaken)
    {
        for (int slot; (slot = BeginGuardedSleep(&dummy)) >= 0;)
            taken.push_back(slot);
        ASSERT_FALSE(taken.empty()) << "the guard thread did not start";
    }
    const timespec limit{30, 0};
    const timespec* timeout = GetParam() == ESleep::Timed ? &limit : nullptr;
    EXPECT_TRUE(BWakesUpAfterALostWakeUp(timeout)) << "the waiter slept through the free lock";
    for (int slot : taken)
        EndGuardedSleep(slot);
}

INSTANTIATE_TEST_SUITE_P(Sleeps, LfMutexLostWakeUp,
                         ::testing::Values(ESleep::Timed, ESleep::Guarded, ESleep::GuardSlotsTaken));

// The guard thread does not survive fork: a child whose parent had one
// starts its own, and its untimed sleeps are guarded as well.
TEST(FutexGuard, ChildOfAGuardedProcessIsGuardedToo)
{
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer refuses to start threads in a child forked from a
    // process with threads, which is what this test is about.
    GTEST_SKIP() << "threads in a forked child are not supported under the thread sanitizer";
#endif
    uint32_t word = 0;
    const int slot = BeginGuardedSleep(&word);
    ASSERT_GE(slot, 0);
    EndGuardedSleep(slot);
    const int code = testsupport::ExitCodeInChild([] { return BWakesUpAfterALostWakeUp(nullptr) ? 0 : 1; });
    EXPECT_EQ(code, 0);
}

// A wait with a time-out ends with 110 once that time has passed in all,
// however often the waiter is woken in between.
TEST(LfMutex, TimeoutBoundsTheWholeWait)
{
    LfMutex m{};
    m.lockWord = 0x1234;
    const timespec limit{0, 600 * 1000 * 1000};
    std::atomic<bool> stop{false};
    std::thread waker(
        [&]
        {
            while (!stop.load())
            {
                FutexWake(&m.lockWord, 1);
                usleep(50 * 1000);
            }
        });
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_EQ(LfMutexLockRobust(&m, &limit), kLfTimedOutResult);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    stop = true;
    waker.join();
    const double waited = static_cast<double>(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
    EXPECT_GE(waited, 0.55);
    EXPECT_LT(waited, 20.0) << "the wait was not bounded by its time-out";
}

// The links of an LfMutex live in shared memory; a damaged back link must not
// be written through, and the list must come out sound.
TEST(LfMutex, UnlockChecksTheNeighboursBeforeUnlinking)
{
    CAssertCounter asserts;
    LfMutex a{}, b{};
    const uintptr_t empty = HeadEntry();
    ASSERT_EQ(LfMutexLockRobust(&a, nullptr), 0);
    ASSERT_EQ(LfMutexLockRobust(&b, nullptr), 0);
    uintptr_t decoy = 0;
    b.prev = reinterpret_cast<uintptr_t>(&decoy); // scribbled on by someone
    a.prev = reinterpret_cast<uintptr_t>(&decoy);
    LfMutexUnlockRobust(&a); // the one in the middle: found by walking the list
    EXPECT_EQ(decoy, 0u) << "wrote through a damaged link";
    EXPECT_EQ(GetThreadRobustListHead()->list, reinterpret_cast<uintptr_t>(&b.next));
    LfMutexUnlockRobust(&b);
    EXPECT_EQ(decoy, 0u);
    EXPECT_EQ(GetThreadRobustListHead()->list, empty);
    EXPECT_GE(asserts.Count(), 1u);

    // Not in the list at all (stale links): nothing is written through them.
    LfMutex stray{};
    stray.lockWord = static_cast<uint32_t>(ThreadGetCurrentId()) & kLfOwnerMask;
    stray.prev = stray.next = reinterpret_cast<uintptr_t>(&decoy);
    LfMutexUnlockRobust(&stray);
    EXPECT_EQ(decoy, 0u);
    EXPECT_EQ(stray.lockWord, 0u);
    EXPECT_EQ(GetThreadRobustListHead()->list, empty);
}
} // namespace
