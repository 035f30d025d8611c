#include "threadtools.h"

#include "logrouter.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
int KernelTid()
{
    return static_cast<int>(syscall(SYS_gettid));
}

struct LogRecorder
{
    std::mutex mutex;
    std::vector<std::string> lines;
    CLogCallback callback;
    LogRecorder()
    {
        callback.Initialize(
            [this](ELogLevel, const char* text, void*)
            {
                std::lock_guard<std::mutex> lock(mutex);
                lines.push_back(text);
            },
            nullptr);
    }
    size_t Count(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto& line : lines)
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
};

// Runs `body` in a forked child and returns its exit status (or 128 + signal).
template <typename Body>
int RunInChild(Body body)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
} // namespace

TEST(ThreadIdentity, KernelIdPerThread)
{
    const int mine = ThreadGetCurrentId();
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
    EXPECT_EQ(VerifyTidIntegrity(), mine);
}

// A forked child has a new kernel id on its one thread; the parent's cached
// id must not leak into it (it would lock robust mutexes with a live id).
TEST(ThreadIdentity, ForkedChildGetsItsOwnId)
{
    LogRecorder log;
    const int parent = ThreadGetCurrentId();
    const int code = RunInChild(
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
            code2 = RunInChild([threadId] { return ThreadGetCurrentId() == threadId ? 1 : 0; });
        })
        .join();
    EXPECT_EQ(code2, 0);
    EXPECT_EQ(log.Count("VerifyTidIntegrity failed"), 0u);
}

TEST(ThreadIdentity, UncachedMode)
{
    g_bNoCacheThreadIds = true;
    EXPECT_EQ(ThreadGetCurrentId(), KernelTid());
    g_bNoCacheThreadIds = false;
}

TEST(ProcessIdentity, OverrideAndRemove)
{
    const int real = static_cast<int>(getpid());
    EXPECT_EQ(ThreadGetCurrentProcessId(), real);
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
    timer.it_interval.tv_usec = 5000;
    timer.it_value.tv_usec = 5000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
    const auto start = std::chrono::steady_clock::now();
    ThreadSleep(60);
    const auto elapsed = std::chrono::steady_clock::now() - start;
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
    EXPECT_TRUE(mutex.TryLock()); // recursive on the owning thread
    bool otherGotIt = true;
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
            if (otherGotIt)
                mutex.Unlock();
        })
        .join();
    EXPECT_TRUE(otherGotIt);

    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 20000; ++i)
                {
                    std::lock_guard<CThreadMutex> lock(mutex);
                    ++counter;
                }
            });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 80000);
}
