/*
 * Tests the threading toolkit against what the kernel reports: thread ids from gettid, pthread
 * names, stack sizes, affinity masks and child wait statuses. The lock tests share CountUnderLock
 * and CheckReaderWriterLock as stress checks. CTestThread records what happens inside a CThread's
 * Init, Run and OnExit, so each test can check call counts and results after Join. Process tests
 * create children through CreateSimpleProcess or ThreadShellExecute, then reap or kill them before
 * returning. The process-list tests feed a fake directory of stat files to
 * ThreadGetProcessListInfoFrom before checking the live listing.
 */
#include "threadtools.h"

#include "logrouter.h"
#include "pathtools.h"

#include "forkedchild.h"
#include "recorders.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's runtime misreports the stack of a cancelled thread
// (CThread::Terminate) while it removes the thread's alternate signal stack;
// it does not need one here.
extern "C" const char* __asan_default_options()
{
    // Turns off the sanitizer's own alternate signal stack for this test binary.
    return "use_sigaltstack=0";
}
#endif

namespace
{
using basistest::CLogRecorder;
using testsupport::ExitCodeInChild;

int KernelTid()
{
    // Asks the kernel directly, skipping any cached id, as an independent reference.
    return static_cast<int>(syscall(SYS_gettid));
}

// Four threads bump one counter 20000 times each, every time under `lock`;
// a total short of 80000 shows increments that got past the lock.
template <typename Lock>
long CountUnderLock(Lock& lock)
{
    // A plain long, so only the lock keeps the increments whole; 4 threads × 20000 = 80000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 20000; ++i)
                {
                    // Taken and dropped around each single increment, so the four threads contend
                    // on every step.
                    std::lock_guard<Lock> guard(lock);
                    ++counter;
                }
            });
    for (auto& thread : threads)
        thread.join();
    return counter;
}
} // namespace

TEST(ThreadIdentity, KernelIdPerThread)
{
    const int mine = ThreadGetCurrentId();
    // A second call goes through any cached value and must still match.
    EXPECT_EQ(mine, KernelTid());
    EXPECT_EQ(ThreadGetCurrentId(), mine);
    int other = 0;
    int otherKernel = 0;
    std::thread(
        [&]
        {
            other = ThreadGetCurrentId();
            otherKernel = KernelTid();
        })
        .join();
    EXPECT_EQ(other, otherKernel);
    EXPECT_NE(other, mine);
    // The integrity check returns the calling thread's id.
    EXPECT_EQ(VerifyTidIntegrity(), mine);
}

// A forked child has a new kernel id on its one thread; the parent's cached
// id must not leak into it (it would lock robust mutexes with a live id).
TEST(ThreadIdentity, ForkedChildGetsItsOwnId)
{
    CLogRecorder log;
    const int parent = ThreadGetCurrentId();
    // ExitCodeInChild runs the lambda in a forked child and returns its exit code; each nonzero
    // value names the check that failed.
    const int code = ExitCodeInChild(
        [parent]
        {
            const int id = ThreadGetCurrentId();
            if (id == parent)
                return 1;
            if (id != KernelTid())
                return 2;
            if (VerifyTidIntegrity() != id)
                return 3;
            return 0;
        });
    EXPECT_EQ(code, 0);
    // A thread that caches its id and then forks from a second thread.
    int code2 = -1;
    std::thread(
        [&]
        {
            const int threadId = ThreadGetCurrentId();
            // Here the fork is made from a thread that has already cached its id, and the child
            // must not report that id.
            code2 = ExitCodeInChild([threadId] { return ThreadGetCurrentId() == threadId ? 1 : 0; });
        })
        .join();
    EXPECT_EQ(code2, 0);
    EXPECT_EQ(log.Count("VerifyTidIntegrity failed"), 0u);
}

TEST(ThreadIdentity, UncachedMode)
{
    // A global switch, turned back off so that later tests use caching again.
    g_bNoCacheThreadIds = true;
    EXPECT_EQ(ThreadGetCurrentId(), KernelTid());
    g_bNoCacheThreadIds = false;
}

TEST(ProcessIdentity, OverrideAndRemove)
{
    const int real = static_cast<int>(getpid());
    EXPECT_EQ(ThreadGetCurrentProcessId(), real);
    // The override applies to the whole process, as the second thread sees it too; passing 0
    // removes it.
    ThreadOverrideCurrentProcessId(12345);
    EXPECT_EQ(ThreadGetCurrentProcessId(), 12345);
    std::thread([] { EXPECT_EQ(ThreadGetCurrentProcessId(), 12345); }).join();
    ThreadOverrideCurrentProcessId(0);
    EXPECT_EQ(ThreadGetCurrentProcessId(), real);
}

namespace
{
void IgnoreAlarm(int) {}
} // namespace

