#include "threadwatchdog.h"

#include "envvartools.h"
#include "logrouter.h"
#include "platformqueries.h"
#include "systemtime.h"
#include "threadpriority.h"
#include "threadtools.h"
#include "vrassert.h"
#include "vrcrash.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace
{

constexpr double kEvaluationPeriodSeconds = 2.0;
constexpr int kEvaluationThreadPriority = -15;

CThreadWatchdogManager s_ThreadWatchdogManager;

// A child of fork has no evaluation thread and must not wait for the
// parent's. The hooks also keep the manager's locks consistent across fork.
const bool s_bForkHooksInstalled = []
{
    return pthread_atfork([] { s_ThreadWatchdogManager.BeforeFork(); },
                          [] { s_ThreadWatchdogManager.AfterForkInParent(); },
                          [] { s_ThreadWatchdogManager.AfterForkInChild(); }) == 0;
}();

thread_local CThreadWatchdog* tl_pCurrentWatchdog = nullptr;

// The parent's evaluation thread object as inherited by a forked child. That
// thread does not exist in the child, so its object can be neither joined nor
// destroyed; it is kept here, reachable, for the life of the process
// (volatile: a store that is never read must not be optimised away).
std::thread* volatile s_pThreadLostInFork = nullptr;

const char* BehaviorSkippedLine(CThreadWatchdog::EWatchdogTimeoutBehavior behavior)
{
    return behavior == CThreadWatchdog::Assert
               ? "Failed Watchdog timeout in thread %s after %f seconds. Skipping assert because we're in "
                 "the "
                 "debugger.\n"
               : "Failed Watchdog timeout in thread %s after %f seconds. Skipping abort because we're in the "
                 "debugger.\n";
}

} // namespace

// ---------------------------------------------------------------------------
// CThreadWatchdogManager

CThreadWatchdogManager::CThreadWatchdogManager()
    : m_unMaxEvaluationGapTicks(2 * SecondsToSystemTicks(kEvaluationPeriodSeconds)),
      m_pfnIsDebuggerAttached(Plat_IsInDebugSession)
{
}

CThreadWatchdogManager::~CThreadWatchdogManager()
{
    CleanupWatchdogs();
}

void CThreadWatchdogManager::Register(CThreadWatchdog::Status_s* status)
{
    InitWatchdogs();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecWatchdogs.push_back(status);
}

void CThreadWatchdogManager::Unregister(CThreadWatchdog::Status_s* status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find(m_vecWatchdogs.begin(), m_vecWatchdogs.end(), status);
    if (it != m_vecWatchdogs.end())
        m_vecWatchdogs.erase(it);
}

void CThreadWatchdogManager::InitWatchdogs()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pEvaluationThread)
        return;
    if (!GetEnvironmentVariable("DIVIDIV_DISABLE_THREAD_WATCHDOGS").empty())
        return;
    m_bForced.store(!GetEnvironmentVariable("DIVIDIV_ENABLE_THREAD_WATCHDOGS").empty());
    m_unLastEvaluationTicks = GetSystemTimeInTicks();
    m_unMaxEvaluationGapTicks = 2 * SecondsToSystemTicks(kEvaluationPeriodSeconds);

    // Decide about crash reporting now, before any watchdog can fire and
    // while the process is still quiet.
    BIsCrashReportingDisabled();

    m_bStop.store(false);
    // Not waited for. The thread's priority set-up loads the priority
    // service (SDL2 and its dependencies); what it touches there (the SDL
    // binding, the priority mutexes, the log router) exists from program load
    // on, so it outlives the exit hook below that stops and joins the thread.
    // Until the new thread runs our code, it may be inside the C library's or
    // a sanitizer's thread start-up, holding allocator locks: a fork then
    // would hand the child those locks held forever. Forks wait for it.
    m_bSettingUp.store(true);
    m_pEvaluationThread = std::make_unique<std::thread>([this] { EvaluationThreadMain(); });

    // The process's manager stops its thread at exit before the statics the
    // thread uses are destroyed; its own destructor runs too late for that.
    if (this == &s_ThreadWatchdogManager)
    {
        static std::once_flag s_exitHookOnce;
        std::call_once(s_exitHookOnce,
                       [] { std::atexit([] { s_ThreadWatchdogManager.StopEvaluationThread(); }); });
    }
}

