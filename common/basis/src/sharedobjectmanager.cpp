#include "sharedobjectmanager.h"

#include "logrouter.h"
#include "sharedresourcenamespace.h"
#include "threadtools.h"
#include "vrassert.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace IPC
{
// Set up before the ordinary static objects and so destroyed after them.
SharedObjectManager g_SharedObjectManager __attribute__((init_priority(101)));

namespace
{
pthread_mutex_t s_initMutex = PTHREAD_MUTEX_INITIALIZER;
char* s_pszMemName = nullptr;
int s_cachedNamespaceUid = -1;
char s_szNamespaceOverride[64];
bool s_bNamespaceOverride = false;

template <typename Fn>
auto RetryOnEintr(Fn fn)
{
    decltype(fn()) r;
    do
        r = fn();
    while (r == -1 && errno == EINTR);
    return r;
}

int OpenOrCreateTableFile(const char* name)
{
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        // The file-creation mask is process-wide and other threads may be
        // creating files, so it is left alone: the mode is set on the new
        // descriptor instead.
        int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0777);
        if (fd >= 0)
        {
            if (fchmod(fd, 0777) != 0)
                Log("IPC: fchmod of %s failed: %d\n", name, errno);
            return fd;
        }
        if (errno == EACCES)
            return shm_open(name, O_RDWR, 0);
        if (errno != EEXIST)
            return -1;
        fd = shm_open(name, O_RDWR, 0);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        // Unlinked between the two opens: try again.
    }
    return -1;
}

void ClearEntryHeader(SharedObjectEntry* entry)
{
    memset(entry, 0, offsetof(SharedObjectEntry, payload));
}
} // namespace

// Answers "is this process gone?" once per process id per sweep, so a sweep
// over many records of few processes makes few system calls.
class CProcessProbe
{
public:
    bool BDead(int pid)
    {
        if (pid == m_nSelf || pid == m_nLastLive)
            return false;
        const bool bDead = Lookup(pid);
        if (!bDead)
            m_nLastLive = pid;
        return bDead;
    }

private:
    bool Lookup(int pid)
    {
        unsigned slot = (static_cast<unsigned>(pid) * 2654435761u) % kSlots;
        for (unsigned n = 0; n < kSlots; ++n, slot = (slot + 1) % kSlots)
        {
            if (m_slots[slot].pid == pid)
                return m_slots[slot].dead;
            if (m_slots[slot].pid == 0)
            {
                m_slots[slot].pid = pid;
                m_slots[slot].dead = Probe(pid);
                return m_slots[slot].dead;
            }
        }
        return Probe(pid); // more distinct processes than slots
    }

