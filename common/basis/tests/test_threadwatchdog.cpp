// Watchdog records and their per-thread accessors, the evaluation rules, the
// evaluation thread, and timeouts that end the process.
#include "threadwatchdog.h"

#include "logbuffer.h"
#include "logrouter.h"
#include "systemtime.h"
#include "vrassert.h"
#include "vrcrash.h"

#include "recorders.h"
#include "tempfiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using EBehavior = CThreadWatchdog::EWatchdogTimeoutBehavior;
using basistest::CAssertCounter;
using basistest::CLogRecorder;

// With no CThreadWatchdog alive on the calling thread, the static setters are expected to change
// nothing, so the getters report no detail, the Disabled behaviour and a zero duration.
TEST(ThreadWatchdogAccessors, WithoutAWatchdogSettersDoNothingAndGettersGiveDefaults)
{
    CThreadWatchdog::SetDetailString("ignored");
    CThreadWatchdog::SetTimeoutBehavior(CThreadWatchdog::Abort);
    CThreadWatchdog::SetTimeoutDurationSeconds(5.0f);
    CThreadWatchdog::TickParent();
    EXPECT_EQ(CThreadWatchdog::GetDetailString(), nullptr);
    EXPECT_EQ(CThreadWatchdog::GetTimeoutBehavior(), CThreadWatchdog::Disabled);
    EXPECT_EQ(CThreadWatchdog::GetTimeoutDurationInTicks(), 0u);
}

TEST(ThreadWatchdogAccessors, ActOnTheCallingThreadsWatchdogOnly)
{
    // Constructing a watchdog binds it to this thread. 2.0 seconds reads back as 2000000000 ticks,
    // so one second is 1000000000 ticks here, and the detail string starts out null.
    CThreadWatchdog watchdog("accessors", 2.0f, CThreadWatchdog::LogOnly);
    EXPECT_EQ(CThreadWatchdog::GetTimeoutBehavior(), CThreadWatchdog::LogOnly);
    EXPECT_EQ(CThreadWatchdog::GetTimeoutDurationInTicks(), 2000000000u);
    EXPECT_EQ(CThreadWatchdog::GetDetailString(), nullptr);

    // The save/set/restore idiom of long operations.
    const char* saved = CThreadWatchdog::GetDetailString();
    CThreadWatchdog::SetDetailString("LongOperation");
    EXPECT_STREQ(CThreadWatchdog::GetDetailString(), "LongOperation");

    // A second thread has no watchdog of its own, so it sees the defaults. Its SetDetailString
    // call must not reach this thread's record, which the check after the join confirms.
    std::thread other(
        []
        {
            EXPECT_EQ(CThreadWatchdog::GetDetailString(), nullptr);
            EXPECT_EQ(CThreadWatchdog::GetTimeoutBehavior(), CThreadWatchdog::Disabled);
            CThreadWatchdog::SetDetailString("from another thread");
        });
    other.join();
    EXPECT_STREQ(CThreadWatchdog::GetDetailString(), "LongOperation");
    CThreadWatchdog::SetDetailString(saved);
    EXPECT_EQ(CThreadWatchdog::GetDetailString(), nullptr);

    // Start-up raises the timeout and restores the saved ticks afterwards.
    uint64_t savedTicks = CThreadWatchdog::GetTimeoutDurationInTicks();
    // 10.0 seconds becomes 10000000000 ticks. Setting the saved tick count back restores the
    // 2-second timeout exactly, with no round trip through seconds.
    CThreadWatchdog::SetTimeoutDurationSeconds(10.0f);
    EXPECT_EQ(CThreadWatchdog::GetTimeoutDurationInTicks(), 10000000000u);
    CThreadWatchdog::SetTimeoutDurationTicks(savedTicks);
    EXPECT_EQ(CThreadWatchdog::GetTimeoutDurationInTicks(), 2000000000u);

    // The behaviour can also be changed after construction. Here Assert is simply left in place
    // until the watchdog is destroyed at scope end.
    CThreadWatchdog::SetTimeoutBehavior(CThreadWatchdog::Assert);
    EXPECT_EQ(CThreadWatchdog::GetTimeoutBehavior(), CThreadWatchdog::Assert);
}

