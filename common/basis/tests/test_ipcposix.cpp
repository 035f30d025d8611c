/*
 * Tests the shared mutex, event and shared-memory objects of the IPC namespace across threads and
 * forked processes. Each mutex or event handle attaches to a named record in a shared table. The
 * tests read that table raw at fixed offsets to check the type, name hash, lock word, generation
 * and flag the code writes. They cover creation flags, nesting and ownership, recovery from an
 * owner killed while holding, and destruction of held handles. They also cover the limit on
 * attached handles, auto- and manual-reset events, waiting on several objects, shared-memory
 * access modes and lifetime, and namespaced names.
 */
#include "ipcposix.h"

#include "ipctesthelpers.h"
#include "sharedresourcenamespace.h"
#include "threadtools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace IPC;
using namespace ipctest; // the shared child, pipe, table and recorder helpers

namespace
{
// Each test starts in the test namespace with a private table, so records made here do not meet
// those of other test processes.
class IpcObjects : public ::testing::Test
{
protected:
    void SetUp() override { InitSharedResourceNamespaceForTest(); }

    // A name no other test process uses.
    std::string Name(const char* what) const { return std::string(what) + "_" + std::to_string(getpid()); }

    // The shared table for this test; CRawTable opens it by name to read records as raw bytes.
    CPrivateTable m_table;
};

// Runs fn on a new thread and waits for it. Mutex ownership is per thread, so this lets a test act
// as a thread that does not hold the mutex. The result starts value-initialised and is written
// before join returns.
template <typename Fn>
auto OnOtherThread(Fn fn)
{
    decltype(fn()) result{};
    std::thread([&] { result = fn(); }).join();
    return result;
}

// The calling thread's id cut by kLfOwnerMask, for comparison with the raw lock word.
uint32_t MyTid()
{
    return static_cast<uint32_t>(ThreadGetCurrentId()) & kLfOwnerMask;
}

// Byte offset of an entry within the raw table, found from the entry's index in the object
// manager.
size_t EntryOffset(const SharedObjectEntry* entry)
{
    return CRawTable::Entry(static_cast<uint32_t>(SharedObjMgr().IndexOf(entry)));
}

TEST_F(IpcObjects, MutexInitialOwnerAndCreatedFlag)
{
    CLogRecorder log;
    const std::string name = Name("m");
    bool bCreated = false;
    std::unique_ptr<IMutex> owner(CreateMutex(name.c_str(), true, &bCreated, false));
    ASSERT_TRUE(owner);
    EXPECT_TRUE(bCreated);

    CRawTable raw(m_table.Name());
    const auto* entry = static_cast<SharedObjectMutex*>(owner.get())->Entry();
    const size_t at = EntryOffset(entry);
    // The record's first word is 1 for a mutex (the events below read 2), and the next word is the
    // name hash. Offset 80 holds the owner when the creator asked to own the mutex.
    EXPECT_EQ(raw.U32(at), 1u);
    EXPECT_EQ(raw.U32(at + 4), HashObjectName(name.c_str()));
    EXPECT_EQ(raw.U32(at + 80), MyTid()) << "lock word";

    // The same call on an existing name neither creates nor acquires.
    EXPECT_TRUE(OnOtherThread(
        [&]
        {
            // Starts true, so the test shows the call clears it for an existing name.
            bool bCreated2 = true;
            std::unique_ptr<IMutex> other(CreateMutex(name.c_str(), true, &bCreated2, true));
            // Wait(0) fails because the main thread still holds the mutex.
            return other && !bCreated2 && !other->Wait(0);
        }));
    // Force-creating an existing name is logged once and not done.
    EXPECT_EQ(log.Count("Requested Force create but SharedObjectMutex already created"), 1u);
    owner->Release();
    // Release clears the lock word.
    EXPECT_EQ(raw.U32(at + 80), 0u);
}

TEST_F(IpcObjects, MutexNestsAndOnlyItsOwnerReleases)
{
    CLogRecorder log;
    const std::string name = Name("m");
    // a and b are two handles to the same name in the same thread.
    std::unique_ptr<IMutex> a(CreateMutex(name.c_str(), false, nullptr, false));
    std::unique_ptr<IMutex> b(CreateMutex(name.c_str(), false, nullptr, false));
    ASSERT_TRUE(a && b);
    // A fresh handle on another thread tries to take the mutex at once, and gives it back if it
    // got it.
    auto otherGets = [&]
    {
        return OnOtherThread(
            [&]
            {
                std::unique_ptr<IMutex> c(CreateMutex(name.c_str(), false, nullptr, false));
                const bool got = c->Wait(0);
                if (got)
                    c->Release();
                return got;
            });
    };

    ASSERT_TRUE(a->Wait(kInfiniteTimeout));
    ASSERT_TRUE(b->Wait(0)) << "a second handle in the owning thread nests";
    ASSERT_TRUE(a->Wait(100));
    CRawTable raw(m_table.Name());
    // After three acquisitions in one thread, the word at offset 144 reads 2.
    EXPECT_EQ(raw.U32(EntryOffset(static_cast<SharedObjectMutex*>(a.get())->Entry()) + 144), 2u);

    // A thread that does not own it can neither take nor release it.
    EXPECT_TRUE(OnOtherThread(
        [&]
        {
            // A release from a thread that is not the owner is refused and logged.
            a->Release();
            return static_cast<SharedObjectMutex*>(a.get())->Status() == 1;
        }));
    EXPECT_EQ(log.Count("Error on Release(): Not the lock owner("), 1u);
    // Three acquisitions need three releases, through either handle. Other threads fail after 0, 1
    // and 2 releases and succeed after the third.
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_FALSE(otherGets()) << "free after " << i << " releases";
        (i == 1 ? b : a)->Release();
    }
    EXPECT_TRUE(otherGets());
}

