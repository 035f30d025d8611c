/*
 * Tests thread and process priority by swapping the SDL binding's set-priority and error functions
 * for fakes, so each test can see the SDL level requested and drive the failure paths. SetUp saves
 * the binding's two pointers, installs the fakes and resets the shared fake state; TearDown puts
 * the saved pointers back so later tests see the real binding. Assertions check the returned flag,
 * the exact log lines caught by a recorder, and the policy the kernel reports afterwards. Tests
 * that drop privileges or change nice values run in a forked child and report through its exit
 * status.
 */
#include "threadpriority.h"

#include "logrouter.h"
#include "platformqueries.h"
#include "recorders.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using basistest::CLogRecorder;

// Stands in for SDL's thread-priority call on the process binding.
std::vector<int> s_sdlLevels;
// Result the fake returns; tests set it to -1 to make the SDL call fail.
int s_nSdlResult = 0;
int FakeSetThreadPriority(int level)
{
    // Records every requested level in order, so a test can compare the whole sequence against one
    // expected level.
    s_sdlLevels.push_back(level);
    return s_nSdlResult;
}
const char* FakeGetError()
{
    // Fixed text, so the failure log line can be matched exactly.
    return "fake refusal";
}

class ThreadPriority : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Saved before replacing, so TearDown can restore the real binding even after a failed
        // assertion.
        m_pfnSavedSet = SDLDynamic()->m_pfnSetThreadPriority;
        m_pfnSavedError = SDLDynamic()->m_pfnGetError;
        SDLDynamic()->m_pfnSetThreadPriority = &FakeSetThreadPriority;
        SDLDynamic()->m_pfnGetError = &FakeGetError;
        // The recorded levels and the forced result are globals, so each test must start from an
        // empty list and a succeeding fake.
        s_sdlLevels.clear();
        s_nSdlResult = 0;
    }
    void TearDown() override
    {
        SDLDynamic()->m_pfnSetThreadPriority = m_pfnSavedSet;
        SDLDynamic()->m_pfnGetError = m_pfnSavedError;
    }

    CSDLDynamic::SDL_SetThreadPriorityFn m_pfnSavedSet = nullptr;
    CSDLDynamic::SDL_GetErrorFn m_pfnSavedError = nullptr;
};

int CurrentPolicy(pthread_t thread)
{
    int policy = -1;
    sched_param param = {};
    pthread_getschedparam(thread, &policy, &param);
    // The reset-on-fork flag is or-ed into the reported policy, so it is masked off to compare
    // with plain SCHED_OTHER or SCHED_RR.
    return policy & ~SCHED_RESET_ON_FORK;
}
} // namespace

TEST_F(ThreadPriority, OutOfRangeIsRefusedUntouched)
{
    CLogRecorder log;
    const int policyBefore = sched_getscheduler(0);
    // Values just past ±15 and values far outside it: each must be refused and logged exactly
    // once, with no SDL call and no policy change.
    for (int priority : {16, -16, 1000, -1000})
    {
        EXPECT_FALSE(ThreadSetPriority(0, priority)) << priority;
        EXPECT_EQ(log.Count("priority: invalid priority " + std::to_string(priority) + "\n"), 1u);
    }
    EXPECT_TRUE(s_sdlLevels.empty());
    EXPECT_EQ(sched_getscheduler(0), policyBefore);
}

TEST_F(ThreadPriority, ScaleMapsToSdlLevelsAfterPreparation)
{
    CLogRecorder log;
    struct Case
    {
        int priority;
        int sdlLevel;
    } cases[] = {{15, 2}, {1, 2}, {0, 1}, {-1, 0}, {-15, 0}};
    for (const Case& c : cases)
    {
        // Cleared per case, so each priority must produce exactly one SDL request.
        s_sdlLevels.clear();
        EXPECT_TRUE(ThreadSetPriority(0, c.priority));
        EXPECT_EQ(s_sdlLevels, std::vector<int>{c.sdlLevel}) << c.priority;
        EXPECT_EQ(log.Count("priority to: " + std::to_string(c.priority) + "\n"), 1u) << c.priority;
    }
    // The calling thread was prepared for real-time requests.
    EXPECT_NE(sched_getscheduler(0) & SCHED_RESET_ON_FORK, 0);
    // Preparation also raises the soft real-time CPU limit to the hard limit, which the equality
    // checks.
    rlimit limits = {};
    ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &limits), 0);
    EXPECT_EQ(limits.rlim_cur, limits.rlim_max);
    EXPECT_EQ(log.Count("Failed"), 0u);
}

