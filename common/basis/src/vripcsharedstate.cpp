/*
 * CVRSharedState's BInit creates the named memory and mutex, and Cleanup deletes both.
 * CVRSharedStatePtrBase takes the mutex in its constructor and releases it in its destructor.
 * Through tl_pLeafSharedState it also tracks, per thread, which leaf block is held, so that
 * locking a different block under it is reported. Opening from handles and exporting always return
 * false.
 */
#include "vripcsharedstate.h"

#include "logrouter.h"
#include "sharedresourcenamespace.h"
#include "vrassert.h"

thread_local CVRSharedState* tl_pLeafSharedState = nullptr;

bool CVRSharedState::BInit(SharedStatePermissions perms, unsigned int size, const std::string& memName,
                           const std::string& mutexName, bool bLeaf)
{
    if (!BSharedResourceNamespaceAvailable())
    {
        VR_ASSERT_FMT(false, "Unable to create shared state %s because namespace wasn't available\n",
                      memName.c_str());
        // The namespace is checked again after the assertion; only if it is still unavailable does
        // BInit log and fail.
        if (!BSharedResourceNamespaceAvailable())
        {
            Log("Unable to create shared state %s because namespace wasn't available\n", memName.c_str());
            return false;
        }
    }
    VR_ASSERT_FMT(!IsValid(), "Attempt to init shared state %s twice", memName.c_str());

    // The handles of an earlier BInit are let go only once the new ones
    // exist, so a block initialised twice under the same name stays alive.
    IPC::ISharedMem* previousMem = m_pSharedMem;
    IPC::IMutex* previousMutex = m_pMutex;
    m_pSharedMem = nullptr;
    m_pMutex = nullptr;
    // Its destructor runs on every return, success or failure, so the earlier handles are deleted
    // exactly once; after a failed return the members hold only what this call created.
    struct CReleasePrevious
    {
        IPC::ISharedMem* mem;
        IPC::IMutex* mutex;
        ~CReleasePrevious()
        {
            delete mem;
            delete mutex;
        }
    } releasePrevious{previousMem, previousMutex};

    const auto access = perms == k_ReadWrite ? IPC::ISharedMem::ReadWrite : IPC::ISharedMem::ReadOnly;
    m_pSharedMem = IPC::CreateSharedMemWithNamespace(memName, size, access, nullptr);
    if (!m_pSharedMem)
    {
        Log("Unable to create shared memory %s for IPC client\n", memName.c_str());
        return false;
    }
    m_pMutex = IPC::CreateMutexWithNamespace(mutexName, false, nullptr);
    if (!m_pMutex)
    {
        Log("Unable to create shared mutex %s for IPC client\n", memName.c_str());
        return false;
    }
    m_sName = memName;
    m_bLeaf = bLeaf;
    return true;
}

bool CVRSharedState::BOpen(SharedStatePermissions, unsigned int, const std::string&,
                           const IPC::CIPCHandle (&)[2], bool)
{
    return false;
}

bool CVRSharedState::InitForExport(IPC::CIPCHandle (&)[2], unsigned int)
{
    return false;
}

void CVRSharedState::Cleanup()
{
    delete m_pSharedMem;
    m_pSharedMem = nullptr;
    delete m_pMutex;
    m_pMutex = nullptr;
}

bool CVRSharedState::IsValid() const
{
    // A block whose mutex could not be created counts as invalid even when its memory exists.
    return m_pSharedMem && m_pSharedMem->IsValid() && m_pMutex;
}

bool CVRSharedState::LockSharedMem()
{
    return m_pMutex && m_pMutex->Wait(IPC::kInfiniteTimeout);
}

void CVRSharedState::UnlockSharedMem()
{
    if (m_pMutex)
        m_pMutex->Release();
}

void* CVRSharedState::GetSharedStatePointer() const
{
    return m_pSharedMem ? m_pSharedMem->Pointer() : nullptr;
}

CVRSharedStatePtrBase::CVRSharedStatePtrBase(CVRSharedState* state) : m_pState(state)
{
    DoLock();
}

void CVRSharedStatePtrBase::DoLock()
{
    // A second DoLock on a locked accessor does nothing, so each accessor takes the mutex at most
    // once.
    if (m_bLocked)
        return;
    CVRSharedState* held = tl_pLeafSharedState;
    // Locking the held leaf itself again is not reported; any other block locked while a leaf is
    // held is.
    if (held && held != m_pState)
    {
        VR_ASSERT_FMT(false, "Somebody locked a non-leaf shared memory %s while %s was already locked",
                      m_pState ? m_pState->Name().c_str() : "(null)", held->Name().c_str());
    }
    if (!m_pState || !m_pState->m_pMutex)
    {
        VR_ASSERT_MSG(false, "Locking a shared state that was never initialised");
        return;
    }
    // A takeover from a dead owner answers false but holds the mutex all
    // the same; the destructor releases it either way.
    m_pState->m_pMutex->Wait(IPC::kInfiniteTimeout);
    m_bLocked = true;
    if (m_pState->m_bLeaf)
    {
        // The outer leaf is saved so the destructor can put it back, which lets accessors nest.
        m_pPrevLeaf = held;
        tl_pLeafSharedState = m_pState;
        m_bInstalledLeaf = true;
    }
}

CVRSharedStatePtrBase::~CVRSharedStatePtrBase()
{
    // The outer leaf is restored only while this accessor's block is still the current leaf, so
    // accessors destroyed in reverse order unwind the chain.
    if (m_bInstalledLeaf && tl_pLeafSharedState == m_pState)
        tl_pLeafSharedState = m_pPrevLeaf;
    // When DoLock returned early for a null state, m_bLocked is still false, so m_pState is never
    // dereferenced here.
    if (m_bLocked && m_pState->m_pMutex)
        m_pState->m_pMutex->Release();
}

void* CVRSharedStatePtrBase::GetSharedStatePointer() const
{
    return m_pState ? m_pState->GetSharedStatePointer() : nullptr;
}