// Killed while holding: the next Wait, and a waiter already asleep in
// another process, take the mutex over and say so.
TEST_F(IpcObjects, MutexOwnerKilled)
{
    CLogRecorder log;
    const std::string name = Name("m");
    std::unique_ptr<IMutex> mine(CreateMutex(name.c_str(), false, nullptr, false));
    ASSERT_TRUE(mine);

    // The first pass has the next Wait here find the killed owner. The second has a waiter already
    // asleep in another process when the owner dies.
    for (bool bSleepingWaiter : {false, true})
    {
        CPipe ready, result;
        // The child takes the mutex, signals, and pause() keeps it holding until it is killed.
        const pid_t owner = ForkChild(
            [&]
            {
                std::unique_ptr<IMutex> m(CreateMutex(name.c_str(), false, nullptr, false));
                if (!m || !m->Wait(kInfiniteTimeout))
                    return 1;
                ready.Send();
                pause();
                return 0;
            });
        // Once the child's byte arrives, the child holds the mutex.
        ASSERT_EQ(ready.Receive(), 'x');
        pid_t waiter = -1;
        if (bSleepingWaiter)
        {
            waiter = ForkChild(
                [&]
                {
                    std::unique_ptr<IMutex> m(CreateMutex(name.c_str(), false, nullptr, false));
                    const bool r = m->Wait(kInfiniteTimeout);
                    const int status = static_cast<SharedObjectMutex*>(m.get())->Status();
                    // A takeover shows as Wait returning false with Status 1, reported as 't'.
                    result.Send(!r && status == 1 ? 't' : 'n');
                    m->Release();
                    return 0;
                });
            // Gives the waiter time to be asleep in Wait before the owner dies.
            usleep(200 * 1000);
        }
        // A child killed by SIGKILL is reported as 128 plus the signal number.
        EXPECT_EQ(KillAndWait(owner), 128 + SIGKILL);
        if (bSleepingWaiter)
        {
            EXPECT_EQ(result.Receive(), 't') << "the sleeping waiter did not report a takeover";
            EXPECT_EQ(WaitExit(waiter), 0);
            // The waiter released the recovered mutex, so this handle takes it at once.
            ASSERT_TRUE(mine->Wait(0));
        }
        else
        {
            // Here the Wait itself recovers the mutex: it returns false, yet the calling thread
            // now owns it, and the recovery is logged once.
            EXPECT_FALSE(mine->Wait(kInfiniteTimeout));
            EXPECT_EQ(static_cast<SharedObjectMutex*>(mine.get())->Status(), 1);
            EXPECT_EQ(log.Count("IPC: recovering abandoned mutex"), 1u);
            EXPECT_TRUE(static_cast<SharedObjectMutex*>(mine.get())->BOwnedByCallingThread());
        }
        // After the release another thread can take it, so recovery leaves the mutex in a normal
        // state.
        mine->Release();
        EXPECT_TRUE(OnOtherThread(
            [&]
            {
                std::unique_ptr<IMutex> m(CreateMutex(name.c_str(), false, nullptr, false));
                return m->Wait(0);
            }));
    }
}