// Signals arriving during the sleep do not cut it short.
TEST(ThreadSleep, SleepsTheWholeTimeDespiteSignals)
{
    struct sigaction action = {};
    action.sa_handler = &IgnoreAlarm;
    struct sigaction previous = {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    itimerval timer = {};
    // SIGALRM every 5 ms with a handler that does nothing, so the 60 ms sleep is interrupted about
    // twelve times.
    timer.it_interval.tv_usec = 5000;
    timer.it_value.tv_usec = 5000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
    const auto start = std::chrono::steady_clock::now();
    ThreadSleep(60);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The timer is stopped and the old handler restored before asserting, so no alarm reaches
    // later tests.
    timer = {};
    setitimer(ITIMER_REAL, &timer, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_GE(elapsed, std::chrono::milliseconds(60));
    ThreadSleep(0); // a yield, returns
}

TEST(ThreadMutex, RecursiveAndExclusive)
{
    CThreadMutex mutex;
    mutex.Lock();
    // The owner's TryLock adds a level, so it takes two Unlock calls to free the mutex.
    EXPECT_TRUE(mutex.TryLock()); // recursive on the owning thread
    bool otherGotIt = true;
    // Another thread is used for each probe, because the owner itself would always succeed.
    std::thread([&] { otherGotIt = mutex.TryLock(); }).join();
    EXPECT_FALSE(otherGotIt);
    mutex.Unlock();
    std::thread([&] { otherGotIt = mutex.TryLock(); }).join();
    EXPECT_FALSE(otherGotIt); // still held once
    mutex.Unlock();
    std::thread(
        [&]
        {
            otherGotIt = mutex.TryLock();
            // Unlocked only if it was taken, so the mutex is free for the stress count.
            if (otherGotIt)
                mutex.Unlock();
        })
        .join();
    EXPECT_TRUE(otherGotIt);

    EXPECT_EQ(CountUnderLock(mutex), 80000);
}

// ---------------------------------------------------------------------------
// CThread

namespace
{
// Counts Init, Run and OnExit calls and, inside Run, captures what the running thread sees: the
// current CThread, its kernel id, its stack size and its system name. m_fnRun supplies the body
// and by default returns 7. The destructor joins, so a failed test never destroys a running
// thread.
class CTestThread : public CThread
{
public:
    std::function<int(CTestThread*)> m_fnRun = [](CTestThread*) { return 7; };
    bool m_bInitResult = true;
    std::atomic<int> m_nInitCalls{0};
    std::atomic<int> m_nRunCalls{0};
    std::atomic<int> m_nExitCalls{0};
    std::atomic<bool> m_bRelease{false};
    std::atomic<bool> m_bAfterStop{false};
    CThread* m_pSeenCurrent = nullptr;
    int m_nSeenKernelId = 0;
    size_t m_nStackSize = 0;
    // 16 bytes: a Linux thread name holds 15 characters plus the terminator, hence the truncated
    // names in the checks.
    char m_szSystemName[16] = {};

    ~CTestThread() override { Join(); }
    bool Init() override
    {
        ++m_nInitCalls;
        return m_bInitResult;
    }
    int Run() override
    {
        ++m_nRunCalls;
        m_pSeenCurrent = GetCurrentCThread();
        m_nSeenKernelId = KernelTid();
        pthread_attr_t attr;
        // Reads the stack the thread actually got, so any enlargement of the request is visible.
        if (pthread_getattr_np(pthread_self(), &attr) == 0)
        {
            pthread_attr_getstacksize(&attr, &m_nStackSize);
            pthread_attr_destroy(&attr);
        }
        pthread_getname_np(pthread_self(), m_szSystemName, sizeof(m_szSystemName));
        return m_fnRun(this);
    }
    void OnExit() override { ++m_nExitCalls; }
    // Polls in 1 ms sleeps until the test sets m_bRelease, keeping Run alive while the creator
    // inspects state.
    void WaitForRelease()
    {
        while (!m_bRelease.load())
            ThreadSleep(1);
    }
};
} // namespace

TEST(Thread, StartRunJoinAndIdentity)
{
    CTestThread thread;
    thread.SetName("worker-thread-with-long-name");
    thread.m_fnRun = [](CTestThread* self)
    {
        self->WaitForRelease();
        return 7;
    };
    // Run blocks in WaitForRelease, so IsAlive, a second Start and the timed joins all see a
    // running thread.
    ASSERT_TRUE(thread.Start(64 * 1024));
    EXPECT_TRUE(thread.IsAlive());
    EXPECT_FALSE(thread.Start()); // already running
    EXPECT_NE(thread.GetThreadId(), 0);
    EXPECT_FALSE(thread.Join(0)); // still running: false at once
    // A 60 ms join times out and returns false while Run still waits.
    EXPECT_FALSE(thread.Join(60));
    thread.m_bRelease = true;
    EXPECT_TRUE(thread.Join());
    EXPECT_EQ(thread.GetResult(), 7);
    EXPECT_EQ(thread.m_pSeenCurrent, &thread);
    EXPECT_EQ(thread.m_nExitCalls.load(), 1);
    EXPECT_GE(thread.m_nStackSize, CThread::kMinimumStackSize); // 64 KiB raised to 1 MiB
    // The kernel name is cut to 15 characters, while GetName keeps the full string.
    EXPECT_STREQ(thread.m_szSystemName, "worker-thread-w");
    EXPECT_STREQ(thread.GetName(), "worker-thread-with-long-name");
    // After Join the id goes back to 0, and the test's own thread is no CThread.
    EXPECT_EQ(thread.GetThreadId(), 0);
    EXPECT_FALSE(thread.IsAlive());
    EXPECT_TRUE(thread.Join()); // nothing to join
    EXPECT_EQ(CThread::GetCurrentCThread(), nullptr);

    // Restartable, and a large stack is kept.
    thread.m_fnRun = [](CTestThread*) { return 9; };
    // The same object starts again, and a 4 MiB request, being above the minimum, is kept.
    ASSERT_TRUE(thread.Start(4 * 1024 * 1024));
    EXPECT_TRUE(thread.Join());
    EXPECT_EQ(thread.GetResult(), 9);
    EXPECT_GE(thread.m_nStackSize, 4u * 1024 * 1024);
    EXPECT_NE(thread.m_nSeenKernelId, 0);
}

// The thread names itself and checks it is alive at once, before its creator
// can have done anything after starting it.
TEST(Thread, NamesItselfFromInsideRun)
{
    CTestThread thread;
    std::atomic<bool> aliveInside{false};
    thread.m_fnRun = [&aliveInside](CTestThread* self)
    {
        aliveInside = self->IsAlive();
        self->SetName("self-named-worker");
        pthread_getname_np(pthread_self(), self->m_szSystemName, sizeof(self->m_szSystemName));
        return 0;
    };
    ASSERT_TRUE(thread.Start());
    EXPECT_TRUE(thread.Join());
    EXPECT_TRUE(aliveInside.load());
    EXPECT_STREQ(thread.m_szSystemName, "self-named-work");
    EXPECT_STREQ(thread.GetName(), "self-named-worker");
}

TEST(Thread, DefaultNameAndInitFailure)
{
    CLogRecorder log;
    CTestThread thread;
    // The default name starts with "Thread(0x" followed by a hex value.
    EXPECT_EQ(strncmp(thread.GetName(), "Thread(0x", 9), 0) << thread.GetName();
    thread.m_bInitResult = false;
    EXPECT_FALSE(thread.Start());
    // When Init returns false, Start fails and logs; Run is never called and no thread id is left.
    EXPECT_EQ(log.Count("Thread failed to initialize 2\n"), 1u);
    EXPECT_EQ(thread.m_nRunCalls.load(), 0);
    EXPECT_EQ(thread.GetThreadId(), 0);
    EXPECT_FALSE(thread.IsAlive());
}

TEST(Thread, StopFromInsideOnlyAndTerminate)
{
    CTestThread thread;
    thread.m_fnRun = [](CTestThread* self)
    {
        self->WaitForRelease();
        // Stop from inside Run ends the thread at once with 42 as the result, so the next line
        // never runs, yet OnExit still runs once.
        self->Stop(42);
        self->m_bAfterStop = true;
        return 1;
    };
    ASSERT_TRUE(thread.Start());
    thread.Stop(5); // another thread: no effect
    EXPECT_TRUE(thread.IsAlive());
    thread.m_bRelease = true;
    EXPECT_TRUE(thread.Join());
    EXPECT_EQ(thread.GetResult(), 42);
    EXPECT_FALSE(thread.m_bAfterStop.load());
    EXPECT_EQ(thread.m_nExitCalls.load(), 1);

    // A thread waiting forever is ended without taking the process with it.
    CTestThread stuck;
    stuck.m_fnRun = [](CTestThread*)
    {
        for (;;)
            ThreadSleep(5);
        return 0;
    };
    ASSERT_TRUE(stuck.Start());
    // Cancels a thread that never returns and stores the given value as its result.
    EXPECT_TRUE(stuck.Terminate(3));
    EXPECT_FALSE(stuck.IsAlive());
    EXPECT_EQ(stuck.GetResult(), 3);
}

TEST(Thread, SimpleThreadReportsItsId)
{
    static std::atomic<int> s_seen{0};
    static unsigned s_nParameter = 3;
    int id = 0;
    // A capture-free lambda, so it converts to a plain function pointer; it stores its kernel id
    // and returns the parameter.
    const ThreadHandle_t handle = CreateSimpleThread(
        [](void* parameter) -> unsigned
        {
            s_seen = KernelTid();
            return *static_cast<unsigned*>(parameter);
        },
        &s_nParameter, &id);
    ASSERT_NE(handle, ThreadHandle_t{});
    EXPECT_NE(id, 0);
    EXPECT_TRUE(ThreadJoin(handle));
    EXPECT_EQ(s_seen.load(), id);
    // A null function yields an empty handle.
    EXPECT_EQ(CreateSimpleThread(nullptr, nullptr, &id), ThreadHandle_t{});
}

TEST(Thread, OneTimeInitAndSpinWait)
{
    volatile int flag = 0;
    std::atomic<int> winners{0};
    std::atomic<int> sawUnfinished{0};
    volatile int done = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&]
            {
                // Exactly one caller gets true; the others must wait until the winner stores 1 in
                // flag, so none of them can see done still at 0.
                if (ThreadImplOneTimeInit(&flag))
                {
                    ++winners;
                    ThreadSleep(20);
                    done = 1;
                    // done is written before the flag, so a waiter that returns after the store
                    // sees it as 1.
                    __atomic_store_n(&flag, 1, __ATOMIC_SEQ_CST);
                }
                else if (done != 1)
                {
                    ++sawUnfinished;
                }
            });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(sawUnfinished.load(), 0);
    // Once the flag is 1, later calls return false at once.
    EXPECT_FALSE(ThreadImplOneTimeInit(&flag));
}