TEST(ThreadWatchdogAccessors, DestroyingTheWatchdogLeavesTheThreadWithout)
{
    {
        // The watchdog is destroyed long before its 2-second timeout could pass. Afterwards the
        // thread reports the defaults again, so the detail set inside the scope does not outlive
        // it.
        CThreadWatchdog watchdog("short-lived", 2.0f, CThreadWatchdog::Terminate);
        CThreadWatchdog::SetDetailString("busy");
    }
    EXPECT_EQ(CThreadWatchdog::GetDetailString(), nullptr);
    EXPECT_EQ(CThreadWatchdog::GetTimeoutBehavior(), CThreadWatchdog::Disabled);
}

TEST(ThreadWatchdogConstruction, SmallTimeoutAssertsButStillMakesAWatchdog)
{
    struct Case
    {
        float timeout;
        bool asserts;
    };
    // Timeouts of 0.1 s and below raise one assert and 0.2 s raises none. Either way the watchdog
    // is built with the requested behaviour and a duration of exactly SecondsToSystemTicks of the
    // timeout, zero included.
    for (const Case& c : {Case{0.05f, true}, Case{0.1f, true}, Case{0.0f, true}, Case{0.2f, false}})
    {
        // The counter lives for one case only, so each iteration counts just its own constructor's
        // asserts.
        CAssertCounter asserts;
        CThreadWatchdog watchdog("small", c.timeout, CThreadWatchdog::LogOnly);
        ASSERT_EQ(asserts.Count(), c.asserts ? 1u : 0u) << c.timeout;
        if (c.asserts)
        {
            EXPECT_NE(asserts.Messages()[0].find("Thread watchdog with a small timout"), std::string::npos);
            EXPECT_NE(asserts.Messages()[0].find("Timeouts should usually be multiple seconds."),
                      std::string::npos);
        }
        EXPECT_EQ(CThreadWatchdog::GetTimeoutBehavior(), CThreadWatchdog::LogOnly);
        EXPECT_EQ(CThreadWatchdog::GetTimeoutDurationInTicks(), SecondsToSystemTicks(c.timeout));
    }
}

// ---------------------------------------------------------------------------
// Evaluation, driven with chosen clock readings on a manager of the test's
// own. The environment keeps that manager from starting an evaluation thread.

constexpr uint64_t kSecond = 1000000000ull;
// 1000 seconds into the clock, so records placed 100 seconds before an evaluation time still have
// a last tick above zero.
constexpr uint64_t kStart = 1000 * kSecond;

// Debugger queries handed to the manager, so each test chooses whether a debugger is reported
// instead of asking about the real process.
bool NoDebugger()
{
    return false;
}
bool Debugger()
{
    return true;
}

class WatchdogEvaluation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv("DIVIDIV_DISABLE_THREAD_WATCHDOGS", "1", 1);
        // No debugger by default, so ending and asserting behaviours are not turned into skip
        // lines unless a test asks for that.
        m_manager.SetDebuggerQuery(NoDebugger);
        m_manager.EvaluateWatchdogsAt(kStart); // the first pass only arms
    }
    void TearDown() override
    {
        // Unregisters every record made through AddRecord before the records and the manager are
        // destroyed.
        for (auto& record : m_records)
            m_manager.Unregister(record.get());
    }

    // Builds a watchdog record by hand and registers it, so tests set its last tick and timeout
    // directly, with no watchdog object or thread. Records are held through unique_ptr so the
    // registered addresses stay valid while the vector grows.
    CThreadWatchdog::Status_s* AddRecord(const char* name, uint64_t timeout, EBehavior behavior,
                                         uint64_t lastTick = kStart, const char* detail = nullptr)
    {
        auto record = std::make_unique<CThreadWatchdog::Status_s>();
        record->m_sName = name;
        record->m_unTimeoutDuration = timeout;
        record->m_eTimeoutBehavior = behavior;
        record->m_unLastTick = lastTick;
        record->m_pchDetail = detail;
        m_manager.Register(record.get());
        m_records.push_back(std::move(record));
        return m_records.back().get();
    }

    CThreadWatchdogManager m_manager;
    std::vector<std::unique_ptr<CThreadWatchdog::Status_s>> m_records;
    CLogRecorder m_log;
};

