// Stall detection for threads that must keep moving (the host's main loop,
// service threads). A thread owns a CThreadWatchdog and ticks it; one
// process-wide evaluation thread checks every registered watchdog and reacts
// to a missed deadline as the watchdog asks: dump and abort, abort, assert or
// log. A per-thread detail string and a process-wide execution phase say what
// the thread was doing when it stalled.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

class CThreadWatchdog
{
public:
    enum EWatchdogTimeoutBehavior : int32_t
    {
        Abort = 0,     // write a minidump, then abort the process
        Terminate = 1, // abort the process without a minidump
        Assert = 2,    // raise a non-fatal assertion once
        LogOnly = 3,   // log the timeout once
        Disabled = 4,  // nothing; also the state after firing once with Assert or LogOnly
    };

    // One watchdog's shared record. The owning thread writes it without the
    // manager's lock while the evaluation thread reads it, so every field
    // that changes after registration is atomic.
    struct Status_s
    {
        std::string m_sName;
        pthread_t m_hOwningThread = 0;
        std::atomic<uint64_t> m_unLastTick{0};
        std::atomic<int32_t> m_eTimeoutBehavior{Disabled};
        std::atomic<uint64_t> m_unTimeoutDuration{0};
        std::atomic<const char*> m_pchDetail{nullptr}; // not owned; literals
    };

    // `timeout` in seconds. The watchdog registers itself and becomes the
    // calling thread's current watchdog (one per thread; no nesting).
    CThreadWatchdog(const std::string& name, float timeout, EWatchdogTimeoutBehavior behavior);
    ~CThreadWatchdog();
    CThreadWatchdog(const CThreadWatchdog&) = delete;
    CThreadWatchdog& operator=(const CThreadWatchdog&) = delete;

    // Records "now" with a sequentially consistent store. Cheap enough for
    // every loop iteration.
    void Tick();

    // Start and stop the process's evaluation thread (the first watchdog
    // constructed starts it too). DIVIDIV_DISABLE_THREAD_WATCHDOGS set to
    // anything keeps it from starting; DIVIDIV_ENABLE_THREAD_WATCHDOGS set to
    // anything lets watchdogs fire while a debugger is attached.
    static void InitWatchdogs();
    static void CleanupWatchdogs();

    // The statics below act on the calling thread's current watchdog and do
    // nothing (or return the default) when it has none.
    static void TickParent();
    static void SetDetailString(const char* detail);
    static const char* GetDetailString(); // null without a watchdog
    static void SetTimeoutBehavior(EWatchdogTimeoutBehavior behavior);
    static EWatchdogTimeoutBehavior GetTimeoutBehavior(); // Disabled without a watchdog
    static void SetTimeoutDurationSeconds(float seconds);
    static void SetTimeoutDurationTicks(uint64_t ticks);
    static uint64_t GetTimeoutDurationInTicks(); // 0 without a watchdog
    // The process-wide phase; needs no current watchdog. Not owned; literals.
    static void SetExecutionPhaseString(const char* phase);
    // Sleeps with the current watchdog disabled, then ticks it and restores
    // its behaviour.
    static void SleepWithWatchdogDisabled(uint32_t ms);

    // Replaces the process's "is a debugger attached" query
    // (Plat_IsInDebugSession by default), so tests can take the debugger
    // paths without a debugger.
    static void SetDebuggerQuery(bool (*pfnIsDebuggerAttached)());

private:
    Status_s* m_pStatus;
};

// The registry of watchdog records and its evaluation thread "ThreadWatchdog",
// which checks every record every 2 seconds. The process has one (see
// CThreadWatchdog); tests may build their own and drive the evaluation with
// chosen clock readings.
class CThreadWatchdogManager
{
public:
    CThreadWatchdogManager();
    ~CThreadWatchdogManager(); // runs CleanupWatchdogs
    CThreadWatchdogManager(const CThreadWatchdogManager&) = delete;
    CThreadWatchdogManager& operator=(const CThreadWatchdogManager&) = delete;

    // Starts the evaluation thread first when none runs.
    void Register(CThreadWatchdog::Status_s* status);
    // Removes the first entry equal to `status`; an absent one is ignored.
    void Unregister(CThreadWatchdog::Status_s* status);

    // Starts the evaluation thread unless it runs or the environment
    // disables watchdogs.
    void InitWatchdogs();
    // Stops and joins the evaluation thread, then reports every record that
    // is still registered. Records stay registered.
    void CleanupWatchdogs();
    // Only the first half: stop and join the evaluation thread.
    void StopEvaluationThread();

    // One evaluation pass at the current time, or at `now` (ticks).
    void EvaluateWatchdogs();
    void EvaluateWatchdogsAt(uint64_t now);

    // Whether a timeout may end the process or assert: watchdogs are forced
    // on, or no debugger is attached.
    bool ShouldWatchdog() const;

    void SetExecutionPhaseString(const char* phase) { m_pchExecutionPhase.store(phase); }
    const char* GetExecutionPhaseString() const { return m_pchExecutionPhase.load(); }
    void SetDebuggerQuery(bool (*pfnIsDebuggerAttached)());

    // Fork hooks of the process's manager: the child has no evaluation thread.
    void BeforeFork();
    void AfterForkInParent();
    void AfterForkInChild();

private:
    void EvaluationThreadMain();
    // Sets the evaluation thread's priority; forks wait while it runs.
    void SetOwnPriority();
    void FireWatchdog(CThreadWatchdog::Status_s* status, uint64_t now, uint64_t lastTick);

    std::mutex m_mutex; // registration list, evaluation thread pointer, evaluation
    std::vector<CThreadWatchdog::Status_s*> m_vecWatchdogs;
    std::unique_ptr<std::thread> m_pEvaluationThread;
    std::atomic<bool> m_bStop{false};
    // True while the evaluation thread starts (until it runs our code) and
    // while it sets its priority (which may load SDL2); a fork waits for that
    // to end, so the child never inherits an allocator, loader or priority
    // lock held by a thread it does not have.
    std::atomic<bool> m_bSettingUp{false};
    std::mutex m_wakeMutex; // only for the evaluation thread's timed wait
    std::condition_variable m_cvWake;
    std::atomic<bool> m_bForced{false};
    std::atomic<const char*> m_pchExecutionPhase{"startup"};
    uint64_t m_unLastEvaluationTicks = 0;
    uint64_t m_unMaxEvaluationGapTicks;
    std::atomic<bool (*)()> m_pfnIsDebuggerAttached;
};