TEST(Thread, MainThreadAndDebugNameAndAffinity)
{
    DeclareCurrentThreadIsMainThread();
    EXPECT_TRUE(ThreadInMainThread());
    bool otherIsMain = true;
    std::thread(
        [&]
        {
            otherIsMain = ThreadInMainThread();
            ThreadSetDebugName("debug-name-longer-than-fifteen");
            // A null name leaves the previous name in place, as the read-back shows.
            ThreadSetDebugName(nullptr);
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            EXPECT_STREQ(name, "debug-name-long");
        })
        .join();
    EXPECT_FALSE(otherIsMain);

    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
    int first = -1;
    // Finds the lowest allowed CPU below 64; the mask passed below is 64 bits wide, with bit n for
    // CPU n.
    for (int cpu = 0; cpu < 64 && first < 0; ++cpu)
        first = CPU_ISSET(cpu, &original) ? cpu : -1;
    ASSERT_GE(first, 0);
    int error = 0;
    EXPECT_TRUE(ThreadSetAffinity(0, uint64_t{1} << first, &error));
    cpu_set_t now;
    ASSERT_EQ(sched_getaffinity(0, sizeof(now), &now), 0);
    EXPECT_EQ(CPU_COUNT(&now), 1);
    // An empty mask is refused, and EINVAL comes back through the out parameter.
    EXPECT_FALSE(ThreadSetAffinity(0, 0, &error));
    EXPECT_EQ(error, EINVAL);
    // Restores the original mask so later tests can use every CPU.
    sched_setaffinity(0, sizeof(original), &original);
}