TEST_F(WatchdogEvaluation, FiresOnlyPastTheDeadline)
{
    // The deadline is last tick plus timeout. At kStart + 2 s the elapsed time equals the 2 s
    // timeout and nothing fires; one tick later it fires.
    CThreadWatchdog::Status_s* exact = AddRecord("exact", 2 * kSecond, CThreadWatchdog::LogOnly);
    // A UINT64_MAX timeout never comes due. A last tick 10 s ahead of the evaluation time does not
    // fire, even with a 1-tick timeout.
    AddRecord("endless", UINT64_MAX, CThreadWatchdog::LogOnly);
    AddRecord("future", 1, CThreadWatchdog::LogOnly, kStart + 10 * kSecond);

    m_manager.EvaluateWatchdogsAt(kStart + 2 * kSecond);
    EXPECT_TRUE(m_log.Containing("Failed Watchdog").empty());

    m_manager.EvaluateWatchdogsAt(kStart + 2 * kSecond + 1);
    EXPECT_EQ(
        m_log.Containing("Failed Watchdog"),
        std::vector<std::string>{"Failed Watchdog timeout in thread exact startup after 2.000000 seconds\n"});
    // Firing a LogOnly record logs one line and sets its behaviour to Disabled.
    EXPECT_EQ(exact->m_eTimeoutBehavior.load(), CThreadWatchdog::Disabled);

    // Fired once; ticking alone does not arm it again.
    exact->m_unLastTick = kStart;
    // The record is 3 s overdue here, yet the count stays at one.
    m_manager.EvaluateWatchdogsAt(kStart + 3 * kSecond);
    EXPECT_EQ(m_log.Containing("Failed Watchdog").size(), 1u);
}

TEST_F(WatchdogEvaluation, AHeldUpEvaluationRearmsInsteadOfFiring)
{
    struct Case
    {
        uint64_t gap;
        bool fires;
    };
    uint64_t now = kStart;
    // Each case evaluates once at now, registers a record already 100 s overdue, and evaluates
    // again after the gap. A gap of 4 s plus one tick makes the manager rearm the record by moving
    // its last tick to the evaluation time. A gap of exactly 4 s is treated as ordinary, and the
    // record fires.
    for (const Case& c : {Case{4 * kSecond + 1, false}, Case{4 * kSecond, true}})
    {
        SCOPED_TRACE(c.gap);
        // Evaluating here first marks the start of the gap, since the previous evaluation time
        // differs between cases.
        m_manager.EvaluateWatchdogsAt(now);
        CThreadWatchdog::Status_s* stale =
            AddRecord("stale", 2 * kSecond, CThreadWatchdog::LogOnly, now - 100 * kSecond);
        now += c.gap;
        m_manager.EvaluateWatchdogsAt(now);
        EXPECT_EQ(m_log.Containing("thread stale").size(), c.fires ? 1u : 0u);
        if (!c.fires)
        {
            // After rearming, the last tick equals the evaluation time, so one second later the
            // record is still inside its 2-second timeout.
            EXPECT_EQ(stale->m_unLastTick.load(), now);
            m_manager.EvaluateWatchdogsAt(now + kSecond);
            EXPECT_TRUE(m_log.Containing("thread stale").empty());
        }
        // Unregistered so that the second case's record of the same name is the only one counted.
        m_manager.Unregister(stale);
    }
}