void CThreadWatchdogManager::StopEvaluationThread()
{
    {
        // Under the wake-up mutex, so the evaluation thread cannot miss the
        // notification between its check and its wait.
        std::lock_guard<std::mutex> wakeLock(m_wakeMutex);
        m_bStop.store(true);
    }
    m_cvWake.notify_one();

    std::unique_ptr<std::thread> thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        thread = std::move(m_pEvaluationThread);
    }
    if (!thread || !thread->joinable())
        return;
    // Joined outside the lock: the thread takes it for every evaluation.
    if (thread->get_id() == std::this_thread::get_id())
        thread->detach(); // the process is ending from inside an evaluation
    else
        thread->join();
}

void CThreadWatchdogManager::CleanupWatchdogs()
{
    StopEvaluationThread();

    std::lock_guard<std::mutex> lock(m_mutex);
    for (const CThreadWatchdog::Status_s* status : m_vecWatchdogs)
    {
        const char* detail = status->m_pchDetail.load();
        Log("Warning: Watchdog %s not properly cleaned up%s%s\n", status->m_sName.c_str(),
            detail ? ", last executing in " : "", detail ? detail : "");
    }
}

void CThreadWatchdogManager::EvaluationThreadMain()
{
    ThreadSetDebugName("ThreadWatchdog");
    m_bSettingUp.store(false);
    m_bSettingUp.notify_all();
    if (m_bStop.load())
        return;
    const auto period = std::chrono::duration<double>(kEvaluationPeriodSeconds);
    bool bPrioritySet = false;
    for (;;)
    {
        EvaluateWatchdogs();
        {
            std::unique_lock<std::mutex> wakeLock(m_wakeMutex);
            m_cvWake.wait_until(wakeLock,
                                std::chrono::steady_clock::now() +
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(period),
                                [this] { return m_bStop.load(); });
        }
        if (m_bStop.load())
            return;
        if (!bPrioritySet)
        {
            // After the first period rather than at once: loading SDL2 holds
            // the dynamic loader's lock, and every thread the process creates
            // or library it loads during its start-up would wait for it. A
            // process that ends within the period never loads it at all.
            SetOwnPriority();
            bPrioritySet = true;
        }
    }
}

void CThreadWatchdogManager::SetOwnPriority()
{
    {
        // Taken so a fork cannot slip in between its wait and this flag.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bSettingUp.store(true);
    }
    ThreadSetPriority(0, kEvaluationThreadPriority);
    m_bSettingUp.store(false);
    m_bSettingUp.notify_all();
}

void CThreadWatchdogManager::EvaluateWatchdogs()
{
    EvaluateWatchdogsAt(GetSystemTimeInTicks());
}

void CThreadWatchdogManager::EvaluateWatchdogsAt(uint64_t now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t gap = now - m_unLastEvaluationTicks;
    m_unLastEvaluationTicks = now;

    // The evaluation itself was held up (process stopped, machine asleep):
    // the watched threads were too, so start every deadline afresh.
    if (gap > m_unMaxEvaluationGapTicks)
    {
        for (CThreadWatchdog::Status_s* status : m_vecWatchdogs)
            status->m_unLastTick.store(now, std::memory_order_seq_cst);
        return;
    }

    for (CThreadWatchdog::Status_s* status : m_vecWatchdogs)
    {
        uint64_t lastTick = status->m_unLastTick.load(std::memory_order_seq_cst);
        uint64_t timeout = status->m_unTimeoutDuration.load(std::memory_order_relaxed);
        // Written as a difference so a huge timeout cannot wrap around; a
        // tick newer than `now` is no timeout, and reaching the deadline
        // exactly is none either.
        if (now > lastTick && now - lastTick > timeout)
            FireWatchdog(status, now, lastTick);
    }
}