namespace
{
void OnSuspend(int signal)
{
    // Forwards to the library; the worker stays frozen in this handler until the resume signal
    // reaches the same thread.
    ThreadSuspendSignal(signal);
}
void OnResume(int signal)
{
    ThreadResumeSignal(signal);
}
} // namespace

TEST(Thread, SuspendAndResumeSignals)
{
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer holds back a signal that arrives while a handler
    // runs, so the resume signal would never reach the suspended thread.
    GTEST_SKIP() << "nested signal handlers do not run under the thread sanitizer";
#endif
    signal(SIGUSR1, &OnSuspend);
    signal(SIGUSR2, &OnResume);
    std::atomic<long> counter{0};
    std::atomic<bool> stop{false};
    std::thread worker(
        [&]
        {
            while (!stop.load())
            {
                ++counter;
                ThreadYield(); // a system call: where sanitizers deliver signals
            }
        });
    // This first result is thrown away before the signal is sent; the loop then polls until the
    // worker acknowledges.
    ThreadSuspendSignalAcknowledged();
    pthread_kill(worker.native_handle(), SIGUSR1);
    while (!ThreadSuspendSignalAcknowledged())
        ThreadSleep(1);
    // 5 ms lets the suspension settle, then 30 ms without an increment shows the worker is
    // stopped.
    ThreadSleep(5);
    const long frozen = counter.load();
    ThreadSleep(30);
    EXPECT_EQ(counter.load(), frozen);
    pthread_kill(worker.native_handle(), SIGUSR2);
    // After the resume signal the counter moves again.
    while (counter.load() == frozen)
        ThreadSleep(1);
    stop = true;
    worker.join();
    signal(SIGUSR1, SIG_DFL);
    signal(SIGUSR2, SIG_DFL);
}

// ---------------------------------------------------------------------------
// In-process synchronisation objects

