// The shared object table: one 2 MiB POSIX shared-memory file that every
// process of the runtime maps, holding a fixed 256-byte record per named
// mutex, event or shared-memory block. A record keeps the object's whole
// state (a mutex's lock word, an event's state) or its attach count, and
// lists the process ids attached to it, so the records of processes that
// died are swept and freed by the next process that touches the table. The
// table guards itself with a robust LfMutex, SysMgrMutex.
//
// The byte layout is shared with every other process of the runtime and must
// never change; the static_asserts below pin it.
#pragma once

#include "crc32.h"
#include "lfmutex.h"

#include <cstddef>
#include <cstdint>
#include <functional>

#include <sys/types.h>

namespace IPC
{
class CProcessProbe;

enum class ESharedObjectType : uint32_t
{
    Free = 0,
    Mutex = 1,
    Event = 2,
    SharedMem = 3,
};

constexpr uint32_t kSharedObjectTableVersion = 4;
constexpr uint32_t kSharedObjectEntryStride = 256;
constexpr uint32_t kSharedObjectTableSize = 0x200000;
constexpr uint32_t kSharedObjectFirstEntryOffset = 88;
constexpr uint32_t kSharedObjectEntryCount =
    (kSharedObjectTableSize - kSharedObjectFirstEntryOffset + kSharedObjectEntryStride - 1) /
    kSharedObjectEntryStride;
constexpr int kSharedObjectMaxAttach = 16;
constexpr unsigned kSysMgrMutexTimeoutMs = 5000;

struct SharedEventState
{
    uint32_t state;      // 0 not signalled, 1 signalled; the futex word
    uint32_t generation; // bumped by every set of a manual-reset event
    uint8_t manualReset; // 1 manual reset, 0 auto reset
};

// One record; records lie kSharedObjectEntryStride apart. Only the first
// kSharedObjectEntryUsedBytes are used (the last record of the table has no
// more inside the file); the struct's tail padding is never touched.
struct SharedObjectEntry
{
    uint32_t type;     // ESharedObjectType
    uint32_t nameHash; // IPC::crc32 of the name; 0 for the empty name
    uint32_t refCount; // number of non-zero pids
    int32_t pids[kSharedObjectMaxAttach];
    union
    {
        LfMutex mutex;
        SharedEventState event;
        uint8_t raw[64];
    } payload;
    uint32_t recursionCount; // mutex: extra acquisitions by the owner
};
constexpr size_t kSharedObjectEntryUsedBytes = 148;
static_assert(offsetof(SharedObjectEntry, recursionCount) + sizeof(uint32_t) == kSharedObjectEntryUsedBytes);
static_assert(offsetof(SharedObjectEntry, nameHash) == 4);
static_assert(offsetof(SharedObjectEntry, refCount) == 8);
static_assert(offsetof(SharedObjectEntry, pids) == 12);
static_assert(offsetof(SharedObjectEntry, payload) == 80);
static_assert(offsetof(SharedObjectEntry, payload.event.generation) == 84);
static_assert(offsetof(SharedObjectEntry, payload.event.manualReset) == 88);
static_assert(offsetof(SharedObjectEntry, recursionCount) == 144);

struct SharedObjectTableHeader
{
    uint32_t version;      // kSharedObjectTableVersion
    uint32_t entryStride;  // kSharedObjectEntryStride
    uint32_t tableSize;    // kSharedObjectTableSize
    uint32_t lockOwnerPid; // process holding SysMgrMutex, 0 when free
    uint8_t reserved[8];
    LfMutex sysMgrMutex;
};
static_assert(sizeof(SharedObjectTableHeader) == kSharedObjectFirstEntryOffset);
static_assert(offsetof(SharedObjectTableHeader, lockOwnerPid) == 12);
static_assert(offsetof(SharedObjectTableHeader, sysMgrMutex) == 24);
static_assert(kSharedObjectEntryCount == 8192);
static_assert(kSharedObjectFirstEntryOffset + (kSharedObjectEntryCount - 1) * kSharedObjectEntryStride +
                  kSharedObjectEntryUsedBytes <=
              kSharedObjectTableSize);

// The CRC-32 the table's name hashes are made of (the one of crc32.h).
inline unsigned int crc32(unsigned int crc, const void* data, unsigned long len)
{
    return basis::crc32(crc, data, len);
}
// The name hash of `name`: 0 for null or the empty name.
uint32_t HashObjectName(const char* name);

// The user id every shared object name carries: that of the "dividiv"
// account when there is one, else the real user id. Cached.
int GetNamespacingUid();

// "/u%d-%s-MarloIPCSharedObj-DividIV" for the given namespace string.
void FormatManagerSharedMemoryName(char* buffer, size_t size, int uid, const char* pszNamespace);
// The table name of this process, fixed on first use.
const char* GetManagerSharedMemoryName();
// Fixes the namespace string of this process's table name instead of asking
// the namespace server. For tools and tests; only effective before the first
// GetManagerSharedMemoryName (false afterwards).
bool SetManagerSharedMemoryNamespace(const char* pszNamespace);

// "/u%d-Shm_%x": the POSIX name of a shared-memory block.
void FormatSharedMemName(char* buffer, size_t size, uint32_t nameHash);

// Calls visit(first, end) for each run [first, end) of record indexes of the
// table file `fd` that may hold records in use, in table order, until visit
// returns false. The table is formatted by punching it out of the file, so
// the parts of it never written since are holes that read as zeros: every
// record lying in one is Free, and reading it through a mapping would only
// make the system allocate the page. Where the file system cannot tell, the
// rest of the table is one run. `pWrittenPrefix` (optional) carries the
// length of the file's start known to be written from one call to the next.
void ForEachWrittenRecordRun(int fd, off_t* pWrittenPrefix,
                             const std::function<bool(uint32_t first, uint32_t end)>& visit);

enum class EAttachResult
{
    New,         // a Free record was taken; the caller initialises it and writes type
    Existing,    // the object existed; an attach record was added
    TableFull,   // no Free record left
    RecordsFull, // the object has kSharedObjectMaxAttach handles already
    LockFailed   // SysMgrMutex could not be taken
};

class SharedObjectManager
{
public:
    constexpr SharedObjectManager() = default;
    ~SharedObjectManager();
    SharedObjectManager(const SharedObjectManager&) = delete;
    SharedObjectManager& operator=(const SharedObjectManager&) = delete;