TEST_F(WatchdogEvaluation, DescriptionJoinsNamePhaseAndDetail)
{
    struct Case
    {
        const char* phase;
        const char* detail;
        const char* description;
    };
    // A null or empty phase is left out of the description. A null detail adds nothing, while a
    // set one adds " in " and the detail: phase startup with detail LogDirect gives main startup
    // in LogDirect.
    const Case cases[] = {{nullptr, nullptr, "main"},
                          {"", nullptr, "main"},
                          {"", "MailboxProcessing", "main in MailboxProcessing"},
                          {"running", nullptr, "main running"},
                          {"startup", "LogDirect", "main startup in LogDirect"}};
    uint64_t now = kStart;
    for (const Case& c : cases)
    {
        // The phase is set on the manager rather than on the record. The other tests' lines show
        // startup when the test sets no phase.
        m_manager.SetExecutionPhaseString(c.phase);
        CThreadWatchdog::Status_s* record =
            AddRecord("main", 3 * kSecond, CThreadWatchdog::LogOnly, now, c.detail);
        // Each record ticks at now and is evaluated 3 s plus one tick later. That one-tick excess
        // does not show in the six-decimal seconds of the line.
        now += 3 * kSecond + 1;
        m_manager.EvaluateWatchdogsAt(now);
        EXPECT_EQ(m_log.Containing("Failed Watchdog").back(),
                  std::string("Failed Watchdog timeout in thread ") + c.description +
                      " after 3.000000 seconds\n");
        m_manager.Unregister(record);
    }
    // One line per case means no record fired twice.
    EXPECT_EQ(m_log.Containing("Failed Watchdog").size(), std::size(cases));
}

TEST_F(WatchdogEvaluation, BehavioursUnderADebuggerAndAsserts)
{
    const std::string skipAbort =
        "Failed Watchdog timeout in thread w startup after 3.000000 seconds. Skipping "
        "abort because we're in the debugger.\n";
    const std::string skipAssert =
        "Failed Watchdog timeout in thread w startup after 3.000000 seconds. Skipping "
        "assert because we're in the debugger.\n";
    struct Case
    {
        EBehavior behavior;
        bool debugger;
        std::string line; // the one line logged, or empty
        bool asserts;
    };
    // Abort and Terminate under a debugger log the skip-abort line instead of ending the process.
    // Assert under a debugger logs the skip-assert line, and without one it raises an assert and
    // logs no Failed Watchdog line. LogOnly logs the plain line even under a debugger. Disabled
    // and the out-of-range value 17 do nothing.
    const Case cases[] = {
        {CThreadWatchdog::Abort, true, skipAbort, false},
        {CThreadWatchdog::Terminate, true, skipAbort, false},
        {CThreadWatchdog::Assert, true, skipAssert, false},
        {CThreadWatchdog::Assert, false, "", true},
        {CThreadWatchdog::LogOnly, true,
         "Failed Watchdog timeout in thread w startup after 3.000000 seconds\n", false},
        {CThreadWatchdog::Disabled, false, "", false},
        {static_cast<EBehavior>(17), false, "", false},
    };
    uint64_t now = kStart;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.behavior));
        CLogRecorder log;
        CAssertCounter asserts;
        m_manager.SetDebuggerQuery(c.debugger ? Debugger : NoDebugger);
        CThreadWatchdog::Status_s* record = AddRecord("w", 3 * kSecond, c.behavior, now);
        now += 3 * kSecond + 1;
        m_manager.EvaluateWatchdogsAt(now);
        m_manager.EvaluateWatchdogsAt(now + 1); // still overdue: stays quiet
        now += 1;

        std::vector<std::string> failed = log.Containing("Failed Watchdog");
        EXPECT_EQ(failed, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        ASSERT_EQ(asserts.Count(), c.asserts ? 1u : 0u);
        if (c.asserts)
        {
            EXPECT_EQ(asserts.Messages()[0], "Thread watchdog timed out w startup");
        }
        // Every handled behaviour is set to Disabled once it fires. The unknown value 17 is left
        // as it was.
        EXPECT_EQ(record->m_eTimeoutBehavior.load(),
                  c.behavior == static_cast<EBehavior>(17) ? 17 : CThreadWatchdog::Disabled);
        m_manager.Unregister(record);
    }
}

// ---------------------------------------------------------------------------
// The process's evaluation thread, with real clocks. Lower bounds follow from
// the rules; upper bounds are generous.