TEST(Event, AutoAndManualReset)
{
    CThreadEvent autoEvent(false);
    // operator! reports a failed object, so !! is true when creation worked.
    ASSERT_TRUE(!!autoEvent);
    EXPECT_EQ(autoEvent.GetName(), nullptr);
    EXPECT_FALSE(autoEvent.Check());
    EXPECT_TRUE(autoEvent.Set());
    EXPECT_TRUE(autoEvent.Set()); // setting twice is still one signal
    EXPECT_TRUE(autoEvent.Check());
    // An auto-reset event clears when a Check finds it set, so the second Check fails.
    EXPECT_FALSE(autoEvent.Check());
    EXPECT_FALSE(autoEvent.Wait(20)); // times out

    CThreadEvent manual(true);
    manual.Set();
    EXPECT_TRUE(manual.Check());
    EXPECT_TRUE(manual.Wait(10));
    manual.Reset();
    EXPECT_FALSE(manual.Check());

    // Every waiter passes a manual-reset event; one passes an auto-reset one.
    std::atomic<int> passedManual{0};
    std::atomic<int> passedAuto{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
    {
        threads.emplace_back([&] { passedManual += manual.Wait() ? 1 : 0; });
        // The auto-reset waiters get a 300 ms timeout, because only one of the three is released
        // and the other two must time out for the joins to finish.
        threads.emplace_back([&] { passedAuto += autoEvent.Wait(300) ? 1 : 0; });
    }
    // 20 ms gives the six threads time to block before the events are set.
    ThreadSleep(20);
    manual.Set();
    autoEvent.Set();
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(passedManual.load(), 3);
    EXPECT_EQ(passedAuto.load(), 1);
}

TEST(FullMutex, InProcessAcquireRelease)
{
    CThreadFullMutex mutex;
    ASSERT_TRUE(!!mutex);
    // Releasing a mutex that nobody holds fails.
    EXPECT_FALSE(mutex.Release()); // not held
    EXPECT_TRUE(mutex.Wait(0));
    bool other = true;
    // This thread holds it, so another thread's 20 ms wait fails.
    std::thread([&] { other = mutex.Wait(20); }).join();
    EXPECT_FALSE(other);
    EXPECT_TRUE(mutex.Release());
    std::thread(
        [&]
        {
            other = mutex.Wait(0);
            mutex.Release();
        })
        .join();
    EXPECT_TRUE(other);

    CThreadFullMutex owned(true);
    EXPECT_TRUE(owned.BOwned());
    // Unlike CThreadMutex, a second wait by the owner fails.
    EXPECT_FALSE(owned.Wait(0));
    EXPECT_TRUE(owned.Release());
    EXPECT_TRUE(owned.Wait(0));
}

TEST(Semaphore, CountsAndLimits)
{
    struct Case
    {
        long initial;
        long maximum;
        bool valid;
    } cases[] = {{0, 1, true}, {3, 3, true}, {0, 0, false}, {2, 1, false}, {-1, 4, false}, {0, -1, false}};
    for (const Case& c : cases)
    {
        CThreadSemaphore semaphore(c.initial, c.maximum);
        EXPECT_EQ(!semaphore, !c.valid) << c.initial << "/" << c.maximum;
    }
    CThreadSemaphore semaphore(1, 3);
    EXPECT_TRUE(semaphore.Wait(0));
    EXPECT_FALSE(semaphore.Wait(0));
    // The count is 0 after the wait; releasing 2 makes 2, another 2 would make 4 > 3 and fails,
    // releasing 1 makes 3, and releasing 0 is refused, so three waits then succeed.
    EXPECT_TRUE(semaphore.Release(2));
    EXPECT_FALSE(semaphore.Release(2)); // would pass the maximum
    EXPECT_TRUE(semaphore.Release(1));
    EXPECT_FALSE(semaphore.Release(0));
    int taken = 0;
    while (semaphore.Wait(0))
        ++taken;
    EXPECT_EQ(taken, 3);
    CThreadSemaphore invalid(0, 0);
    EXPECT_FALSE(invalid.Wait(0));
    EXPECT_FALSE(invalid.Release(1));
}

TEST(NamedSync, BadNamesAreRefused)
{
    CLogRecorder log;
    // One character over the limit; the empty and null names must fail creation as well.
    const std::string tooLong(CThreadSyncObject::kMaxNameLength + 1, 'x');
    CThreadFullMutex empty(false, "", false);
    CThreadFullMutex longName(false, tooLong.c_str(), false);
    CThreadEvent emptyEvent("", false);
    CThreadEvent nullEvent(nullptr, true);
    for (const CThreadSyncObject* object :
         std::initializer_list<const CThreadSyncObject*>{&empty, &longName, &emptyEvent, &nullEvent})
    {
        EXPECT_TRUE(!*object);
        // A failed object reports semaphore id -1.
        EXPECT_EQ(object->GetSemaphoreId(), -1);
    }
    EXPECT_FALSE(empty.Wait(0));
    EXPECT_FALSE(empty.Release());
    EXPECT_FALSE(emptyEvent.Set());
    EXPECT_GE(log.Count("Failed to create"), 4u);
}

// ---------------------------------------------------------------------------
// Locks

TEST(SpinLock, RecursiveExclusive)
{
    CThreadSpinLock lock;
    lock.Lock();
    lock.Lock();
    // The owner is the kernel id of the locking thread, and 0 once fully unlocked.
    EXPECT_EQ(lock.GetOwner(), ThreadGetCurrentId());
    bool other = true;
    std::thread([&] { other = lock.TryLock(); }).join();
    EXPECT_FALSE(other);
    // Two Locks need two Unlocks, so after the first one another thread still cannot take it.
    lock.Unlock();
    std::thread([&] { other = lock.TryLock(); }).join();
    EXPECT_FALSE(other);
    lock.Unlock();
    EXPECT_EQ(lock.GetOwner(), 0);

    EXPECT_EQ(CountUnderLock(lock), 80000);
}

// Checks a reader-writer lock type in two phases: two readers must be inside together, then two
// writers and two readers each take the lock 2000 times.
template <typename Lock>
void CheckReaderWriterLock()
{
    Lock lock;
    // Two readers at once.
    std::atomic<int> readersInside{0};
    std::atomic<int> maxReaders{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t)
        readers.emplace_back(
            [&]
            {
                lock.LockForRead();
                const int inside = ++readersInside;
                int seen = maxReaders.load();
                // Raises maxReaders to inside when higher; compare_exchange_weak reloads seen on
                // failure, so the loop ends once the stored maximum is at least inside.
                while (inside > seen && !maxReaders.compare_exchange_weak(seen, inside))
                {
                }
                // Each reader waits up to 200 ms for the other to enter; if reading were
                // exclusive, the maximum would stay 1.
                for (int i = 0; i < 200 && maxReaders.load() < 2; ++i)
                    ThreadSleep(1);
                --readersInside;
                lock.UnlockRead();
            });
    for (auto& thread : readers)
        thread.join();
    EXPECT_EQ(maxReaders.load(), 2);

    // Writers exclude readers and each other.
    long value = 0;
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
    {
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 2000; ++i)
                {
                    lock.LockForWrite();
                    // Between the two increments value is odd, so a reader that sees an odd value
                    // got in during a write.
                    value += 1;
                    value += 1;
                    lock.UnlockWrite();
                }
            });
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 2000; ++i)
                {
                    lock.LockForRead();
                    if (value % 2 != 0)
                        torn = true;
                    lock.UnlockRead();
                }
            });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(torn.load());
    // 2 writers × 2000 rounds × 2 increments = 8000.
    EXPECT_EQ(value, 8000);
}

