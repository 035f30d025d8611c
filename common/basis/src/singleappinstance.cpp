/*
 * Builds the single-instance guard. The constructor turns the name into a system-wide mutex name,
 * tries once without waiting to take that mutex, and records whether the try succeeded. The
 * destructor releases the mutex only when that try took it. CheckForOtherRunningInstances reports
 * the recorded result and does not try again.
 */
#include "singleappinstance.h"

#include "logrouter.h"
#include "threadtools.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
constexpr char kGlobalPrefix[] = "Global\\";
// Leaves out the terminator, so the prefix check compares exactly the seven visible characters.
constexpr size_t kGlobalPrefixLength = sizeof(kGlobalPrefix) - 1;
} // namespace

CSingleAppInstance::CSingleAppInstance(const char* name, bool exitIfOtherInstance, bool)
{
    const size_t length = name != nullptr ? strlen(name) : 0;
    if (length == 0 || length > kMaxNameLength)
        return;
    // "/Global\<name>", whether or not the name already carries the prefix.
    std::string mutexName = "/";
    if (strncmp(name, kGlobalPrefix, kGlobalPrefixLength) != 0)
        mutexName += kGlobalPrefix;
    mutexName += name;
    if (mutexName.size() > CThreadSyncObject::kMaxNameLength)
    {
        // Too long to name a system object: no guard rather than a guard that
        // always claims another instance.
        Log(ELogLevel::Warning, "Single-instance guard \"%.32s...\": name too long, not guarded\n", name);
        return;
    }

    m_pMutex = new CThreadFullMutex(false, mutexName.c_str(), true, false);
    // Marked unowned first so that, when the try fails, the destructor deletes the mutex without
    // releasing it.
    m_pMutex->SetOwned(false);
    // Wait(0) does not block, so any current holder counts as another instance.
    if (!!*m_pMutex && m_pMutex->Wait(0))
    {
        m_pMutex->SetOwned(true);
        m_bOnlyInstance = true;
        return;
    }
    m_bOnlyInstance = false;
    if (exitIfOtherInstance)
        exit(0);
}

CSingleAppInstance::~CSingleAppInstance()
{
    if (m_pMutex == nullptr)
        return;
    if (m_pMutex->BOwned())
    {
        m_pMutex->Release();
        m_pMutex->SetOwned(false);
    }
    delete m_pMutex;
    m_pMutex = nullptr;
}

bool CSingleAppInstance::CheckForOtherRunningInstances(bool exitIfOtherInstance, bool)
{
    // Answers from the constructor's single try, so the answer stays the same for the life of the
    // object.
    if (m_bOnlyInstance)
        return false;
    if (exitIfOtherInstance)
        exit(0);
    return true;
}
