// Keeps a second copy of a program from running. The guard is a system-wide
// named mutex (a System V semaphore shared by every user) held for the life of
// the process. A copy that crashed leaves the semaphore taken, but its last
// user is gone, so the next start finds it orphaned and takes it over.
#pragma once

#include <cstddef>
#include <cstdint>

class CThreadFullMutex;

class CSingleAppInstance
{
public:
    // `name` null, empty or too long makes no guard (the process counts as
    // the only instance). With `exitIfOtherInstance` a process that finds
    // another instance exits with status 0 at once. The last flag is unused.
    CSingleAppInstance(const char* name, bool exitIfOtherInstance = false, bool unused = false);
    ~CSingleAppInstance();
    CSingleAppInstance(const CSingleAppInstance&) = delete;
    CSingleAppInstance& operator=(const CSingleAppInstance&) = delete;

    // False when this process is the only instance; otherwise exits with 0
    // when `exitIfOtherInstance` is set, else returns true.
    bool CheckForOtherRunningInstances(bool exitIfOtherInstance = false, bool unused = false);

    bool BIsOnlyInstance() const { return m_bOnlyInstance; }
    // The guard mutex, null when no guard was made.
    const CThreadFullMutex* GetGuardMutex() const { return m_pMutex; }

    // Longest accepted name.
    static constexpr size_t kMaxNameLength = 259;

private:
    uint64_t m_nReserved = 0;
    bool m_bOnlyInstance = true;
    CThreadFullMutex* m_pMutex = nullptr;
};