// A handle destroyed while its thread holds the mutex releases it first, so
// the thread's robust list never points into a cleared record.
TEST_F(IpcObjects, DestroyingAHeldMutexReleasesIt)
{
    CLogRecorder log;
    CAssertCounter asserts;
    const std::string name = Name("m");
    // This thread's Linux robust list is empty when its head points back at itself, which the
    // checks below compare against.
    RobustListHead* head = GetThreadRobustListHead();
    const uintptr_t empty = reinterpret_cast<uintptr_t>(&head->list);

    // Created owned and then taken again, so it is held at delete time.
    IMutex* last = CreateMutex(name.c_str(), true, nullptr, false);
    ASSERT_TRUE(last);
    ASSERT_TRUE(last->Wait(0));
    SharedObjectEntry* entry = static_cast<SharedObjectMutex*>(last)->Entry();
    delete last; // the only handle: its record is freed
    // Deleting a held handle logs once and takes the mutex off the robust list. With no other
    // handle, it also clears the record's type to 0.
    EXPECT_EQ(log.Count("Destroying a held mutex"), 1u);
    EXPECT_EQ(head->list, empty);
    EXPECT_EQ(entry->type, 0u);

    std::unique_ptr<IMutex> kept(CreateMutex(name.c_str(), false, nullptr, false));
    IMutex* held = CreateMutex(name.c_str(), false, nullptr, false);
    ASSERT_TRUE(held->Wait(0));
    // Destroy on a held handle releases it while kept still holds the record, so another thread
    // can take the mutex.
    held->Destroy();
    EXPECT_EQ(head->list, empty);
    EXPECT_TRUE(OnOtherThread([&] { return kept->Wait(0); }));
    delete held;
    // None of this may raise an assertion.
    EXPECT_EQ(asserts.Count(), 0u);

    // Destroyed by another thread while its holder keeps it: the record is
    // not cleared under the holder, whose death is then seen as usual.
    const std::string other = Name("m2");
    IMutex* handle = CreateMutex(other.c_str(), false, nullptr, false);
    SharedObjectEntry* otherEntry = static_cast<SharedObjectMutex*>(handle)->Entry();
    CPipe held2, go;
    std::thread holder(
        [&]
        {
            handle->Wait(kInfiniteTimeout);
            held2.Send();
            go.Receive(); // then ends while holding it
        });
    ASSERT_EQ(held2.Receive(), 'x');
    // Deleted from the main thread while the holder thread still owns the mutex.
    delete handle;
    // The record keeps its type and a non-zero lock word instead of being cleared under the
    // holder.
    EXPECT_EQ(otherEntry->type, static_cast<uint32_t>(ESharedObjectType::Mutex));
    EXPECT_NE(otherEntry->payload.mutex.lockWord, 0u);
    go.Send();
    holder.join();
    // A new handle attaches to the same record.
    std::unique_ptr<IMutex> again(CreateMutex(other.c_str(), false, nullptr, false));
    EXPECT_EQ(static_cast<SharedObjectMutex*>(again.get())->Entry(), otherEntry);
    // The holder ended while holding, so this Wait returns false yet leaves the caller owning the
    // mutex, as after an owner's death.
    EXPECT_FALSE(again->Wait(0));
    EXPECT_TRUE(static_cast<SharedObjectMutex*>(again.get())->BOwnedByCallingThread()) << "not taken over";
    again->Release();
    EXPECT_EQ(asserts.Count(), 0u);
}