TEST(ReaderWriterLock, SpinAndBlocking)
{
    CheckReaderWriterLock<CThreadSpinRWLock>();
    CheckReaderWriterLock<CThreadRWLock>();
    CThreadSpinRWLock spin;
    // A write lock blocks both kinds of try, and a read lock blocks a try for write.
    EXPECT_TRUE(spin.TryLockForWrite());
    EXPECT_FALSE(spin.TryLockForRead());
    EXPECT_FALSE(spin.TryLockForWrite());
    spin.UnlockWrite();
    EXPECT_TRUE(spin.TryLockForRead());
    EXPECT_FALSE(spin.TryLockForWrite());
    spin.UnlockRead();
}

TEST(ThreadLocal, ValuePerThread)
{
    CThreadLocalInt<int> number;
    CThreadLocalPtr<int> pointer;
    ASSERT_TRUE(number.BIsValid());
    int here = 1;
    number.Set(11);
    pointer.Set(&here);
    std::thread(
        [&]
        {
            // A new thread sees the default values, 0 and null, rather than this thread's.
            EXPECT_EQ(number.Get(), 0);
            EXPECT_EQ(pointer.Get(), nullptr);
            number.Set(-5);
            EXPECT_EQ(number.Get(), -5);
        })
        .join();
    EXPECT_EQ(number.Get(), 11);
    EXPECT_EQ(pointer.Get(), &here);
}

TEST(Interlocked, ReturnValues)
{
    volatile int32_t v32 = 5;
    volatile int64_t v64 = 5;
    EXPECT_EQ(ThreadInterlockedIncrement(&v32), 6);
    EXPECT_EQ(ThreadInterlockedDecrement(&v32), 5);
    EXPECT_EQ(ThreadInterlockedIncrement64(&v64), 5); // the previous value
    EXPECT_EQ(v64, 6);
    EXPECT_EQ(ThreadInterlockedDecrement64(&v64), 6);
    EXPECT_EQ(v64, 5);
    EXPECT_EQ(ThreadInterlockedExchange(&v32, 9), 5);
    EXPECT_EQ(ThreadInterlockedExchange64(&v64, int64_t{1} << 40), 5);
    EXPECT_EQ(ThreadInterlockedExchangeAdd(&v32, 3), 9);
    EXPECT_EQ(v32, 12);
    EXPECT_EQ(ThreadInterlockedExchangeAdd64(&v64, 1), int64_t{1} << 40);
    // Arguments go target, new value, comparand: 99 does not match 12, so nothing changes and the
    // old value comes back.
    EXPECT_EQ(ThreadInterlockedCompareExchange(&v32, 1, 99), 12); // no exchange
    EXPECT_EQ(v32, 12);
    EXPECT_EQ(ThreadInterlockedCompareExchange(&v32, 1, 12), 12);
    EXPECT_EQ(v32, 1);
    EXPECT_EQ(ThreadInterlockedCompareExchange64(&v64, 2, (int64_t{1} << 40) + 1), (int64_t{1} << 40) + 1);
    EXPECT_EQ(v64, 2);
    // True only when the current value equals the last argument: 0 fails, while 1 matches and 7 is
    // stored.
    EXPECT_FALSE(ThreadInterlockedAssignIf(&v32, 7, 0));
    EXPECT_TRUE(ThreadInterlockedAssignIf(&v32, 7, 1));
    EXPECT_EQ(v32, 7);
    EXPECT_TRUE(ThreadInterlockedAssignIf64(&v64, 3, 2));
    EXPECT_FALSE(ThreadInterlockedAssignIf64(&v64, 4, 2));
    int a = 0;
    int b = 0;
    void* volatile pointer = &a;
    EXPECT_EQ(ThreadInterlockedExchangePointer(&pointer, &b), &a);
    // pointer holds &b, so comparand &a fails and &b comes back.
    EXPECT_EQ(ThreadInterlockedCompareExchangePointer(&pointer, &a, &a), &b); // no exchange
    EXPECT_FALSE(ThreadInterlockedAssignPointerIf(&pointer, &a, &a));
    EXPECT_TRUE(ThreadInterlockedAssignPointerIf(&pointer, &a, &b));
    EXPECT_EQ(pointer, &a);

    volatile int32_t shared = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 10000; ++i)
                    ThreadInterlockedIncrement(&shared);
            });
    for (auto& thread : threads)
        thread.join();
    // 4 × 10000 = 40000 only if every increment is atomic.
    EXPECT_EQ(shared, 40000);
}

