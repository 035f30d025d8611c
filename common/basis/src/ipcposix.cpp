/*
 * Implements cross-process mutexes, events and shared memory on records of the table kept by
 * SharedObjMgr(). Each Create function hashes the name and calls BeginAttach, which returns the
 * record with the manager lock held. A new record is initialized, its type published with a
 * release store, and only then is the lock dropped, so a process attaching by the same name finds
 * a record that is fully set up. Handles keep a pointer to their record and detach in Destroy.
 * WaitMultiple combines any of these objects by polling them.
 */
#include "ipcposix.h"

#include "logrouter.h"
#include "sharedresourcenamespace.h"
#include "threadtools.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <ctime>

namespace IPC
{
namespace
{
// Under this mask a word with the owner-died flag set never compares equal to the caller's id.
constexpr uint32_t kOwnerAndDiedMask = kLfOwnerMask | kLfOwnerDied;

// Repeats the call only while it returns -1 with errno EINTR.
template <typename Fn>
auto RetryOnEintr(Fn fn)
{
    decltype(fn()) r;
    do
        r = fn();
    while (r == -1 && errno == EINTR);
    return r;
}

// The thread id cut to the bits the lock word keeps as owner; locking and every ownership check
// compare against it.
inline uint32_t CallerOwnerId()
{
    return static_cast<uint32_t>(ThreadGetCurrentId()) & kLfOwnerMask;
}

inline uint32_t Load(const uint32_t* word)
{
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

// Strong exchange; on failure it writes the current value into `expected`, which the callers'
// retry loops rely on.
inline bool Cas(uint32_t* word, uint32_t& expected, uint32_t desired)
{
    return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Used only to measure WaitMultiple's elapsed time.
uint64_t MonotonicMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}
} // namespace

// ---------------------------------------------------------------------------
// Mutex

SharedObjectMutex::~SharedObjectMutex()
{
    Destroy();
}

bool SharedObjectMutex::BOwnedByCallingThread() const
{
    // Reads the shared lock word rather than the handle's fields; false for a handle without a
    // record.
    return m_pEntry && (Load(&m_pEntry->payload.mutex.lockWord) & kOwnerAndDiedMask) == CallerOwnerId();
}

bool SharedObjectMutex::Wait(unsigned int timeoutMs)
{
    m_nStatus = 0;
    if (!m_pEntry)
    {
        m_nStatus = 1;
        return false;
    }
    LfMutex* mutex = &m_pEntry->payload.mutex;
    // Recursive entry. The count lives in the shared record and is changed only by the holder: 0
    // means held once, so three Waits leave 2 and need three Releases.
    if (BOwnedByCallingThread())
    {
        ++m_pEntry->recursionCount;
        return true;
    }
    timespec storage;
    const int r = LfMutexLockRobust(mutex, MillisecondsToTimespec(timeoutMs, &storage));
    // Both results mean the caller now holds the lock; the count is reset because a dead owner may
    // have left its own behind.
    if (r == 0 || r == kLfOwnerDiedResult)
    {
        m_pEntry->recursionCount = 0;
        m_ownerThread = pthread_self();
        m_unOwnerId = CallerOwnerId();
        if (r == 0)
            return true;
        // A recovered mutex is held yet answers false with status 1, so the caller must still
        // Release it; WaitOne counts it as acquired.
        Log("IPC: recovering abandoned mutex %p\n", static_cast<void*>(&mutex->lockWord));
        m_nStatus = 1;
        return false;
    }
    // A time-out leaves status 0; any other failure sets 1.
    if (r != kLfTimedOutResult)
        m_nStatus = 1;
    return false;
}

void SharedObjectMutex::Release()
{
    if (!m_pEntry)
    {
        m_nStatus = 1;
        return;
    }
    const uint32_t word = Load(&m_pEntry->payload.mutex.lockWord);
    const uint32_t me = CallerOwnerId();
    // Only the holder may release; anyone else just gets status 1 and a log line.
    if ((word & kOwnerAndDiedMask) != me)
    {
        m_nStatus = 1;
        Log("Error on Release(): Not the lock owner(%d) != %d\n", static_cast<int>(word & kLfOwnerMask),
            static_cast<int>(me));
        return;
    }
    m_nStatus = 0;
    // Undoes one recursive Wait; the lock stays held until the count is back at zero.
    if (m_pEntry->recursionCount > 0)
    {
        --m_pEntry->recursionCount;
        return;
    }
    m_pEntry->recursionCount = 0;
    // Cleared before unlocking: once the word is free, another thread may lock through this same
    // handle and set these fields, and clearing them afterwards would wipe its values.
    m_ownerThread = 0;
    m_unOwnerId = 0;
    LfMutexUnlockRobust(&m_pEntry->payload.mutex);
}

void SharedObjectMutex::Destroy()
{
    if (m_pEntry)
    {
        bool bDetach = true;
        // Set only while a thread holds the lock through this handle, so an unheld handle simply
        // detaches.
        if (m_ownerThread)
        {
            Log("Destroying a held mutex\n");
            const uint32_t word = Load(&m_pEntry->payload.mutex.lockWord);
            if (pthread_equal(m_ownerThread, pthread_self()) && (word & kOwnerAndDiedMask) == CallerOwnerId())
            {
                // Released first: the lock word sits in this thread's robust
                // list, and the record may be cleared by the detach.
                m_pEntry->recursionCount = 0;
                LfMutexUnlockRobust(&m_pEntry->payload.mutex);
            }
            else if ((word & kOwnerAndDiedMask) == m_unOwnerId)
            {
                // Another thread of this process still holds it through this
                // handle. Detaching could clear the record under that
                // thread's robust list, so the attach record stays until
                // this process ends and a sweep frees it.
                bDetach = false;
            }
            // When the word matches neither case, the lock has already passed on, and the handle
            // just forgets its holder and detaches.
            m_ownerThread = 0;
            m_unOwnerId = 0;
        }
        if (bDetach)
            SharedObjMgr().DetachEntry(m_pEntry);
        m_pEntry = nullptr;
    }
    m_ownerThread = 0;
}

IMutex* CreateMutex(const char* name, bool bInitialOwner, bool* pbCreated, bool bForce)
{
    if (pbCreated)
        *pbCreated = false;
    // Deleted on each failure path below, so the caller gets a working handle or null.
    auto* mutex = new SharedObjectMutex();
    SharedObjectManager& mgr = SharedObjMgr();
    if (!mgr.Init(false))
    {
        delete mutex;
        return nullptr;
    }
    EAttachResult result;
    SharedObjectEntry* entry = mgr.BeginAttach(ESharedObjectType::Mutex, HashObjectName(name), &result);
    // These failure paths return without UnlockMgrMutex, which every path holding a record calls.
    if (!entry)
    {
        if (result == EAttachResult::LockFailed)
            Log(ELogLevel::Error, "Failed to LockMgrMutex in AllocMutex\n");
        else
            Log(ELogLevel::Error, "Failed to AllocMutex\n");
        delete mutex;
        return nullptr;
    }
    // An existing mutex is attached as it is: bInitialOwner is not applied, bForce only logs, and
    // *pbCreated stays false.
    if (result == EAttachResult::Existing)
    {
        mgr.UnlockMgrMutex();
        if (bForce)
            Log("Requested Force create but SharedObjectMutex already created\n");
        mutex->m_pEntry = entry;
        return mutex;
    }

    // A zeroed payload is an unlocked word with no owner.
    memset(&entry->payload, 0, sizeof(entry->payload));
    entry->recursionCount = 0;
    if (bInitialOwner)
    {
        // Taken before the type is published and while the manager lock is held, so no other
        // process can attach before the first owner holds it.
        const int r = LfMutexLockRobust(&entry->payload.mutex, nullptr);
        if (r != 0)
        {
            // Zeroing the payload and the record header up to it returns the record to the free
            // state before the lock is dropped.
            memset(&entry->payload, 0, sizeof(entry->payload));
            memset(entry, 0, offsetof(SharedObjectEntry, payload));
            mgr.UnlockMgrMutex();
            Log(ELogLevel::Error, "Failed to AllocMutex\n");
            delete mutex;
            return nullptr;
        }
        mutex->m_ownerThread = pthread_self();
        mutex->m_unOwnerId = CallerOwnerId();
    }
    // Published last with release order, so a reader that sees the type also sees the payload and
    // the owner.
    __atomic_store_n(&entry->type, static_cast<uint32_t>(ESharedObjectType::Mutex), __ATOMIC_RELEASE);
    mgr.UnlockMgrMutex();
    mutex->m_pEntry = entry;
    if (pbCreated)
        *pbCreated = true;
    return mutex;
}

// ---------------------------------------------------------------------------
// Event

SharedObjectEvent::~SharedObjectEvent()
{
    Destroy();
}

bool SharedObjectEvent::Wait(unsigned int timeoutMs)
{
    m_nStatus = 0;
    if (!m_pEntry)
    {
        m_nStatus = 1;
        return false;
    }
    SharedEventState* ev = &m_pEntry->payload.event;
    const uint32_t generation = Load(&ev->generation);
    // The value a waiter leaves behind: 1 for manual reset, so the event stays signalled for every
    // waiter, and 0 for auto-reset, so only one waiter takes each signal. The generation is read
    // first, so a later set is noticed even if it is reset again.
    const uint32_t consumed = __atomic_load_n(&ev->manualReset, __ATOMIC_ACQUIRE) ? 1u : 0u;

    // Any non-zero state counts as signalled, so a damaged word cannot make
    // a waiter spin.
    auto tryConsume = [&]
    {
        uint32_t c = Load(&ev->state);
        while (c != 0)
        {
            // On a failed exchange c holds the new value, and a value that became 0 ends the loop
            // with false.
            if (Cas(&ev->state, c, consumed))
                return true;
        }
        return false;
    };
    if (tryConsume())
        return true;
    // With no time to wait, a manual-reset event still counts as signalled when a set and a reset
    // happened after the generation was read; an auto-reset event returns false.
    if (timeoutMs == 0)
        return consumed && Load(&ev->generation) != generation;

    timespec storage;
    // One deadline for the whole wait, so repeated wake-ups do not extend it.
    const CFutexDeadline deadline(MillisecondsToTimespec(timeoutMs, &storage));
    for (;;)
    {
        const int err = FutexWaitSlice(&ev->state, 0, deadline);
        if (err == ETIMEDOUT)
            return false;
        // EAGAIN and EINTR count as wake-ups and lead to another try; other errors set status 1.
        if (err != 0 && err != EAGAIN && err != EINTR)
        {
            m_nStatus = 1;
            return false;
        }
        // Example: a waiter reads generation 4 and sleeps; SetEvent makes it 5, sets the state and
        // wakes all, then ResetEvent clears the state before the waiter runs. tryConsume fails,
        // but 5 != 4 returns true.
        if (tryConsume())
            return true;
        // A manual-reset set happened while this waiter slept, even if the
        // event was reset again since.
        if (Load(&ev->generation) != generation)
            return true;
    }
}

void SharedObjectEvent::SetEvent()
{
    if (!m_pEntry)
        return;
    SharedEventState* ev = &m_pEntry->payload.event;
    const bool bManual = __atomic_load_n(&ev->manualReset, __ATOMIC_ACQUIRE) != 0;
    // The generation is bumped before the state is set, so a woken waiter that finds the state
    // reset already sees the new generation.
    if (bManual)
        __atomic_fetch_add(&ev->generation, 1u, __ATOMIC_ACQ_REL);
    uint32_t expected = 0;
    // Only the change from 0 to 1 wakes, since no waiter sleeps while the state is non-zero.
    // Manual reset wakes every sleeper, auto-reset one.
    if (Cas(&ev->state, expected, 1))
        FutexWake(&ev->state, bManual ? INT_MAX : 1);
}

void SharedObjectEvent::ResetEvent()
{
    if (m_pEntry)
        __atomic_exchange_n(&m_pEntry->payload.event.state, 0u, __ATOMIC_ACQ_REL);
}

void SharedObjectEvent::Destroy()
{
    if (m_pEntry)
        SharedObjMgr().DetachEntry(m_pEntry);
    m_pEntry = nullptr;
}

IEvent* CreateEvent(const char* name, bool bManualReset, bool bInitialState, bool* pbCreated, bool bForce)
{
    if (pbCreated)
        *pbCreated = false;
    auto* event = new SharedObjectEvent();
    SharedObjectManager& mgr = SharedObjMgr();
    if (!mgr.Init(false))
    {
        delete event;
        return nullptr;
    }
    EAttachResult result;
    SharedObjectEntry* entry = mgr.BeginAttach(ESharedObjectType::Event, HashObjectName(name), &result);
    if (!entry)
    {
        delete event;
        return nullptr;
    }
    // An existing event keeps its own reset mode and state; bManualReset and bInitialState apply
    // only to a new record.
    if (result == EAttachResult::Existing)
    {
        mgr.UnlockMgrMutex();
        if (bForce)
            Log("Forced create but already created for SharedObjectEvent\n");
        event->m_pEntry = entry;
        return event;
    }
    // The generation keeps its value (0 in a freed record).
    SharedEventState* ev = &entry->payload.event;
    ev->manualReset = bManualReset ? 1 : 0;
    ev->state = bInitialState ? 1 : 0;
    __atomic_store_n(&entry->type, static_cast<uint32_t>(ESharedObjectType::Event), __ATOMIC_RELEASE);
    mgr.UnlockMgrMutex();
    event->m_pEntry = entry;
    if (pbCreated)
        *pbCreated = true;
    return event;
}

// ---------------------------------------------------------------------------
// Shared memory

PosixSharedMemory::~PosixSharedMemory()
{
    Destroy();
}

void PosixSharedMemory::Destroy()
{
    // Each step checks its own field, so this also tears down handles that CreateSharedMem left
    // partly set up.
    if (m_pEntry)
        SharedObjMgr().DetachEntry(m_pEntry);
    m_pEntry = nullptr;
    if (m_pData)
        munmap(m_pData, m_unSize);
    if (m_nDescriptor >= 0)
        close(m_nDescriptor);
    m_nDescriptor = -1;
    m_unSize = 0;
    m_pData = nullptr;
    m_szName[0] = '\0';
}

namespace
{
// Opens or creates the POSIX object of a block and makes sure it is at least
// `size` bytes long. The caller holds the table lock, so a creator has sized
// the object before any other process opens it.
int OpenBlock(const char* objectName, unsigned int size, int openMode, bool* pbCreatedHere)
{
    CStdDescriptorGuard guard;
    // O_EXCL tells a create apart from an open of an object that already exists.
    int fd = shm_open(objectName, openMode | O_CREAT | O_EXCL, 0777);
    if (fd >= 0)
    {
        *pbCreatedHere = true;
        // The file-creation mask is process-wide: instead of clearing it
        // around the create, the mode is set on the new descriptor.
        if (fchmod(fd, 0777) != 0)
            Log(ELogLevel::Warning, "fchmod of %s failed: %d\n", objectName, errno);
        // A new object starts at zero bytes, and only a read-write open can size it; a read-only
        // creator leaves it empty, and the size check below refuses it.
        if (openMode == O_RDWR && RetryOnEintr([&] { return ftruncate(fd, size); }) != 0)
        {
            Log(ELogLevel::Warning, "ftruncate of %s, %d, %u failed: %d", objectName, fd, size, errno);
            close(fd);
            return -1;
        }
    }
    else if (errno == EEXIST || errno == EACCES)
    {
        // The object is taken to exist and is opened without O_CREAT, which reports the real error
        // if it cannot be opened.
        fd = shm_open(objectName, openMode, 0);
        if (fd < 0)
        {
            Log(ELogLevel::Warning, "shm_open without O_CREAT of %s, %X failed: %d", objectName,
                static_cast<unsigned>(openMode), errno);
            return -1;
        }
    }
    else
    {
        Log(ELogLevel::Warning, "shm_open of %s, %X failed: %d", objectName, static_cast<unsigned>(openMode),
            errno);
        return -1;
    }

    struct stat st = {};
    if (fstat(fd, &st) != 0)
    {
        Log(ELogLevel::Warning, "fstat of %s failed: %d", objectName, errno);
        close(fd);
        return -1;
    }
    if (st.st_size < static_cast<off_t>(size))
    {
        if (openMode != O_RDWR)
        {
            // Mapping past the end of the object would fault on first touch.
            Log(ELogLevel::Warning, "shared memory %s is %lld bytes, shorter than the %u to map read-only",
                objectName, static_cast<long long>(st.st_size), size);
            close(fd);
            return -1;
        }
        // An object shorter than `size` is grown, so a caller asking for more than the creator did
        // still maps real bytes.
        if (RetryOnEintr([&] { return ftruncate(fd, size); }) != 0)
        {
            Log(ELogLevel::Warning, "ftruncate of %s, %d, %u failed: %d", objectName, fd, size, errno);
            close(fd);
            return -1;
        }
    }
    return fd;
}
} // namespace

ISharedMem* CreateSharedMem(const char* name, unsigned int size, ISharedMem::Access access, bool* pbCreated,
                            bool bForce)
{
    if (pbCreated)
        *pbCreated = false;
    int prot;
    int openMode;
    // IgnoredFlag is masked out; anything other than exactly ReadOnly or ReadWrite is refused
    // before any allocation.
    switch (access & ~static_cast<unsigned>(ISharedMem::IgnoredFlag))
    {
    case ISharedMem::ReadOnly:
        prot = PROT_READ;
        openMode = O_RDONLY;
        break;
    case ISharedMem::ReadWrite:
        prot = PROT_READ | PROT_WRITE;
        openMode = O_RDWR;
        break;
    default:
        Log("Bad Access flag on shared mem create: %s: %u\n", name ? name : "",
            static_cast<unsigned>(access));
        return nullptr;
    }

    auto* block = new PosixSharedMemory();
    const uint32_t hash = HashObjectName(name);
    // The POSIX object is named from the same hash that keys the table record.
    FormatSharedMemName(block->m_szName, sizeof(block->m_szName), hash);
    // Removing the old object makes OpenBlock create a fresh one; processes that already map the
    // old one keep it.
    if (bForce)
        shm_unlink(block->m_szName);

    SharedObjectManager& mgr = SharedObjMgr();
    if (!mgr.Init(false))
    {
        Log(ELogLevel::Error, "SharedObjMgr().Init() failed\n");
        delete block;
        return nullptr;
    }
    EAttachResult result;
    SharedObjectEntry* entry = mgr.BeginAttach(ESharedObjectType::SharedMem, hash, &result);
    if (!entry)
    {
        if (result == EAttachResult::LockFailed)
            Log(ELogLevel::Error, "AllocSharedMemory failed\n");
        delete block;
        return nullptr;
    }
    // A shared memory record has no payload to set up, so a new one is published at once.
    if (result == EAttachResult::New)
        __atomic_store_n(&entry->type, static_cast<uint32_t>(ESharedObjectType::SharedMem), __ATOMIC_RELEASE);
    block->m_pEntry = entry;

    bool bCreatedHere = false;
    // Opened under the manager lock, so a creator sizes the object before another process can
    // attach and open it.
    const int fd = OpenBlock(block->m_szName, size, openMode, &bCreatedHere);
    mgr.UnlockMgrMutex();
    // Reports whether this call created the POSIX object, not whether the table record is new.
    if (pbCreated && bCreatedHere)
        *pbCreated = true;
    if (fd < 0)
    {
        delete block; // detaches; the last detach unlinks the object
        return nullptr;
    }
    block->m_nDescriptor = fd;
    // The whole size is mapped; OpenBlock has made the object at least that long.
    void* data = mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED)
    {
        Log(ELogLevel::Warning, "mmap of %s failed: %d", block->m_szName, errno);
        delete block;
        return nullptr;
    }
    block->m_pData = data;
    // Set only after a successful map, so Destroy unmaps only what was mapped.
    block->m_unSize = size;
    return block;
}

// ---------------------------------------------------------------------------
// Namespaced creators and WaitMultiple

IMutex* CreateMutexWithNamespace(const std::string& name, bool bInitialOwner, bool* pbCreated)
{
    // The namespace is appended before hashing, so only names built with the same suffix meet the
    // same record.
    const std::string full = name + GetSharedResourceNamespace();
    return CreateMutex(full.c_str(), bInitialOwner, pbCreated, false);
}

IEvent* CreateEventWithNamespace(const std::string& name, bool bManualReset, bool bInitialState,
                                 bool* pbCreated)
{
    const std::string full = name + GetSharedResourceNamespace();
    return CreateEvent(full.c_str(), bManualReset, bInitialState, pbCreated, false);
}

ISharedMem* CreateSharedMemWithNamespace(const std::string& name, unsigned int size,
                                         ISharedMem::Access access, bool* pbCreated)
{
    const std::string full = name + GetSharedResourceNamespace();
    return CreateSharedMem(full.c_str(), size, access, pbCreated, false);
}

namespace
{
// A mutex taken over from a dead owner answers false but is held: for
// WaitMultiple that is an acquisition like any other, or the caller would
// never learn that it must release it.
bool WaitOne(ISyncObject* object, unsigned int timeoutMs)
{
    if (!object)
        return false;
    if (object->Wait(timeoutMs))
        return true;
    // Only a SharedObjectMutex can be held after a false answer; for other objects false means not
    // signalled.
    auto* mutex = dynamic_cast<SharedObjectMutex*>(object);
    return mutex && mutex->Status() == 1 && mutex->BOwnedByCallingThread();
}
} // namespace

int WaitMultiple(unsigned int timeoutMs, unsigned int count, ISyncObject* first, ...)
{
    // The array holds at most 7 objects; a null first object or a larger count gives -1. A count
    // of 0 still needs `first` and returns 0.
    if (!first || count > 7)
        return -1;
    ISyncObject* objects[7] = {first};
    va_list args;
    va_start(args, first);
    for (unsigned i = 1; i < count; ++i)
        objects[i] = va_arg(args, ISyncObject*);
    va_end(args);
    if (count == 0)
        return 0;

    // A first pass in order without waiting, so when several are ready the lowest index wins; the
    // result is that 1-based index.
    for (unsigned i = 0; i < count; ++i)
        if (WaitOne(objects[i], 0))
            return static_cast<int>(i + 1);
    if (timeoutMs == 0)
        return 0;

    const uint64_t start = MonotonicMs();
    for (;;)
    {
        // kInfiniteTimeout never expires. Otherwise the end is checked only between slices, so the
        // return can come up to one slice late. Example: 25 ms waits at 0, 10 and 20 ms and
        // returns 0 at about 30 ms.
        if (timeoutMs != kInfiniteTimeout && MonotonicMs() - start >= timeoutMs)
            return 0;
        // Only the first object is slept on, in slices of at most 10 ms; the others are polled
        // between slices, so they are seen up to about 10 ms after they become ready.
        if (WaitOne(objects[0], timeoutMs < 10 ? timeoutMs : 10))
            return 1;
        for (unsigned i = 1; i < count; ++i)
            if (WaitOne(objects[i], 0))
                return static_cast<int>(i + 1);
    }
}
} // namespace IPC