void CThreadWatchdogManager::FireWatchdog(CThreadWatchdog::Status_s* status, uint64_t now, uint64_t lastTick)
{
    auto behavior = static_cast<CThreadWatchdog::EWatchdogTimeoutBehavior>(status->m_eTimeoutBehavior.load());
    if (behavior < CThreadWatchdog::Abort || behavior > CThreadWatchdog::LogOnly)
        return;

    const float elapsed = static_cast<float>(SystemTicksToSeconds(now - lastTick));
    const char* phase = m_pchExecutionPhase.load();
    const char* detail = status->m_pchDetail.load();
    const bool hasPhase = phase && *phase;
    char description[1024];
    snprintf(description, sizeof(description), "%s%s%s%s%s", status->m_sName.c_str(), hasPhase ? " " : "",
             hasPhase ? phase : "", detail ? " in " : "", detail ? detail : "");
    const double elapsedArg = static_cast<double>(elapsed);

    switch (behavior)
    {
    case CThreadWatchdog::Abort:
        if (ShouldWatchdog())
        {
            char comment[1024];
            int length = snprintf(comment, sizeof(comment),
                                  "AbortMessage({ Thread Watchdog Abort - %s /+/ %f second timeout })",
                                  description, elapsedArg);
            if (length >= static_cast<int>(sizeof(comment)))
                Log(ELogLevel::Error, "Minidump comment truncated");
            VRWriteMiniDump(comment, true);
            Log("Failed Watchdog timeout in thread %s after %f seconds. Aborting.\n", description,
                elapsedArg);
            abort();
        }
        Log(BehaviorSkippedLine(behavior), description, elapsedArg);
        break;
    case CThreadWatchdog::Terminate:
        if (ShouldWatchdog())
        {
            Log("Failed Watchdog timeout in thread %s after %f seconds. Terminating.\n", description,
                elapsedArg);
            abort();
        }
        Log(BehaviorSkippedLine(behavior), description, elapsedArg);
        break;
    case CThreadWatchdog::Assert:
        if (ShouldWatchdog())
            VR_ASSERT_FMT(false, "Thread watchdog timed out %s", description);
        else
            Log(BehaviorSkippedLine(behavior), description, elapsedArg);
        break;
    case CThreadWatchdog::LogOnly:
        Log("Failed Watchdog timeout in thread %s after %f seconds\n", description, elapsedArg);
        break;
    default:
        return;
    }
    // Fired once (or skipped under a debugger): quiet until the owner arms it again.
    status->m_eTimeoutBehavior.store(CThreadWatchdog::Disabled);
}

bool CThreadWatchdogManager::ShouldWatchdog() const
{
    return m_bForced.load() || !m_pfnIsDebuggerAttached.load()();
}

void CThreadWatchdogManager::SetDebuggerQuery(bool (*pfnIsDebuggerAttached)())
{
    m_pfnIsDebuggerAttached.store(pfnIsDebuggerAttached ? pfnIsDebuggerAttached : Plat_IsInDebugSession);
}

void CThreadWatchdogManager::BeforeFork()
{
    m_mutex.lock();
    // Under the lock no new evaluation thread can start; the running one's
    // set-up does not take the lock.
    while (m_bSettingUp.load())
        m_bSettingUp.wait(true);
    m_wakeMutex.lock();
}

void CThreadWatchdogManager::AfterForkInParent()
{
    m_wakeMutex.unlock();
    m_mutex.unlock();
}

void CThreadWatchdogManager::AfterForkInChild()
{
    m_wakeMutex.unlock();
    // The evaluation thread does not exist here: forget it without joining
    // and start from a fresh condition variable, whose waiter was that thread.
    if (m_pEvaluationThread)
        s_pThreadLostInFork = m_pEvaluationThread.release();
    new (&m_cvWake) std::condition_variable();
    m_bStop.store(false);
    m_bSettingUp.store(false);
    m_mutex.unlock();
}

// ---------------------------------------------------------------------------
// CThreadWatchdog