// Each record has 16 attach records; a seventeenth handle is refused rather
// than left uncounted.
TEST_F(IpcObjects, SeventeenthHandleIsRefused)
{
    CLogRecorder log;
    const std::string name = Name("e");
    std::vector<std::unique_ptr<IEvent>> handles;
    // kSharedObjectMaxAttach handles fill every attach record of one event.
    for (int i = 0; i < kSharedObjectMaxAttach; ++i)
    {
        handles.emplace_back(CreateEvent(name.c_str(), false, false, nullptr, false));
        ASSERT_TRUE(handles.back()) << i;
    }
    // The next handle is refused with null and a log line.
    EXPECT_EQ(CreateEvent(name.c_str(), false, false, nullptr, false), nullptr);
    EXPECT_EQ(log.Count("already has 16 open handles"), 1u);
    SharedObjectEntry* entry = static_cast<SharedObjectEvent*>(handles[0].get())->Entry();
    EXPECT_EQ(entry->refCount, 16u);
    // Dropping one handle frees its attach record for the next one, so the count stays at 16.
    handles.pop_back();
    handles.emplace_back(CreateEvent(name.c_str(), false, false, nullptr, false));
    EXPECT_TRUE(handles.back());
    EXPECT_EQ(entry->refCount, 16u);
    handles.clear();
    // Clearing the last handle frees the record.
    EXPECT_EQ(entry->type, 0u);
}

// Waits in child processes; each reports its result as one byte.
pid_t SpawnEventWaiter(const std::string& name, unsigned timeoutMs, CPipe& ready, CPipe& result)
{
    return ForkChild(
        [&name, timeoutMs, &ready, &result]
        {
            std::unique_ptr<IEvent> e(CreateEvent(name.c_str(), false, false, nullptr, false));
            if (!e)
                return 1;
            // ready is sent before the Wait, so the parent knows the child has opened the event.
            // The result byte is 'y' if the Wait succeeded, else 'n'.
            ready.Send();
            result.Send(e->Wait(timeoutMs) ? 'y' : 'n');
            return 0;
        });
}

TEST_F(IpcObjects, EventsAcrossProcesses)
{
    struct Case
    {
        bool bManual;
        const char* what;
    };
    // Runs the same steps for an auto-reset and a manual-reset event.
    for (const Case& c : {Case{false, "auto"}, Case{true, "manual"}})
    {
        SCOPED_TRACE(c.what);
        const std::string name = Name(c.what);
        bool bCreated = false;
        std::unique_ptr<IEvent> e(CreateEvent(name.c_str(), c.bManual, false, &bCreated, false));
        ASSERT_TRUE(e && bCreated);
        CRawTable raw(m_table.Name());
        const size_t at = EntryOffset(static_cast<SharedObjectEvent*>(e.get())->Entry());
        EXPECT_EQ(raw.U32(at), 2u);
        // Byte 88 of the record is 1 for manual reset and 0 for auto reset.
        EXPECT_EQ(raw.Bytes()[at + 88], c.bManual ? 1 : 0);

        CPipe ready, result;
        const pid_t w1 = SpawnEventWaiter(name, 20000, ready, result);
        const pid_t w2 = SpawnEventWaiter(name, 20000, ready, result);
        ASSERT_EQ(ready.Receive(), 'x');
        ASSERT_EQ(ready.Receive(), 'x');
        // Lets both waiters fall asleep before the set.
        usleep(200 * 1000);
        e->SetEvent();
        EXPECT_EQ(result.Receive(), 'y');
        if (c.bManual)
        {
            EXPECT_EQ(result.Receive(), 'y');
            // One set bumps the generation word to 1 and wakes both waiters.
            EXPECT_EQ(raw.U32(at + 84), 1u) << "generation";
            EXPECT_TRUE(e->Wait(0));
            EXPECT_TRUE(e->Wait(0)) << "a manual-reset event stays signalled";
            e->ResetEvent();
            EXPECT_FALSE(e->Wait(0));
        }
        else
        {
            // An auto-reset set wakes one waiter only: no second byte arrives within 500 ms, and
            // the word at offset 80 is back to 0.
            EXPECT_EQ(result.Receive(500), -1) << "one set released two waiters";
            EXPECT_EQ(raw.U32(at + 80), 0u) << "the signal was not consumed";
            // A second set releases the other waiter and is consumed too.
            e->SetEvent();
            EXPECT_EQ(result.Receive(), 'y');
            EXPECT_FALSE(e->Wait(0));
        }
        // Each waiter must exit with 0.
        EXPECT_EQ(WaitExit(w1), 0);
        EXPECT_EQ(WaitExit(w2), 0);
    }
}

