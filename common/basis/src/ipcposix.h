// Named cross-process objects for every process of the runtime: recursive
// mutexes that the next waiter takes over when their owner dies, manual- and
// auto-reset events, and shared-memory blocks. Each lives in a record of the
// shared object table (sharedobjectmanager.h); a mutex or an event keeps its
// whole state there and sleeps on futexes, a block keeps its attach count
// there so the last user, or the sweep after its death, unlinks it. Callers
// own what the Create functions return and delete it when done.
#pragma once

#include "sharedobjectmanager.h"

#include <pthread.h>

#include <cstdint>
#include <string>

namespace IPC
{
class ISyncObject
{
public:
    // Milliseconds; 0 only tries, 0xFFFFFFFF waits without limit.
    virtual bool Wait(unsigned int timeoutMs) = 0;
    // Detaches early and leaves an inert object.
    virtual void Destroy() = 0;
    virtual ~ISyncObject() = default;
    // Always null on this platform.
    virtual void* GetOpaque() const = 0;
};

class IMutex : public ISyncObject
{
public:
    virtual void Release() = 0;
};

class IEvent : public ISyncObject
{
public:
    virtual void SetEvent() = 0;
    virtual void ResetEvent() = 0;
};

constexpr unsigned int kInfiniteTimeout = 0xFFFFFFFFu;

class SharedObjectMutex : public IMutex
{
public:
    SharedObjectMutex() = default;
    ~SharedObjectMutex() override;
    SharedObjectMutex(const SharedObjectMutex&) = delete;
    SharedObjectMutex& operator=(const SharedObjectMutex&) = delete;

    // True when the calling thread holds it. False with the mutex held after
    // taking it over from a dead owner: the data it guards may be
    // half-written; the status flag is then 1.
    bool Wait(unsigned int timeoutMs) override;
    void Destroy() override;
    void* GetOpaque() const override { return nullptr; }
    void Release() override;

    int Status() const { return m_nStatus; }
    bool BOwnedByCallingThread() const;
    SharedObjectEntry* Entry() const { return m_pEntry; }

private:
    friend IMutex* CreateMutex(const char*, bool, bool*, bool);

    int m_nStatus = 0;
    SharedObjectEntry* m_pEntry = nullptr;
    pthread_t m_ownerThread = 0;
    uint32_t m_unOwnerId = 0; // the lock word value of that thread
};

class SharedObjectEvent : public IEvent
{
public:
    SharedObjectEvent() = default;
    ~SharedObjectEvent() override;
    SharedObjectEvent(const SharedObjectEvent&) = delete;
    SharedObjectEvent& operator=(const SharedObjectEvent&) = delete;

    bool Wait(unsigned int timeoutMs) override;
    void Destroy() override;
    void* GetOpaque() const override { return nullptr; }
    void SetEvent() override;
    void ResetEvent() override;

    int Status() const { return m_nStatus; }
    SharedObjectEntry* Entry() const { return m_pEntry; }

private:
    friend IEvent* CreateEvent(const char*, bool, bool, bool*, bool);

    int m_nStatus = 0;
    SharedObjectEntry* m_pEntry = nullptr;
};

class ISharedMem
{
public:
    // 1 read-only, 2 read-write; the bit 4 may be added and is ignored.
    enum Access : unsigned int
    {
        ReadOnly = 1,
        ReadWrite = 2,
        IgnoredFlag = 4,
    };

    virtual bool IsValid() const = 0;
    virtual void* Pointer() const = 0;
    virtual void* GetOpaque() const = 0;
    virtual void Destroy() = 0;
    virtual ~ISharedMem() = default;
};

class PosixSharedMemory : public ISharedMem
{
public:
    PosixSharedMemory() = default;
    ~PosixSharedMemory() override;
    PosixSharedMemory(const PosixSharedMemory&) = delete;
    PosixSharedMemory& operator=(const PosixSharedMemory&) = delete;

    bool IsValid() const override { return m_pData != nullptr; }
    void* Pointer() const override { return m_pData; }
    void* GetOpaque() const override { return nullptr; }
    void Destroy() override;

    uint32_t Size() const { return m_unSize; }
    const char* ObjectName() const { return m_szName; }
    SharedObjectEntry* Entry() const { return m_pEntry; }

private:
    friend ISharedMem* CreateSharedMem(const char*, unsigned int, ISharedMem::Access, bool*, bool);

    int m_nDescriptor = -1;
    uint32_t m_unSize = 0;
    void* m_pData = nullptr; // null when not mapped
    char m_szName[128] = {};
    SharedObjectEntry* m_pEntry = nullptr;
};

// `pbCreated` (may be null) is true only when a new table record was made.
// With bForce an existing object is returned all the same, after a message.
IMutex* CreateMutex(const char* name, bool bInitialOwner, bool* pbCreated, bool bForce);
IEvent* CreateEvent(const char* name, bool bManualReset, bool bInitialState, bool* pbCreated, bool bForce);
// `pbCreated` is true when this call created the POSIX object. A read-write
// opener grows a shorter existing object to `size`; a read-only opener of a
// shorter one fails. With bForce the POSIX object is unlinked first.
ISharedMem* CreateSharedMem(const char* name, unsigned int size, ISharedMem::Access access, bool* pbCreated,
                            bool bForce);

// The same with the shared resource namespace appended to the name.
IMutex* CreateMutexWithNamespace(const std::string& name, bool bInitialOwner, bool* pbCreated);
IEvent* CreateEventWithNamespace(const std::string& name, bool bManualReset, bool bInitialState,
                                 bool* pbCreated);
ISharedMem* CreateSharedMemWithNamespace(const std::string& name, unsigned int size,
                                         ISharedMem::Access access, bool* pbCreated);

// Waits until one of `count` objects (`first`, then count - 1 more
// ISyncObject pointers) is signalled or acquired; returns its 1-based
// position, 0 on time-out (and for count 0), -1 when `first` is null or
// count is above 7. A mutex taken over from a dead owner counts as acquired.
int WaitMultiple(unsigned int timeoutMs, unsigned int count, ISyncObject* first, ...);
} // namespace IPC
