#include "threadwatchdog.h"

#include "systemtime.h"
#include "vrassert.h"

#include <algorithm>

namespace
{

CThreadWatchdogManager s_ThreadWatchdogManager;

thread_local CThreadWatchdog* tl_pCurrentWatchdog = nullptr;

} // namespace

// ---------------------------------------------------------------------------
// CThreadWatchdogManager

CThreadWatchdogManager::CThreadWatchdogManager() = default;
CThreadWatchdogManager::~CThreadWatchdogManager() = default;

void CThreadWatchdogManager::Register(CThreadWatchdog::Status_s* status)
{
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