TEST(WatchdogThread, TickingThreadNeverFiresAndAStalledOneFiresAfterItsTimeout)
{
    // Clearing the variable lets the process-wide manager run its real evaluation thread, unlike
    // in the evaluation fixture.
    unsetenv("DIVIDIV_DISABLE_THREAD_WATCHDOGS");
    CThreadWatchdog::SetDebuggerQuery(NoDebugger);
    CLogRecorder log;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> stalledSince{0};

    std::thread ticker(
        [&]
        {
            // Ticking every 100 ms keeps this watchdog far inside its 2-second timeout, so it must
            // never fire.
            CThreadWatchdog watchdog("ticker", 2.0f, CThreadWatchdog::LogOnly);
            while (!done)
            {
                watchdog.Tick();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    std::thread stalled(
        [&]
        {
            // This watchdog ticks once and then stops. With a 1-second timeout it fires about a
            // second after stalledSince, once the evaluation thread next looks.
            CThreadWatchdog watchdog("stalled", 1.0f, CThreadWatchdog::LogOnly);
            stalledSince = GetSystemTimeInTicks();
            watchdog.Tick();
            while (!done)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });

    const uint64_t start = GetSystemTimeInTicks();
    uint64_t firedAt = 0;
    // Polls for up to 15 s. After the stalled record fires, the loop keeps going until at least 5
    // s have passed, giving the ticker time to fire if it were going to.
    while (GetSystemTimeInTicks() - start < 15 * kSecond)
    {
        if (!firedAt && !log.Containing("thread stalled").empty())
            firedAt = GetSystemTimeInTicks();
        if (firedAt && GetSystemTimeInTicks() - start > 5 * kSecond)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done = true;
    ticker.join();
    stalled.join();

    ASSERT_NE(firedAt, 0u) << "the stalled watchdog never fired";
    // The watchdog cannot fire before its timeout has passed since its only tick. The 10 s upper
    // bound leaves room for a slow evaluation thread.
    EXPECT_GE(firedAt - stalledSince.load(), kSecond);
    EXPECT_LT(firedAt - stalledSince.load(), 10 * kSecond);
    std::vector<std::string> lines = log.Containing("thread stalled");
    ASSERT_EQ(lines.size(), 1u);
    float elapsed = 0;
    // The line reports the measured stall, which must exceed the 1-second timeout.
    ASSERT_EQ(sscanf(lines[0].c_str(), "Failed Watchdog timeout in thread stalled startup after %f seconds",
                     &elapsed),
              1)
        << lines[0];
    EXPECT_GT(elapsed, 1.0f);
    EXPECT_TRUE(log.Containing("thread ticker").empty());
    // Stops the process-wide watchdog handling once both watchdogs are gone.
    CThreadWatchdog::CleanupWatchdogs();
}

TEST(WatchdogThread, SleepWithWatchdogDisabledKeepsItQuietAndRestoresIt)
{
    unsetenv("DIVIDIV_DISABLE_THREAD_WATCHDOGS");
    CThreadWatchdog::SetDebuggerQuery(NoDebugger);
    CLogRecorder log;
    CThreadWatchdog watchdog("sleeper", 1.0f, CThreadWatchdog::LogOnly);
    CThreadWatchdog::SleepWithWatchdogDisabled(3500);
    // After the sleep the behaviour reads LogOnly again, and no failure line was logged for the
    // 1-second watchdog.
    EXPECT_EQ(CThreadWatchdog::GetTimeoutBehavior(), CThreadWatchdog::LogOnly);
    EXPECT_TRUE(log.Containing("Failed Watchdog").empty());
}

TEST(WatchdogThread, CleanupReportsWatchdogsStillRegistered)
{
    unsetenv("DIVIDIV_DISABLE_THREAD_WATCHDOGS");
    CLogRecorder log;
    {
        CThreadWatchdog watchdog("leftover", 5.0f, CThreadWatchdog::LogOnly);
        CThreadWatchdog::SetDetailString("Busy");
        // Cleaning up while leftover is still registered logs a warning that names the detail
        // Busy.
        CThreadWatchdog::CleanupWatchdogs();
        CThreadWatchdog::SetDetailString(nullptr);
        // Stopped managers start again on demand.
        CThreadWatchdog::InitWatchdogs();
        // The record is still registered after the restart, so this cleanup warns again. This time
        // the warning has no detail, since the detail was cleared.
        CThreadWatchdog::CleanupWatchdogs();
    }
    // With the watchdog destroyed, this start and stop must add no third warning.
    CThreadWatchdog::InitWatchdogs();
    CThreadWatchdog::CleanupWatchdogs();
    EXPECT_EQ(log.Containing("Warning: Watchdog"),
              (std::vector<std::string>{
                  "Warning: Watchdog leftover not properly cleaned up, last executing in Busy\n",
                  "Warning: Watchdog leftover not properly cleaned up\n"}));
}

// ---------------------------------------------------------------------------
// Timeouts that end the process, each in a child of its own (run side by side).

std::string ReadAllDumps(const std::string& dir, int* count)
{
    // Concatenates every file in dir whose name begins with dump_ and counts them. A directory
    // that cannot be opened gives an empty string and a count of zero.
    std::string all;
    *count = 0;
    if (DIR* d = opendir(dir.c_str()))
    {
        while (dirent* entry = readdir(d))
        {
            // rfind from position 0 can match only at the start, so this is a prefix test.
            if (std::string(entry->d_name).rfind("dump_", 0) != 0)
                continue;
            all += testsupport::ReadFile(dir + "/" + entry->d_name);
            ++*count;
        }
        closedir(d);
    }
    return all;
}

// A child forked while the parent's evaluation thread runs has no such
// thread: it must neither wait for it at exit nor be left without watching.
TEST(WatchdogAcrossFork, ChildStartsItsOwnEvaluationAndExitsPromptly)
{
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer refuses to start threads in a child forked from a
    // process with threads, which is what this test is about.
    GTEST_SKIP() << "threads in a forked child are not supported under the thread sanitizer";
#endif
    unsetenv("DIVIDIV_DISABLE_THREAD_WATCHDOGS");
    CThreadWatchdog::SetDebuggerQuery(NoDebugger);
    // Keeps a watchdog registered in the parent while fork happens. Its 30 s timeout cannot pass
    // during the test.
    CThreadWatchdog parentWatchdog("parent", 30.0f, CThreadWatchdog::LogOnly);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        CLogRecorder log;
        // A thread in the child registers a watchdog and drops it, so registration from a second
        // thread is exercised in the child too.
        std::thread stalled(
            []
            {
                CThreadWatchdog watchdog("child", 1.0f, CThreadWatchdog::LogOnly);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // Gone before the manager reports leftovers at exit.
            });
        const uint64_t start = GetSystemTimeInTicks();
        bool fired = false;
        {
            // Never ticked, so the child's own evaluation must fire it after about 1 s. Exit
            // status 0 means it fired; 7 means 15 s passed without it.
            CThreadWatchdog watchdog("child-main", 1.0f, CThreadWatchdog::LogOnly);
            while (!fired && GetSystemTimeInTicks() - start < 15 * kSecond)
            {
                fired = !log.Containing("thread child-main").empty();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        exit(fired ? 0 : 7); // static destructors and exit hooks run
    }

    // Poll so a hang fails the test instead of blocking it.
    int status = 0;
    pid_t done = 0;
    // 1500 polls of 20 ms give the child about 30 s before it is killed.
    for (int i = 0; i < 1500 && done == 0; ++i)
    {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0)
    {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child hung";
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's watchdog never fired";
}

TEST(WatchdogTimeoutInChild, AbortTerminateAndTheSwitches)
{
    enum EChildResult
    {
        kQuiet = 0,       // no timeout line at all within the wait
        kSkipped = 10,    // logged the debugger's skip line
        kNeverFired = 30, // an ending behaviour did not end the process
    };
    struct Case
    {
        const char* name;
        EBehavior behavior;
        bool debugger;
        std::vector<std::pair<const char*, const char*>> env;
        int expectSignal; // 0: expect an exit with expectExit
        int expectExit;
        bool expectAbortDump; // a dump holding the watchdog's abort comment
    };
    // Each case names the reaction expected from a 1-second watchdog that is never ticked. SIGABRT
    // is expected for Abort, for Abort with crash reporting off, and for Terminate under a
    // reported debugger with the enable variable set to 0. The skip exit code is expected for
    // Abort under a debugger, and silence when the disable variable is set, even alongside the
    // enable variable.
    const Case cases[] = {
        {"abort", CThreadWatchdog::Abort, false, {}, SIGABRT, 0, true},
        {"abort-no-reporting",
         CThreadWatchdog::Abort,
         false,
         {{"DIVIDIV_DISABLE_CRASH_REPORTING", "1"}},
         SIGABRT,
         0,
         false},
        {"forced-under-debugger",
         CThreadWatchdog::Terminate,
         true,
         {{"DIVIDIV_ENABLE_THREAD_WATCHDOGS", "0"}},
         SIGABRT,
         0,
         false},
        {"debugger", CThreadWatchdog::Abort, true, {}, 0, kSkipped, false},
        {"disabled-wins",
         CThreadWatchdog::Terminate,
         false,
         {{"DIVIDIV_DISABLE_THREAD_WATCHDOGS", "yes"}, {"DIVIDIV_ENABLE_THREAD_WATCHDOGS", "1"}},
         0,
         kQuiet,
         false},
    };

    std::vector<std::unique_ptr<testsupport::CTempDir>> dirs;
    std::vector<pid_t> children;
    for (const Case& c : cases)
    {
        // Each child writes dumps into its own temporary directory, so one case's dump checks
        // never see another case's files. All children run at once and are reaped afterwards.
        dirs.push_back(std::make_unique<testsupport::CTempDir>("watchdog_test"));
        ASSERT_FALSE(dirs.back()->Path().empty());
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            setenv("QUARN_DUMP_DIR", dirs.back()->Path().c_str(), 1);
            // The inherited switches are cleared so that only the case's own env entries apply.
            unsetenv("DIVIDIV_DISABLE_THREAD_WATCHDOGS");
            unsetenv("DIVIDIV_ENABLE_THREAD_WATCHDOGS");
            unsetenv("DIVIDIV_DISABLE_CRASH_REPORTING");
            for (const auto& [name, value] : c.env)
                setenv(name, value, 1);
            VRCrashSetDebuggerQuery(c.debugger ? Debugger : NoDebugger);
            CThreadWatchdog::SetDebuggerQuery(c.debugger ? Debugger : NoDebugger);
            // Crash handling and the log buffer are set up in the child itself before the watchdog
            // is made.
            VRCrashHandlingInit({});
            CLogBuffer::GetInstance();
            CLogRecorder log;
            CThreadWatchdog watchdog("stuck", 1.0f, c.behavior);
            // Wait for the reaction, or long enough to know there is none.
            const bool expectQuiet = c.expectSignal == 0 && c.expectExit == kQuiet;
            const uint64_t start = GetSystemTimeInTicks();
            // (3500 or 15000) × 1000000 ticks is 3.5 s for a quiet case and 15 s otherwise.
            while (GetSystemTimeInTicks() - start < (expectQuiet ? 3500 : 15000) * 1000000ull)
            {
                if (!log.Containing("Skipping abort because we're in the debugger.").empty())
                    _exit(kSkipped);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // Reaching here means no signal ended the process. A quiet case with no failure line
            // exits kQuiet; any other outcome exits kNeverFired.
            _exit(log.Containing("Failed Watchdog").empty() && expectQuiet ? kQuiet : kNeverFired);
        }
        children.push_back(child);
    }

    for (size_t i = 0; i < std::size(cases); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        int status = 0;
        ASSERT_EQ(waitpid(children[i], &status, 0), children[i]);
        if (c.expectSignal)
        {
            ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
            EXPECT_EQ(WTERMSIG(status), c.expectSignal);
        }
        else
        {
            ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
            EXPECT_EQ(WEXITSTATUS(status), c.expectExit);
        }
        int dumpCount = 0;
        std::string dumps = ReadAllDumps(dirs[i]->Path(), &dumpCount);
        // Both halves of the abort comment must appear in the dumps, and only the plain abort case
        // expects them. With crash reporting disabled, no dump file may exist at all.
        const bool hasAbortComment =
            dumps.find("AbortMessage({ Thread Watchdog Abort - stuck startup /+/ ") != std::string::npos &&
            dumps.find(" second timeout })") != std::string::npos;
        EXPECT_EQ(hasAbortComment, c.expectAbortDump) << dumps;
        if (std::string(c.name) == "abort-no-reporting")
        {
            EXPECT_EQ(dumpCount, 0);
        }
    }
}

} // namespace