    // Dead only when the system says there is no such process; a process we
    // may not signal is alive.
    static bool Probe(int pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

    static constexpr unsigned kSlots = 512;
    struct Slot
    {
        int pid;
        bool dead;
    };
    Slot m_slots[kSlots] = {};
    int m_nSelf = getpid();
    int m_nLastLive = 0; // records of one process tend to lie together
};

namespace
{
// The common case of a sweep: every attach record names a live process and
// the count matches. Checked inline so a table of healthy records costs
// little more than reading them.
inline bool BNeedsCleaningSlow(const SharedObjectEntry* entry, CProcessProbe* probe)
{
    uint32_t live = 0;
    for (int32_t pid : entry->pids)
    {
        if (pid == 0)
            continue;
        if (pid < 0 || probe->BDead(pid))
            return true;
        ++live;
    }
    return live == 0 || live != entry->refCount;
}

// Most records are held by one process, once or a few times: every attach
// record is either unused or names the same process as the first one. That
// is checked on all 16 records at once, four lanes at a time, and the one
// process is then asked about once; anything else takes the record-by-record
// path. A sweep over a thousand records is then bound by reading them, not by
// looking at each of their 16 slots in turn.
inline bool BNeedsCleaning(const SharedObjectEntry* entry, CProcessProbe* probe)
{
    using Lanes = int32_t __attribute__((vector_size(16)));
    constexpr int kLanes = sizeof(Lanes) / sizeof(int32_t);
    static_assert(kSharedObjectMaxAttach % kLanes == 0);
    const int32_t first = entry->pids[0];
    Lanes unused = {}; // -1 per unused record
    Lanes stray = {};  // non-zero where a used record names another process
    for (int i = 0; i < kSharedObjectMaxAttach; i += kLanes)
    {
        Lanes v;
        memcpy(&v, &entry->pids[i], sizeof(v)); // records are only 4-byte aligned
        const Lanes zero = v == 0;
        unused += zero;
        stray |= ~zero & (v != first);
    }
    int32_t nUnused = 0;
    int32_t nStray = 0;
    for (int l = 0; l < kLanes; ++l)
    {
        nUnused -= unused[l];
        nStray |= stray[l];
    }
    if (first <= 0 || nStray != 0 ||
        static_cast<uint32_t>(kSharedObjectMaxAttach - nUnused) != entry->refCount)
        return BNeedsCleaningSlow(entry, probe);
    return probe->BDead(first);
}
} // namespace

CStdDescriptorGuard::CStdDescriptorGuard()
{
    for (int& fd : m_fds)
        fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

CStdDescriptorGuard::~CStdDescriptorGuard()
{
    for (int fd : m_fds)
        if (fd >= 0)
            close(fd);
}

uint32_t HashObjectName(const char* name)
{
    if (!name || !*name)
        return 0;
    return crc32(0, name, strlen(name));
}

int GetNamespacingUid()
{
    if (s_cachedNamespaceUid != -1)
        return s_cachedNamespaceUid;
    int uid = static_cast<int>(getuid());
    long recommended = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(recommended > 0 ? static_cast<size_t>(recommended) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwnam_r("dividiv", &pw, buffer.data(), buffer.size(), &found) == 0 && found)
        uid = static_cast<int>(found->pw_uid);
    s_cachedNamespaceUid = uid;
    return uid;
}

void FormatManagerSharedMemoryName(char* buffer, size_t size, int uid, const char* pszNamespace)
{
    snprintf(buffer, size, "/u%d-%s-MarloIPCSharedObj-DividIV", uid, pszNamespace ? pszNamespace : "");
}

bool SetManagerSharedMemoryNamespace(const char* pszNamespace)
{
    if (s_pszMemName || !pszNamespace)
        return false;
    snprintf(s_szNamespaceOverride, sizeof(s_szNamespaceOverride), "%s", pszNamespace);
    s_bNamespaceOverride = true;
    return true;
}

const char* GetManagerSharedMemoryName()
{
    if (s_pszMemName)
        return s_pszMemName;
    char name[260];
    if (s_bNamespaceOverride)
        FormatManagerSharedMemoryName(name, sizeof(name), GetNamespacingUid(), s_szNamespaceOverride);
    else
        FormatManagerSharedMemoryName(name, sizeof(name), GetNamespacingUid(),
                                      GetSharedResourceNamespace().c_str());
    s_pszMemName = strdup(name);
    return s_pszMemName ? s_pszMemName : "";
}

void FormatSharedMemName(char* buffer, size_t size, uint32_t nameHash)
{
    snprintf(buffer, size, "/u%d-Shm_%x", GetNamespacingUid(), nameHash);
}

bool BProcessIdOverridden()
{
    return ThreadGetCurrentProcessId() != getpid();
}

SharedObjectManager& SharedObjMgr()
{
    return g_SharedObjectManager;
}

SharedObjectManager::~SharedObjectManager()
{
    // The mapping stays: the kernel releases the robust mutexes of exiting
    // threads after the static destructors have run, and it can only do so
    // for lock words that are still mapped. A thread that exits holding a
    // named mutex would otherwise leave it locked for ever.
    if (m_nDescriptor >= 0)
        close(m_nDescriptor);
    m_nDescriptor = -1;
    m_nMappedDescriptor = -1; // a later scan must not ask whatever file reuses the number
}

int SharedObjectManager::IndexOf(const SharedObjectEntry* entry) const
{
    if (!m_pMapping || !entry)
        return -1;
    const ptrdiff_t offset = reinterpret_cast<const char*>(entry) - static_cast<const char*>(m_pMapping) -
                             kSharedObjectFirstEntryOffset;
    if (offset < 0 || offset % kSharedObjectEntryStride != 0 ||
        offset / kSharedObjectEntryStride >= kSharedObjectEntryCount)
        return -1;
    return static_cast<int>(offset / kSharedObjectEntryStride);
}

void ForEachWrittenRecordRun(int fd, off_t* pWrittenPrefix,
                             const std::function<bool(uint32_t first, uint32_t end)>& visit)
{
    // Record k occupies [start(k), start(k) + used bytes).
    const auto firstEndingAfter = [](off_t offset) -> uint32_t
    {
        const off_t reach = kSharedObjectFirstEntryOffset + kSharedObjectEntryUsedBytes;
        if (offset < reach)
            return 0;
        return static_cast<uint32_t>((offset - reach) / kSharedObjectEntryStride + 1);
    };
    const auto firstStartingAtOrAfter = [](off_t offset) -> uint32_t
    {
        if (offset <= kSharedObjectFirstEntryOffset)
            return 0;
        return static_cast<uint32_t>((offset - kSharedObjectFirstEntryOffset + kSharedObjectEntryStride - 1) /
                                     kSharedObjectEntryStride);
    };
    constexpr off_t kEnd = kSharedObjectTableSize;
    uint32_t done = 0;
    // Visits the records touching bytes [from, to); false once visit says stop.
    const auto visitBytes = [&](off_t from, off_t to)
    {
        const uint32_t first = std::max(done, firstEndingAfter(from));
        const uint32_t end = std::min(firstStartingAtOrAfter(to), kSharedObjectEntryCount);
        if (first >= end)
            return true;
        done = end;
        return visit(first, end);
    };

    // Pages once written stay allocated (only formatting punches them out,
    // and a punched page read through a mapping is simply allocated again),
    // so the written prefix learnt by earlier scans needs no asking, and the
    // file system's walk through it, which costs a step per page, is made
    // once instead of on every scan.
    off_t prefix = pWrittenPrefix ? std::min(*pWrittenPrefix, kEnd) : 0;
    if (prefix > 0 && !visitBytes(0, prefix))
        return;
    for (off_t pos = prefix; pos < kEnd && done < kSharedObjectEntryCount;)
    {
        const off_t data = lseek(fd, pos, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            break; // only holes from here on
        if (data < 0)
        {
            visitBytes(pos, kEnd); // no answer: the rest is taken as written
            break;
        }
        if (data >= kEnd)
            break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0 || hole > kEnd)
            hole = kEnd;
        if (data == prefix)
            prefix = hole;
        if (!visitBytes(data, hole))
            break;
        pos = hole;
    }
    if (pWrittenPrefix)
        *pWrittenPrefix = prefix;
}

void SharedObjectManager::FormatTable()
{
    // Punched out rather than overwritten with zeros, so the table's unused
    // part stays unallocated and the scans can skip it.
    if (fallocate(m_nMappedDescriptor, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                  kSharedObjectTableSize) != 0)
        memset(m_pMapping, 0, kSharedObjectTableSize);
    m_nWrittenPrefix = 0;
    SharedObjectTableHeader* header = Header();
    header->entryStride = kSharedObjectEntryStride;
    header->tableSize = kSharedObjectTableSize;
    __atomic_store_n(&header->version, kSharedObjectTableVersion, __ATOMIC_RELEASE);
}

bool SharedObjectManager::Init(bool bReset)
{
    if (__atomic_load_n(&m_nDescriptor, __ATOMIC_ACQUIRE) >= 0)
        return true;

    pthread_mutex_lock(&s_initMutex);
    struct CUnlock
    {
        ~CUnlock() { pthread_mutex_unlock(&s_initMutex); }
    } unlockInit;

    if (!m_bInitialized)
    {
        // Other threads read the descriptor without the lock (above).
        __atomic_store_n(&m_nDescriptor, -1, __ATOMIC_RELAXED);
        m_pMapping = nullptr;
        m_bInitialized = true;
    }
    else if (m_nDescriptor >= 0)
    {
        return true;
    }

    const char* name = GetManagerSharedMemoryName();
    int fd;
    int openError;
    {
        CStdDescriptorGuard guard;
        if (bReset)
            shm_unlink(name);
        fd = OpenOrCreateTableFile(name);
        openError = errno;
    }
    if (fd < 0)
    {
        Log("Process %d failed to shm_open %s: %d\n", ThreadGetCurrentProcessId(), name, openError);
        return false;
    }
    // The descriptor is published only at the end: other threads take an
    // open descriptor to mean a mapped, checked table.
    auto fail = [&]
    {
        if (m_pMapping)
            munmap(m_pMapping, kSharedObjectTableSize);
        m_pMapping = nullptr;
        m_nMappedDescriptor = -1;
        m_nWrittenPrefix = 0;
        close(fd);
        return false;
    };

    if (RetryOnEintr([&] { return flock(fd, LOCK_EX); }) != 0)
    {
        Log("Error %d locking shared memory file", errno);
        return fail();
    }
    struct stat st = {};
    if (fstat(fd, &st) != 0)
    {
        Log("Error %d getting shared memory size", errno);
        return fail();
    }
    if (st.st_size < static_cast<off_t>(kSharedObjectTableSize) &&
        RetryOnEintr([&] { return ftruncate(fd, kSharedObjectTableSize); }) != 0)
    {
        Log("Error %d growing shared object manager file.", errno);
        return fail();
    }
    void* mapping = mmap(nullptr, kSharedObjectTableSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED)
    {
        return fail();
    }
    m_pMapping = mapping;
    m_nMappedDescriptor = fd;

    // The header's geometry is used for nothing (the scans use the
    // constants), but a table that disagrees with it was not written by this
    // version and is formatted like one of another version.
    const SharedObjectTableHeader* header = Header();
    if (bReset || header->version != kSharedObjectTableVersion ||
        header->entryStride != kSharedObjectEntryStride || header->tableSize != kSharedObjectTableSize)
    {
        FormatTable();
    }
    else if (!BProcessIdOverridden() && LockMgrMutex())
    {
        SweepDeadProcesses(0);
        UnlockMgrMutex();
    }
    flock(fd, LOCK_UN);
    __atomic_store_n(&m_nDescriptor, fd, __ATOMIC_RELEASE);
    return true;
}

bool SharedObjectManager::LockMgrMutex()
{
    SharedObjectTableHeader* header = Header();
    timespec limit;
    const int r =
        LfMutexLockRobust(&header->sysMgrMutex, MillisecondsToTimespec(kSysMgrMutexTimeoutMs, &limit));
    if (r != 0 && r != kLfOwnerDiedResult)
    {
        VR_ASSERT_FMT(false, "LockMgrMutex failed: %d", r);
        Log("IPC error: LockMgrMutex failed to acquire SysMgrMutex: %d\n", r);
        return false;
    }
    header->lockOwnerPid = static_cast<uint32_t>(ThreadGetCurrentProcessId());
    if (r == kLfOwnerDiedResult)
    {
        Log("IPC: recovering abandoned mutex %p\n", static_cast<void*>(&header->sysMgrMutex));
        // The dead holder may have stopped half-way through an attach or a
        // detach: make every record's count match its attach records again.
        RecountEntries();
    }
    return true;
}

void SharedObjectManager::UnlockMgrMutex()
{
    SharedObjectTableHeader* header = Header();
    header->lockOwnerPid = 0;
    LfMutexUnlockRobust(&header->sysMgrMutex);
}

void SharedObjectManager::CleanEntry(SharedObjectEntry* entry, int filterPid, CProcessProbe* probe)
{
    if (entry->type == static_cast<uint32_t>(ESharedObjectType::Free))
        return;
    uint32_t live = 0;
    for (int32_t& pid : entry->pids)
    {
        if (pid == 0)
            continue;
        // A negative id would make the probe signal a process group.
        if (pid < 0 || (probe && (filterPid == 0 || pid == filterPid) && probe->BDead(pid)))
        {
            pid = 0;
            continue;
        }
        ++live;
    }
    if (live == 0)
        FreeEntry(entry);
    else if (entry->refCount != live)
        entry->refCount = live;
}

SharedObjectEntry* SharedObjectManager::AttachEntry(ESharedObjectType type, uint32_t nameHash,
                                                    EAttachResult* pResult)
{
    return AttachAndSweep(type, nameHash, pResult, nullptr);
}

SharedObjectEntry* SharedObjectManager::AttachAndSweep(ESharedObjectType type, uint32_t nameHash,
                                                       EAttachResult* pResult, CProcessProbe* probe)
{
    const int32_t pid = ThreadGetCurrentProcessId();
    SharedObjectEntry* firstFree = nullptr;
    SharedObjectEntry* found = nullptr;
    // One pass over the table: with a probe it also sweeps every record, so
    // the scan is not made twice. Only the runs of records that may be in
    // use are read; a record outside them is Free. A run is walked in
    // blocks: the type words of a block are gathered first in a tight loop
    // (records lie a stride apart, one cache line each, and the loads overlap
    // only when nothing else is in the way; the second line of a record in
    // use is fetched alongside), then the block's records in use are looked
    // at.
    uint32_t accounted = 0; // records before this index were looked at or lie in a hole
    const auto scanRun = [&](uint32_t first, uint32_t end)
    {
        if (!firstFree && first > accounted)
            firstFree = EntryAt(accounted);
        accounted = end;
        constexpr uint32_t kBlock = 64;
        for (uint32_t base = first; base < end; base += kBlock)
        {
            const uint32_t count = std::min(kBlock, end - base);
            uint32_t types[kBlock];
            for (uint32_t k = 0; k < count; ++k)
            {
                const SharedObjectEntry* entry = EntryAt(base + k);
                types[k] = entry->type;
                if (types[k] != 0 && probe)
                    __builtin_prefetch(&entry->pids[kSharedObjectMaxAttach - 1]); // the record's second line
            }
            for (uint32_t k = 0; k < count; ++k)
            {
                SharedObjectEntry* entry = EntryAt(base + k);
                if (types[k] != 0 && probe && BNeedsCleaning(entry, probe))
                {
                    CleanEntry(entry, 0, probe);
                    types[k] = entry->type;
                }
                if (types[k] == 0)
                {
                    if (!firstFree)
                        firstFree = entry;
                    continue;
                }
                if (!found && types[k] == static_cast<uint32_t>(type) && entry->nameHash == nameHash)
                {
                    found = entry;
                    if (!probe)
                        return false;
                }
            }
        }
        return true;
    };
    ForEachWrittenRecordRun(m_nMappedDescriptor, &m_nWrittenPrefix, scanRun);
    if (!firstFree && !found && accounted < kSharedObjectEntryCount)
        firstFree = EntryAt(accounted);
    if (found)
    {
        for (int32_t& slot : found->pids)
        {
            if (slot == 0)
            {
                slot = pid;
                ++found->refCount;
                *pResult = EAttachResult::Existing;
                return found;
            }
        }
        // Every attach record is in use. Serving the handle anyway would let
        // the record be freed while it still points at it, so it is refused.
        Log("IPC: object %08x of type %u already has %d open handles; refusing another\n", nameHash,
            static_cast<unsigned>(type), kSharedObjectMaxAttach);
        *pResult = EAttachResult::RecordsFull;
        return nullptr;
    }
    if (!firstFree)
    {
        Log("Ran out of IPC SharedObjectManager entries!\n");
        *pResult = EAttachResult::TableFull;
        return nullptr;
    }
    // A Free record may hold what a process that died half-way left behind.
    ClearEntryHeader(firstFree);
    firstFree->nameHash = nameHash;
    firstFree->pids[0] = pid;
    firstFree->refCount = 1;
    *pResult = EAttachResult::New;
    return firstFree;
}

void SharedObjectManager::FreeEntry(SharedObjectEntry* entry)
{
    switch (static_cast<ESharedObjectType>(entry->type))
    {
    case ESharedObjectType::Mutex:
        memset(&entry->payload, 0, sizeof(entry->payload));
        entry->recursionCount = 0;
        break;
    case ESharedObjectType::Event:
        memset(&entry->payload, 0, 12);
        break;
    case ESharedObjectType::SharedMem:
    {
        char name[128];
        FormatSharedMemName(name, sizeof(name), entry->nameHash);
        shm_unlink(name);
        break;
    }
    default:
        // Not a type this table knows: nothing of it can be in use.
        memset(&entry->payload, 0, sizeof(entry->payload));
        entry->recursionCount = 0;
        break;
    }
    ClearEntryHeader(entry);
}

void SharedObjectManager::SweepDeadProcesses(int filterPid)
{
    CProcessProbe probe;
    ForEachWrittenRecordRun(m_nMappedDescriptor, &m_nWrittenPrefix,
                            [&](uint32_t first, uint32_t end)
                            {
                                for (uint32_t k = first; k < end; ++k)
                                    CleanEntry(EntryAt(k), filterPid, &probe);
                                return true;
                            });
}

void SharedObjectManager::RecountEntries()
{
    ForEachWrittenRecordRun(m_nMappedDescriptor, &m_nWrittenPrefix,
                            [&](uint32_t first, uint32_t end)
                            {
                                for (uint32_t k = first; k < end; ++k)
                                    CleanEntry(EntryAt(k), 0, nullptr);
                                return true;
                            });
}

void SharedObjectManager::DetachEntry(SharedObjectEntry* entry)
{
    if (!entry || !LockMgrMutex())
        return;
    const int32_t pid = ThreadGetCurrentProcessId();
    if (entry->type != static_cast<uint32_t>(ESharedObjectType::Free))
    {
        // The records of other processes that died are dropped as well, so
        // the last live user frees the object (and unlinks a block) even
        // when a dead process was attached to it too.
        CProcessProbe probe;
        const bool bProbe = !BProcessIdOverridden();
        uint32_t live = 0;
        bool bCleared = false;
        for (int32_t& slot : entry->pids)
        {
            if (!bCleared && slot == pid)
            {
                slot = 0;
                bCleared = true;
            }
            else if (slot < 0 || (slot != 0 && bProbe && probe.BDead(slot)))
            {
                slot = 0;
            }
            else if (slot != 0)
            {
                ++live;
            }
        }
        entry->refCount = live;
        if (live == 0)
            FreeEntry(entry);
    }
    UnlockMgrMutex();
}

SharedObjectEntry* SharedObjectManager::BeginAttach(ESharedObjectType type, uint32_t nameHash,
                                                    EAttachResult* pResult)
{
    *pResult = EAttachResult::LockFailed;
    if (!LockMgrMutex())
        return nullptr;
    // The sweep of dead processes rides along the attach's scan of the
    // table (skipped when the process id is overridden).
    CProcessProbe probe;
    SharedObjectEntry* entry =
        AttachAndSweep(type, nameHash, pResult, BProcessIdOverridden() ? nullptr : &probe);
    if (!entry)
        UnlockMgrMutex();
    return entry;
}

bool InitializeSharedObjectManager()
{
    return SharedObjMgr().Init(true);
}

void PurgeAllDead()
{
    SharedObjectManager& mgr = SharedObjMgr();
    if (!mgr.Init(false) || BProcessIdOverridden() || !mgr.LockMgrMutex())
        return;
    mgr.SweepDeadProcesses(0);
    mgr.UnlockMgrMutex();
}

void PurgeCurrentProcess()
{
    SharedObjectManager& mgr = SharedObjMgr();
    if (!mgr.Init(false) || BProcessIdOverridden() || !mgr.LockMgrMutex())
        return;
    mgr.SweepDeadProcesses(ThreadGetCurrentProcessId());
    mgr.UnlockMgrMutex();
}
} // namespace IPC