TEST_F(ThreadPriority, SdlFailureOrAbsenceFallsBackToPosix)
{
    CLogRecorder log;
    // A failing fake makes the call log the SDL error text and still succeed by another route.
    s_nSdlResult = -1;
    EXPECT_TRUE(ThreadSetPriority(0, -3)); // SCHED_OTHER is always allowed
    EXPECT_EQ(log.Count("priority: set failed for -3: -1: fake refusal\n"), 1u);
    EXPECT_EQ(log.Count("priority to: -3\n"), 1u);
    EXPECT_EQ(CurrentPolicy(pthread_self()), SCHED_OTHER);

    // With no binding at all, the failure is logged as -1 with "Unknown error" before the fallback
    // succeeds.
    SDLDynamic()->m_pfnSetThreadPriority = nullptr;
    SDLDynamic()->m_pfnGetError = nullptr;
    EXPECT_TRUE(ThreadSetPriority(0, 0));
    EXPECT_EQ(log.Count("priority: set failed for 0: -1: Unknown error\n"), 1u);
    EXPECT_EQ(ThreadGetPriority(0), 0);

    // High priority falls back to SCHED_RR, which may need privileges: the
    // result and the log agree either way.
    std::thread(
        [&]
        {
            // Run on a throwaway thread, so a switch to SCHED_RR never stays on the test's own
            // thread.
            const bool ok = ThreadSetPriority(0, 5);
            if (ok)
            {
                EXPECT_EQ(CurrentPolicy(pthread_self()), SCHED_RR);
                EXPECT_EQ(ThreadGetPriority(0), sched_get_priority_max(SCHED_RR));
            }
            else
            {
                // When refused, the log shows the POSIX failure followed by the invalid-priority
                // line, and the thread keeps SCHED_OTHER.
                EXPECT_EQ(log.Count("Failed to set thread priority: setschedparam failed 5: "), 1u);
                EXPECT_EQ(log.Count("priority: invalid priority 5\n"), 1u);
                EXPECT_EQ(CurrentPolicy(pthread_self()), SCHED_OTHER);
            }
        })
        .join();
}

// Without privileges a prepared thread (reset-on-fork) may still be set back
// to normal scheduling; clearing the flag is what would be refused.
TEST_F(ThreadPriority, UnprivilegedFallbackAfterPreparation)
{
    s_nSdlResult = -1;
    // Forked so that the privilege drop stays out of the test process.
    const pid_t child = fork();
    if (child == 0)
    {
        // As root, switch to an unprivileged user; exit code 77 tells the parent that the drop
        // failed, so the test is skipped.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(77);
        const bool low = ThreadSetPriority(0, -3);
        const bool normal = ThreadSetPriority(0, 0);
        _exit(low && normal ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ThreadPriority, ForeignThreadGoesStraightToPosix)
{
    CLogRecorder log;
    std::mutex gate;
    // Held so the other thread blocks on it and stays alive while its priority is changed.
    gate.lock();
    std::thread other([&] { std::lock_guard<std::mutex> wait(gate); });
    // A handle other than the caller's skips SDL, as the empty level list shows, and is changed
    // directly.
    EXPECT_TRUE(ThreadSetPriority(other.native_handle(), -4));
    EXPECT_EQ(log.Count("Failed to set thread priority: foreign thread unsupported\n"), 1u);
    EXPECT_TRUE(s_sdlLevels.empty());
    EXPECT_EQ(CurrentPolicy(other.native_handle()), SCHED_OTHER);
    gate.unlock();
    other.join();
}

// The installed SDL2 lowering the calling thread.
TEST(ThreadPriorityWithSdl, LowestPriorityThroughSdl)
{
    // Not part of the fixture, so the real binding is used and the test runs only when it is
    // loaded.
    if (SDLDynamic()->m_pfnSetThreadPriority == nullptr)
        GTEST_SKIP() << "SDL2 is not installed";
    CLogRecorder log;
    bool ok = false;
    std::thread([&] { ok = ThreadSetPriority(0, -15); }).join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(log.Count("priority to: -15\n"), 1u);
    EXPECT_EQ(log.Count("set failed"), 0u);
}

TEST(ProcessPriority, ClassesMapToNiceValues)
{
    // The process reports itself as realtime, yet a request for the realtime class is refused.
    EXPECT_TRUE(BRealtimeProcess());
    EXPECT_FALSE(SetProcessSchedulingPriorityClassRealtime(getpid()));
    // In a child: nice values only go down for the privileged.
    const pid_t child = fork();
    if (child == 0)
    {
        CLogRecorder log;
        // Classes outside 0 to 4 fail, and each logs one unknown-class line.
        if (ThreadSetProcessPriority(0, 5) || ThreadSetProcessPriority(0, -1))
            _exit(1);
        if (log.Count("Unknown priority class!") != 2)
            _exit(2);
        // Highest first, so an unprivileged process still gets the lower ones.
        const int niceOf[] = {15, 8, 0, -10, -20};
        for (int priorityClass = 4; priorityClass >= 0; --priorityClass)
        {
            if (!ThreadSetProcessPriority(0, priorityClass))
                continue; // not permitted to raise
            if (getpriority(PRIO_PROCESS, 0) != niceOf[priorityClass])
                _exit(10 + priorityClass);
            if (ThreadGetProcessPriority(0) != priorityClass)
                _exit(20 + priorityClass);
        }
        if (getpriority(PRIO_PROCESS, 0) != 15)
            _exit(3); // class 0 is always allowed
        // Nice values between the table's entries.
        const struct
        {
            int nice;
            int priorityClass;
        } between[] = {{19, 0}, {14, 1}, {7, 2}};
        for (const auto& b : between)
        {
            // Starting from 15, only 19 can be set without privilege; the lower values are skipped
            // when setpriority fails.
            if (setpriority(PRIO_PROCESS, 0, b.nice) == 0 && ThreadGetProcessPriority(0) != b.priorityClass)
                _exit(30 + b.priorityClass);
        }
        // For a pid that does not exist, the lookup answers class 2.
        _exit(ThreadGetProcessPriority(999999999) == 2 ? 0 : 4); // no such process
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