TEST_F(IpcObjects, EventWakeUpsThatMustNotBeMissed)
{
    const std::string name = Name("e");
    std::unique_ptr<IEvent> e(CreateEvent(name.c_str(), true, false, nullptr, false));
    ASSERT_TRUE(e);
    // Raw pointer to the event's shared state, for writing it directly below.
    SharedEventState* state = &static_cast<SharedObjectEvent*>(e.get())->Entry()->payload.event;

    // Set and reset again while the waiter sleeps: it still wakes with true.
    {
        CPipe ready, result;
        const pid_t w = SpawnEventWaiter(name, 20000, ready, result);
        ASSERT_EQ(ready.Receive(), 'x');
        usleep(200 * 1000);
        e->SetEvent();
        // The reset comes right after the set, before the waiter can run; the waiter must still
        // return true.
        e->ResetEvent();
        EXPECT_EQ(result.Receive(), 'y');
        EXPECT_EQ(WaitExit(w), 0);
    }
    // A setter that died between setting the state and waking the sleepers
    // (here: the state written, no wake): the waiter notices on its own.
    {
        CPipe ready, result;
        const pid_t w = SpawnEventWaiter(name, 20000, ready, result);
        ASSERT_EQ(ready.Receive(), 'x');
        usleep(200 * 1000);
        // Writes the set state without waking anyone.
        __atomic_store_n(&state->state, 1u, __ATOMIC_RELEASE);
        // The 15 s receive limit is shorter than the waiter's 20 s Wait, so only a waiter that
        // finds the state by itself passes.
        EXPECT_EQ(result.Receive(15000), 'y');
        EXPECT_EQ(WaitExit(w), 0);
    }
    e->ResetEvent();
    EXPECT_FALSE(e->Wait(50));
}

TEST_F(IpcObjects, WaitMultiple)
{
    std::vector<std::unique_ptr<IEvent>> events;
    for (int i = 0; i < 8; ++i)
        events.emplace_back(
            CreateEvent(Name(("e" + std::to_string(i)).c_str()).c_str(), false, false, nullptr, false));
    IEvent* e[8];
    for (int i = 0; i < 8; ++i)
        e[i] = events[i].get();

    // Eight objects are refused with -1, and so is a null object.
    EXPECT_EQ(WaitMultiple(0, 8, e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7]), -1);
    EXPECT_EQ(WaitMultiple(0, 1, nullptr), -1);
    // Nothing is set, so 0 means a time-out; this holds for a zero and a 50 ms limit, and a count
    // of 0 also gives 0.
    EXPECT_EQ(WaitMultiple(0, 3, e[0], e[1], e[2]), 0);
    EXPECT_EQ(WaitMultiple(50, 3, e[0], e[1], e[2]), 0);
    EXPECT_EQ(WaitMultiple(50, 0, e[0]), 0);
    e[2]->SetEvent();
    // A success gives the 1-based position of the signalled object, e.g. 3 for e[2]. Being
    // auto-reset, the event is consumed by this wait.
    EXPECT_EQ(WaitMultiple(0, 3, e[0], e[1], e[2]), 3);
    EXPECT_EQ(WaitMultiple(0, 3, e[0], e[1], e[2]), 0) << "the auto-reset signal was not consumed";
    std::thread setter(
        [&]
        {
            usleep(100 * 1000);
            e[6]->SetEvent();
        });
    // An infinite wait over seven events returns 7 when the other thread sets e[6] after 100 ms.
    EXPECT_EQ(WaitMultiple(kInfiniteTimeout, 7, e[0], e[1], e[2], e[3], e[4], e[5], e[6]), 7);
    setter.join();

    // A mutex whose owner died is acquired, and reported, like any other.
    const std::string mutexName = Name("m");
    std::unique_ptr<IMutex> m(CreateMutex(mutexName.c_str(), false, nullptr, false));
    CPipe ready;
    const pid_t owner = ForkChild(
        [&]
        {
            std::unique_ptr<IMutex> held(CreateMutex(mutexName.c_str(), true, nullptr, false));
            held->Wait(0);
            ready.Send();
            pause();
            return 0;
        });
    ASSERT_EQ(ready.Receive(), 'x');
    // The event is unset and the child holds the mutex, so the wait gives 0.
    EXPECT_EQ(WaitMultiple(0, 2, e[0], m.get()), 0);
    KillAndWait(owner);
    // After the kill the mutex is taken over and reported as position 2.
    EXPECT_EQ(WaitMultiple(5000, 2, e[0], m.get()), 2);
    m->Release();
    // One Release frees it: another thread can then take it.
    EXPECT_TRUE(OnOtherThread([&] { return m->Wait(0); })) << "still held after one release";
}

