// A shared state block: a named, fixed-size piece of shared memory paired
// with a named mutex, through which the runtime's processes publish state to
// each other. CVRSharedState owns the two handles; CVRSharedStatePtrBase is
// the scoped accessor that holds the mutex while it lives and hands out the
// block's address. A block may be marked a leaf: the innermost shared state
// a thread locks. Locking another block while holding a leaf is reported,
// because two threads doing that in opposite orders deadlock.
#pragma once

#include "ipcposix.h"
#include "ipcsharedfd.h"

#include <string>

class CVRSharedState
{
public:
    // 1 asks for read-write access; every other value gives read-only.
    enum SharedStatePermissions : int
    {
        k_ReadOnly = 0,
        k_ReadWrite = 1,
    };

    CVRSharedState() = default;
    ~CVRSharedState() { Cleanup(); }
    CVRSharedState(const CVRSharedState&) = delete;
    CVRSharedState& operator=(const CVRSharedState&) = delete;

    // Creates or opens the block `memName` of `size` bytes and the mutex
    // `mutexName`, both in the shared resource namespace. False when the
    // namespace is not available or either object cannot be made.
    bool BInit(SharedStatePermissions perms, unsigned int size, const std::string& memName,
               const std::string& mutexName, bool bLeaf);
    // Opening a block from exported handles is not supported here: false.
    bool BOpen(SharedStatePermissions perms, unsigned int size, const std::string& memName,
               const IPC::CIPCHandle (&handles)[2], bool bLeaf);
    // Exporting is not supported here either: false.
    bool InitForExport(IPC::CIPCHandle (&handles)[2], unsigned int unused);
    void Cleanup();

    bool IsValid() const;
    // The mutex's Wait without time limit (false also after taking it over
    // from a dead owner, when it is held all the same).
    bool LockSharedMem();
    void UnlockSharedMem();
    void* GetSharedStatePointer() const;

    const std::string& Name() const { return m_sName; }
    bool BLeaf() const { return m_bLeaf; }

private:
    friend class CVRSharedStatePtrBase;

    IPC::ISharedMem* m_pSharedMem = nullptr;
    IPC::IMutex* m_pMutex = nullptr;
    std::string m_sName;
    bool m_bLeaf = false;
};

// The leaf block the calling thread holds, if any.
extern thread_local CVRSharedState* tl_pLeafSharedState;

// Holds a state's mutex for its own lifetime; accessors nest. Must be
// destroyed on the thread that made it.
class CVRSharedStatePtrBase
{
public:
    explicit CVRSharedStatePtrBase(CVRSharedState* state);
    explicit CVRSharedStatePtrBase(const CVRSharedState* state)
        : CVRSharedStatePtrBase(const_cast<CVRSharedState*>(state))
    {
    }
    ~CVRSharedStatePtrBase();
    CVRSharedStatePtrBase(const CVRSharedStatePtrBase&) = delete;
    CVRSharedStatePtrBase& operator=(const CVRSharedStatePtrBase&) = delete;

    void DoLock();
    void* GetSharedStatePointer() const;

private:
    CVRSharedState* m_pState;
    CVRSharedState* m_pPrevLeaf = nullptr;
    bool m_bLocked = false;
    bool m_bInstalledLeaf = false;
};