// ---------------------------------------------------------------------------
// Processes

TEST(Process, InvalidPidsAreRefused)
{
    for (int pid : {0, -1, -12345})
    {
        EXPECT_FALSE(ThreadIsProcessActive(pid)) << pid;
        EXPECT_FALSE(ThreadTerminateProcessCode(pid)) << pid; // never a process group or everyone
        EXPECT_FALSE(ThreadCloseProcess(pid)) << pid;
        EXPECT_FALSE(ThreadWaitForProcessExit(pid, 0)) << pid;
        int code = 0;
        EXPECT_FALSE(ThreadGetProcessExitCode(pid, &code)) << pid;
    }
    EXPECT_TRUE(ThreadIsProcessActive(getpid()));
    EXPECT_TRUE(ThreadIsProcessActive(1)); // exists even when not ours
    // For pid 77 the open call returns 77 unchanged.
    EXPECT_EQ(ThreadOpenProcess(77), 77);
}

TEST(Process, SimpleProcessExitAndWait)
{
    int pid = 0;
    // A return of 0 means the command was started, and pid receives the child's id.
    ASSERT_EQ(CreateSimpleProcess("exit 3", &pid), 0);
    ASSERT_GT(pid, 0);
    // Ends as a zombie (ours, not yet reaped): counts as exited.
    EXPECT_TRUE(ThreadWaitForProcessExit(pid, 10000));
    int code = -1;
    // Fetching the exit code reaps the child, so a second call fails.
    EXPECT_TRUE(ThreadGetProcessExitCode(pid, &code));
    EXPECT_EQ(code, 3);
    EXPECT_FALSE(ThreadGetProcessExitCode(pid, &code)); // already reaped

    ASSERT_EQ(CreateSimpleProcess("exec sleep 30", &pid), 0);
    EXPECT_FALSE(ThreadWaitForProcessExit(pid, 30));
    EXPECT_TRUE(ThreadIsProcessActive(pid));
    // Ends the child with a signal, so the status below is signalled rather than an exit, and this
    // waitpid reaps it.
    EXPECT_TRUE(ThreadTerminateProcessCode(pid));
    EXPECT_TRUE(ThreadWaitForProcessExit(pid, 10000));
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(Process, ShellExecuteRunsInDirectoryAndReapsOnlyItsOwn)
{
    std::string tmpl = Path_GetTemporaryDirectory() + "/tt_shell_XXXXXX";
    char* pattern = tmpl.data();
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // A missing directory, or a file in place of one, makes the call return 0 and run nothing.
    EXPECT_EQ(ThreadShellExecute("true", "", (dir + "/missing").c_str()), 0);
    const std::string file = dir + "/made";
    fclose(fopen(file.c_str(), "w"));
    EXPECT_EQ(ThreadShellExecute("true", "", file.c_str()), 0); // a file, not a directory

    // On success the call returns the child's pid, and touch runs with dir as its working
    // directory, so the file appears there.
    const int pid = ThreadShellExecute("touch", "created-here", dir.c_str());
    ASSERT_GT(pid, 0);
    // Reaped automatically: it disappears completely.
    for (int i = 0; i < 1000 && kill(pid, 0) == 0; ++i)
        ThreadSleep(5);
    EXPECT_NE(kill(pid, 0), 0);
    struct stat info;
    EXPECT_EQ(stat((dir + "/created-here").c_str(), &info), 0);

    // Other children keep their exit status for their own waiter.
    int other = 0;
    // A later child is not reaped behind the caller's back, so its status 4 is still waiting for
    // waitpid.
    ASSERT_EQ(CreateSimpleProcess("exit 4", &other), 0);
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_EQ(WEXITSTATUS(status), 4);

    unlink((dir + "/created-here").c_str());
    unlink(file.c_str());
    rmdir(dir.c_str());
}

// Installed as a SIGCHLD handler or called directly: ended children are
// collected, a running one is neither waited for nor touched.
TEST(Process, ReapChildProcessesCollectsEndedChildrenWithoutBlocking)
{
    int ended[2] = {0, 0};
    for (int& pid : ended)
    {
        ASSERT_EQ(CreateSimpleProcess("exit 0", &pid), 0);
        ASSERT_TRUE(ThreadWaitForProcessExit(pid, 10000)); // a zombie now
    }
    int running = 0;
    ASSERT_EQ(CreateSimpleProcess("exec sleep 30", &running), 0);

    // Set beforehand, so the check shows that the reaper restores errno.
    errno = EINTR;
    ReapChildProcesses(SIGCHLD);
    EXPECT_EQ(errno, EINTR); // a handler leaves errno as it found it
    for (int pid : ended)
    {
        // Both ended children were reaped, so waitpid fails with ECHILD.
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << pid;
        EXPECT_EQ(errno, ECHILD);
    }
    EXPECT_TRUE(ThreadIsProcessActive(running));
    EXPECT_TRUE(ThreadTerminateProcessCode(running));
    EXPECT_EQ(waitpid(running, nullptr, 0), running);
}

namespace
{
void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}
} // namespace