TEST_F(IpcObjects, SharedMemoryAccessModes)
{
    CLogRecorder log;
    const std::string name = Name("s");
    // Access values 0, 3 and 8 are all refused; the log line for 3 is checked below.
    for (unsigned bad : {0u, 3u, 8u})
        EXPECT_EQ(CreateSharedMem(name.c_str(), 64, static_cast<ISharedMem::Access>(bad), nullptr, false),
                  nullptr);
    EXPECT_EQ(log.Count("Bad Access flag on shared mem create: " + name + ": 3"), 1u);

    bool bCreated = false;
    std::unique_ptr<ISharedMem> rw(
        CreateSharedMem(name.c_str(), 4096, static_cast<ISharedMem::Access>(6), &bCreated, false));
    ASSERT_TRUE(rw && rw->IsValid());
    EXPECT_TRUE(bCreated);
    // New memory reads zero up to its last byte.
    EXPECT_EQ(static_cast<unsigned char*>(rw->Pointer())[4095], 0);
    strcpy(static_cast<char*>(rw->Pointer()), "hello");
    std::unique_ptr<ISharedMem> ro(
        CreateSharedMem(name.c_str(), 4096, static_cast<ISharedMem::Access>(5), &bCreated, false));
    ASSERT_TRUE(ro && ro->IsValid());
    // The second open finds the existing object and sees what the first wrote.
    EXPECT_FALSE(bCreated);
    EXPECT_STREQ(static_cast<const char*>(ro->Pointer()), "hello");

    // A read-only opener asking for more than the object has is refused; a
    // read-write opener grows it.
    EXPECT_EQ(CreateSharedMem(name.c_str(), 8192, ISharedMem::ReadOnly, nullptr, false), nullptr);
    EXPECT_EQ(log.Count("shorter than the 8192 to map read-only"), 1u);
    std::unique_ptr<ISharedMem> bigger(
        CreateSharedMem(name.c_str(), 8192, ISharedMem::ReadWrite, nullptr, false));
    ASSERT_TRUE(bigger);
    // The grown handle can write its last byte, and the earlier contents stay.
    static_cast<char*>(bigger->Pointer())[8191] = 'z';
    EXPECT_STREQ(static_cast<const char*>(bigger->Pointer()), "hello");

    // A read-only creator of a new name has nothing to map and leaves
    // nothing behind.
    const std::string fresh = Name("ro");
    EXPECT_EQ(CreateSharedMem(fresh.c_str(), 64, ISharedMem::ReadOnly, nullptr, false), nullptr);
    char object[128];
    // Builds the object name from the hash of the given name, so the test can look for the object
    // directly.
    FormatSharedMemName(object, sizeof(object), HashObjectName(fresh.c_str()));
    EXPECT_FALSE(ipctest::BShmExists(object));
}