    // Opens (creating when needed), sizes, maps and checks the table and
    // sweeps dead processes; true at once when already open. bReset unlinks
    // the table and builds it anew.
    bool Init(bool bReset);

    SharedObjectTableHeader* Header() const { return static_cast<SharedObjectTableHeader*>(m_pMapping); }
    SharedObjectEntry* EntryAt(uint32_t index) const
    {
        return reinterpret_cast<SharedObjectEntry*>(static_cast<char*>(m_pMapping) +
                                                    kSharedObjectFirstEntryOffset +
                                                    size_t(index) * kSharedObjectEntryStride);
    }
    // The index of `entry`, or -1 when it is not a record of the table.
    int IndexOf(const SharedObjectEntry* entry) const;

    // SysMgrMutex. LockMgrMutex returns true once held (also after taking it
    // over from a dead process, which is logged and followed by a repair of
    // the records that process may have left half-written).
    bool LockMgrMutex();
    void UnlockMgrMutex();

    // The table steps; the caller holds SysMgrMutex.
    SharedObjectEntry* AttachEntry(ESharedObjectType type, uint32_t nameHash, EAttachResult* pResult);
    void FreeEntry(SharedObjectEntry* entry);
    // Frees the attach records of processes that no longer exist (only those
    // holding `filterPid` when it is not 0), and every record left without an
    // attached process. Each distinct process is probed once per sweep.
    void SweepDeadProcesses(int filterPid);

    // Takes SysMgrMutex itself.
    void DetachEntry(SharedObjectEntry* entry);

    // Sweep and attach in one critical section and one pass over the table
    // (no sweep when the process id is overridden). When a record comes
    // back (New or Existing) the table lock is still held and the caller
    // releases it with UnlockMgrMutex; otherwise it is already released.
    SharedObjectEntry* BeginAttach(ESharedObjectType type, uint32_t nameHash, EAttachResult* pResult);

private:
    bool OpenTableFile(const char* name, bool bReset);
    void FormatTable();
    void RecountEntries();
    // Frees the attach records of dead processes (with a probe) and of
    // impossible ids, and brings the count in line with the records; frees
    // the record when none is left.
    void CleanEntry(SharedObjectEntry* entry, int filterPid, CProcessProbe* probe);
    SharedObjectEntry* AttachAndSweep(ESharedObjectType type, uint32_t nameHash, EAttachResult* pResult,
                                      CProcessProbe* probe);

    bool m_bInitialized = false;
    int m_nDescriptor = -1;
    void* m_pMapping = nullptr;
    // The descriptor behind the mapping, set as soon as it is mapped (the
    // published descriptor above only once Init has finished).
    int m_nMappedDescriptor = -1;
    off_t m_nWrittenPrefix = 0; // see ForEachWrittenRecordRun
};

SharedObjectManager& SharedObjMgr();
extern SharedObjectManager g_SharedObjectManager;

bool InitializeSharedObjectManager();
void PurgeAllDead();
void PurgeCurrentProcess();

// Keeps descriptors 0-2 taken while it lives, so a table or block opened
// meanwhile never gets a standard descriptor that later code closes or
// writes to, even when the process started with them closed.
class CStdDescriptorGuard
{
public:
    CStdDescriptorGuard();
    ~CStdDescriptorGuard();
    CStdDescriptorGuard(const CStdDescriptorGuard&) = delete;
    CStdDescriptorGuard& operator=(const CStdDescriptorGuard&) = delete;

private:
    int m_fds[3];
};

// True when ThreadGetCurrentProcessId reports an overriding id: the ids in
// the table are then not real, so no process is probed.
bool BProcessIdOverridden();
} // namespace IPC