TEST(ProcessList, ParsesEveryNameAndState)
{
    std::string tmpl = Path_GetTemporaryDirectory() + "/tt_proc_XXXXXX";
    char* pattern = tmpl.data();
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    struct Entry
    {
        const char* pid;
        const char* stat; // null: the directory has no stat file (process ended)
    } entries[] = {
        {"100", "100 (a) b) S 1 100 100 0 -1\n"},
        {"101", "101 (x (y z) t 100 101 101 0 -1\n"}, // stopped under a tracer
        {"102", "102 (kworker/0:1) I 2 0 0 0 -1\n"},
        {"103", "103 (zz) Z 101 0 0 0 -1\n"},
        {"104", nullptr},
        {"self", "1 (not a pid dir) S 0\n"},
    };
    // The names hold stray parentheses and spaces, so the name must end at the last ')'; 104 has
    // no stat file and "self" is not numeric, so both are skipped, leaving four entries.
    for (const Entry& e : entries)
    {
        mkdir((root + "/" + e.pid).c_str(), 0755);
        if (e.stat != nullptr)
            WriteText(root + "/" + e.pid + "/stat", e.stat);
    }
    int pairs[8];
    std::fill(std::begin(pairs), std::end(pairs), -7);
    // pairs gets a pid and a parent pid per entry, in directory order, hence the sort; "100 (a) b)
    // S 1" gives (100, 1).
    EXPECT_EQ(ThreadGetProcessListInfoFrom(root.c_str(), 4, pairs), 4);
    std::vector<std::pair<int, int>> found;
    for (int i = 0; i < 4; ++i)
        found.emplace_back(pairs[2 * i], pairs[2 * i + 1]);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::pair<int, int>>{{100, 1}, {101, 100}, {102, 2}, {103, 101}}));

    // The count goes past the capacity; nothing is written past it.
    std::fill(std::begin(pairs), std::end(pairs), -7);
    // With capacity 1 only the first pair is written, yet the return is still the full count of 4.
    EXPECT_EQ(ThreadGetProcessListInfoFrom(root.c_str(), 1, pairs), 4);
    EXPECT_EQ(pairs[2], -7);
    EXPECT_EQ(ThreadGetProcessListInfoFrom(root.c_str(), 0, nullptr), 4);

    // A malformed line, a line of another pid, a missing root: -1.
    for (const char* bad : {"105 no parentheses S 1\n", "999 (x) S 1\n", "105 (x) S\n", "105 (x) 1 2 \n"})
    {
        // Directory 105 is reused, and each bad line overwrites the previous one.
        mkdir((root + "/105").c_str(), 0755);
        WriteText(root + "/105/stat", bad);
        EXPECT_EQ(ThreadGetProcessListInfoFrom(root.c_str(), 8, nullptr), -1) << bad;
    }
    EXPECT_EQ(ThreadGetProcessListInfoFrom((root + "/none").c_str(), 8, nullptr), -1);
    EXPECT_EQ(system(("rm -rf " + root).c_str()), 0);
}

TEST(ProcessList, RealProcessesWithAwkwardNames)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The child renames itself to a name with parentheses and spaces, then signals over the
        // pipe so the parent lists it only after the rename.
        prctl(PR_SET_NAME, "a) (b c", 0, 0, 0);
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    kill(child, SIGSTOP); // state T
    std::vector<int> pairs(2 * 65536);
    // Room for 65536 pairs; the std::min below guards against a count beyond capacity.
    const int count = ThreadGetProcessListInfo(65536, pairs.data());
    // Killed and reaped before any assertion could return early and leave it running.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    ASSERT_GT(count, 1);
    bool sawSelf = false;
    bool sawChild = false;
    for (int i = 0; i < std::min(count, 65536); ++i)
    {
        sawSelf |= pairs[2 * i] == getpid() && pairs[2 * i + 1] == getppid();
        sawChild |= pairs[2 * i] == child && pairs[2 * i + 1] == getpid();
    }
    EXPECT_TRUE(sawSelf);
    EXPECT_TRUE(sawChild);
}