TEST_F(IpcObjects, SharedMemoryBetweenProcessesAndItsLastUser)
{
    const std::string name = Name("s");
    char object[128];
    FormatSharedMemName(object, sizeof(object), HashObjectName(name.c_str()));
    bool bCreated = false;
    std::unique_ptr<ISharedMem> mine(
        CreateSharedMem(name.c_str(), 1 << 16, ISharedMem::ReadWrite, &bCreated, false));
    ASSERT_TRUE(mine);
    EXPECT_TRUE(bCreated);
    // The handle's object name matches the one built from the hash.
    EXPECT_STREQ(static_cast<PosixSharedMemory*>(mine.get())->ObjectName(), object);
    // volatile, so each read goes to the shared memory and sees the child's writes.
    auto* bytes = static_cast<volatile char*>(mine->Pointer());
    bytes[0] = 'p';

    CPipe step;
    const pid_t child = ForkChild(
        [&]
        {
            bool bCreatedThere = true;
            std::unique_ptr<ISharedMem> theirs(
                CreateSharedMem(name.c_str(), 1 << 16, ISharedMem::ReadWrite, &bCreatedThere, false));
            // The child must find the object already there and see 'p'; it then writes the last
            // byte, index 65535 of the 1 << 16 bytes.
            if (!theirs || bCreatedThere || static_cast<char*>(theirs->Pointer())[0] != 'p')
                return 1;
            static_cast<char*>(theirs->Pointer())[65535] = 'c';
            step.Send();
            return 0; // the handle is destroyed on the way out
        });
    EXPECT_EQ(step.Receive(), 'x');
    EXPECT_EQ(WaitExit(child), 0);
    EXPECT_EQ(bytes[65535], 'c');
    // The child's handle closing does not remove the object while this process still uses it.
    EXPECT_TRUE(ipctest::BShmExists(object));

    // bForce starts from a fresh object; the older mapping keeps the old one.
    std::unique_ptr<ISharedMem> forced(
        CreateSharedMem(name.c_str(), 1 << 16, ISharedMem::ReadWrite, &bCreated, true));
    ASSERT_TRUE(forced);
    EXPECT_TRUE(bCreated);
    // The forced object starts zeroed, while the older mapping still reads 'p'.
    EXPECT_EQ(static_cast<char*>(forced->Pointer())[0], 0);
    EXPECT_EQ(bytes[0], 'p');

    mine.reset();
    // With forced still open the object stays; it goes away when the last handle closes.
    EXPECT_TRUE(ipctest::BShmExists(object));
    forced.reset();
    EXPECT_FALSE(ipctest::BShmExists(object)) << "the last user did not unlink the block";
}

TEST_F(IpcObjects, NamespacedNames)
{
    const std::string base = Name("ns");
    std::unique_ptr<IEvent> plain(CreateEvent((base + "_TEST").c_str(), true, false, nullptr, false));
    bool bCreated = true;
    // Starts true, so the test shows the call clears it. The namespaced name resolves to base plus
    // "_TEST" here, which plain already created.
    std::unique_ptr<IEvent> spaced(CreateEventWithNamespace(base, false, false, &bCreated));
    ASSERT_TRUE(plain && spaced);
    EXPECT_FALSE(bCreated);
    plain->SetEvent();
    // A set through plain is seen through spaced, so both name one object.
    EXPECT_TRUE(spaced->Wait(0));

    std::unique_ptr<IMutex> m(CreateMutexWithNamespace(base, false, &bCreated));
    ASSERT_TRUE(m);
    EXPECT_TRUE(bCreated);
    // The namespaced mutex is stored under the hash of base plus "_TEST".
    EXPECT_EQ(static_cast<SharedObjectMutex*>(m.get())->Entry()->nameHash,
              HashObjectName((base + "_TEST").c_str()));
    std::unique_ptr<ISharedMem> s(CreateSharedMemWithNamespace(base, 16, ISharedMem::ReadWrite, &bCreated));
    ASSERT_TRUE(s);
    EXPECT_TRUE(bCreated);
}
} // namespace