CThreadWatchdog::CThreadWatchdog(const std::string& name, float timeout, EWatchdogTimeoutBehavior behavior)
    : m_pStatus(new Status_s)
{
    m_pStatus->m_sName = name;
    m_pStatus->m_hOwningThread = pthread_self();
    m_pStatus->m_eTimeoutBehavior.store(behavior);
    m_pStatus->m_unTimeoutDuration.store(SecondsToSystemTicks(timeout));
    m_pStatus->m_unLastTick.store(GetSystemTimeInTicks());
    VR_ASSERT_FMT(timeout > 0.1f,
                  "Thread watchdog with a small timout %f. Timeouts should usually be multiple seconds.",
                  static_cast<double>(timeout));
    VerifyTidIntegrity();
    s_ThreadWatchdogManager.Register(m_pStatus);
    tl_pCurrentWatchdog = this;
}

CThreadWatchdog::~CThreadWatchdog()
{
    s_ThreadWatchdogManager.Unregister(m_pStatus);
    tl_pCurrentWatchdog = nullptr;
    delete m_pStatus;
}

void CThreadWatchdog::Tick()
{
    m_pStatus->m_unLastTick.store(GetSystemTimeInTicks(), std::memory_order_seq_cst);
}

void CThreadWatchdog::InitWatchdogs()
{
    s_ThreadWatchdogManager.InitWatchdogs();
}

void CThreadWatchdog::CleanupWatchdogs()
{
    s_ThreadWatchdogManager.CleanupWatchdogs();
}

void CThreadWatchdog::TickParent()
{
    if (tl_pCurrentWatchdog)
        tl_pCurrentWatchdog->Tick();
}

void CThreadWatchdog::SetDetailString(const char* detail)
{
    if (tl_pCurrentWatchdog)
        tl_pCurrentWatchdog->m_pStatus->m_pchDetail.store(detail, std::memory_order_relaxed);
}

const char* CThreadWatchdog::GetDetailString()
{
    return tl_pCurrentWatchdog ? tl_pCurrentWatchdog->m_pStatus->m_pchDetail.load(std::memory_order_relaxed)
                               : nullptr;
}

void CThreadWatchdog::SetTimeoutBehavior(EWatchdogTimeoutBehavior behavior)
{
    if (tl_pCurrentWatchdog)
        tl_pCurrentWatchdog->m_pStatus->m_eTimeoutBehavior.store(behavior, std::memory_order_relaxed);
}

CThreadWatchdog::EWatchdogTimeoutBehavior CThreadWatchdog::GetTimeoutBehavior()
{
    if (!tl_pCurrentWatchdog)
        return Disabled;
    return static_cast<EWatchdogTimeoutBehavior>(
        tl_pCurrentWatchdog->m_pStatus->m_eTimeoutBehavior.load(std::memory_order_relaxed));
}

void CThreadWatchdog::SetTimeoutDurationSeconds(float seconds)
{
    SetTimeoutDurationTicks(SecondsToSystemTicks(seconds));
}

void CThreadWatchdog::SetTimeoutDurationTicks(uint64_t ticks)
{
    if (tl_pCurrentWatchdog)
        tl_pCurrentWatchdog->m_pStatus->m_unTimeoutDuration.store(ticks, std::memory_order_relaxed);
}

uint64_t CThreadWatchdog::GetTimeoutDurationInTicks()
{
    return tl_pCurrentWatchdog
               ? tl_pCurrentWatchdog->m_pStatus->m_unTimeoutDuration.load(std::memory_order_relaxed)
               : 0;
}

void CThreadWatchdog::SetExecutionPhaseString(const char* phase)
{
    s_ThreadWatchdogManager.SetExecutionPhaseString(phase);
}

void CThreadWatchdog::SleepWithWatchdogDisabled(uint32_t ms)
{
    const bool hadWatchdog = tl_pCurrentWatchdog != nullptr;
    const EWatchdogTimeoutBehavior saved = GetTimeoutBehavior();
    if (hadWatchdog)
        SetTimeoutBehavior(Disabled);
    ThreadSleep(ms);
    if (hadWatchdog && tl_pCurrentWatchdog)
    {
        TickParent();
        SetTimeoutBehavior(saved);
    }
}

void CThreadWatchdog::SetDebuggerQuery(bool (*pfnIsDebuggerAttached)())
{
    s_ThreadWatchdogManager.SetDebuggerQuery(pfnIsDebuggerAttached);
}
