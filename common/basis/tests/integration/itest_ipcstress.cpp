// Several processes create, lock, signal and destroy named mutexes, events
// and shared-memory blocks in a loop while the test kills random ones with
// SIGKILL and starts new ones. Afterwards nothing may be stuck, every
// takeover of a dead holder's mutex must have been reported, and the table
// and /dev/shm must hold nothing of the dead.
//
// DIVIDIV_IPC_STRESS_SECONDS sets the running time (default 5 s, 60 s when CI
// is set).
#include "ipcposix.h"

#include "../ipctesthelpers.h"
#include "logrouter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>

using namespace IPC;
using ipctest::CPrivateTable;
using ipctest::ForkChild;
using ipctest::KillAndWait;

namespace
{
constexpr int kWorkers = 6;
constexpr int kMutexes = 4;
constexpr int kEvents = 4;
constexpr int kBlocks = 4;
constexpr uint32_t kBlockSize = 4096;

struct StressShared
{
    std::atomic<int> stop;
    std::atomic<uint64_t> operations;
    std::atomic<uint64_t> takeovers;
    std::atomic<uint64_t> unreportedTakeovers;
    std::atomic<uint64_t> lockTimeouts;
    std::atomic<uint64_t> createFailures;
    std::atomic<uint64_t> tableRecoveries;
    std::atomic<uint64_t> badBlockBytes;
    // The process holding mutex i, written right after taking it and cleared
    // right before releasing it.
    std::atomic<int32_t> holder[kMutexes];
    std::atomic<uint64_t> heartbeatMs[kWorkers];
};

uint64_t NowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

std::string ObjectName(const char* kind, int i)
{
    return std::string("stress_") + kind + "_" + std::to_string(getpid()) + "_" + std::to_string(i);
}

struct Names
{
    std::string mutexes[kMutexes], events[kEvents], blocks[kBlocks];
};

// Locks a mutex; true when held (also after a takeover, which is counted).
bool LockAndCheck(StressShared* shared, IMutex* m, int i)
{
    const bool r = m->Wait(2000);
    auto* mutex = static_cast<SharedObjectMutex*>(m);
    const bool bHeld = r || (mutex->Status() == 1 && mutex->BOwnedByCallingThread());
    if (!bHeld)
    {
        shared->lockTimeouts++;
        return false;
    }
    const int32_t before = shared->holder[i].exchange(getpid());
    if (!r)
        shared->takeovers++;
    else if (before != 0)
        shared->unreportedTakeovers++; // its holder died holding it, yet nobody was told
    return true;
}

void Unlock(StressShared* shared, IMutex* m, int i)
{
    shared->holder[i].store(0);
    m->Release();
}

int Worker(StressShared* shared, const Names& names, int slot)
{
    CLogCallback recoveries;
    recoveries.Initialize(
        [shared](ELogLevel, const char* text, void*)
        {
            if (strstr(text, "recovering abandoned mutex"))
                shared->tableRecoveries++;
        },
        nullptr);
    std::mt19937 rng(static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(NowMs()));
    while (!shared->stop.load())
    {
        const int i = static_cast<int>(rng() % 4);
        switch (rng() % 3)
        {
        case 0:
        {
            std::unique_ptr<IMutex> m(CreateMutex(names.mutexes[i].c_str(), false, nullptr, false));
            if (!m)
            {
                shared->createFailures++;
                break;
            }
            if (LockAndCheck(shared, m.get(), i))
            {
                // Sometimes nested, sometimes through a second handle.
                std::unique_ptr<IMutex> again;
                if (rng() % 4 == 0)
                    again.reset(CreateMutex(names.mutexes[i].c_str(), false, nullptr, false));
                IMutex* inner = again ? again.get() : m.get();
                inner->Wait(0);
                usleep(rng() % 300);
                inner->Release();
                Unlock(shared, m.get(), i);
            }
            break;
        }
        case 1:
        {
            std::unique_ptr<IEvent> e(
                CreateEvent(names.events[i].c_str(), i % 2 == 1, false, nullptr, false));
            if (!e)
            {
                shared->createFailures++;
                break;
            }
            switch (rng() % 3)
            {
            case 0:
                e->SetEvent();
                break;
            case 1:
                e->Wait(rng() % 5);
                break;
            default:
                e->ResetEvent();
                break;
            }
            break;
        }
        default:
        {
            std::unique_ptr<ISharedMem> b(
                CreateSharedMem(names.blocks[i].c_str(), kBlockSize, ISharedMem::ReadWrite, nullptr, false));
            if (!b)
            {
                shared->createFailures++;
                break;
            }
            auto* words = static_cast<volatile uint32_t*>(b->Pointer());
            // Every word of a block is either 0 or a stamp 0xB10C0000 | n.
            const uint32_t w = words[rng() % (kBlockSize / 4)];
            if (w != 0 && (w & 0xFFFF0000u) != 0xB10C0000u)
                shared->badBlockBytes++;
            words[rng() % (kBlockSize / 4)] = 0xB10C0000u | (rng() & 0xFFFF);
            break;
        }
        }
        shared->operations++;
        shared->heartbeatMs[slot].store(NowMs());
    }
    return 0;
}

unsigned StressSeconds()
{
    if (const char* s = getenv("DIVIDIV_IPC_STRESS_SECONDS"))
        return static_cast<unsigned>(strtoul(s, nullptr, 10));
    return getenv("CI") ? 60 : 5;
}

TEST(IpcStress, KilledWorkersLeaveNothingStuckOrBehind)
{
    CPrivateTable table;
    ASSERT_TRUE(SharedObjMgr().Init(false));
    auto* shared = ipctest::MapSharedAnonymous<StressShared>();
    ASSERT_NE(shared, nullptr);
    Names names;
    for (int i = 0; i < 4; ++i)
    {
        names.mutexes[i] = ObjectName("m", i);
        names.events[i] = ObjectName("e", i);
        names.blocks[i] = ObjectName("b", i);
    }

    // The test keeps a handle on every mutex, as a long-lived process of the
    // runtime would, so their records outlive any one worker and a holder's
    // death must show up as a takeover. (A mutex whose users have all died
    // is freed by the sweep and starts afresh, like its data would.)
    std::unique_ptr<IMutex> keep[kMutexes];
    for (int i = 0; i < kMutexes; ++i)
        keep[i].reset(CreateMutex(names.mutexes[i].c_str(), false, nullptr, false));

    pid_t workers[kWorkers];
    auto start = [&](int slot)
    {
        shared->heartbeatMs[slot].store(NowMs());
        workers[slot] = ForkChild([&, slot] { return Worker(shared, names, slot); });
    };
    for (int slot = 0; slot < kWorkers; ++slot)
        start(slot);

    std::mt19937 rng(static_cast<unsigned>(getpid()));
    const uint64_t endMs = NowMs() + StressSeconds() * 1000ull;
    uint64_t kills = 0;
    bool bStuck = false;
    while (NowMs() < endMs && !bStuck)
    {
        usleep(20000 + rng() % 150000);
        const int slot = static_cast<int>(rng() % kWorkers);
        KillAndWait(workers[slot]);
        ++kills;
        start(slot);
        for (int s = 0; s < kWorkers; ++s)
        {
            // Every wait in a worker is bounded (2 s for a mutex, 5 s for
            // the table), so a worker silent for 20 s is stuck.
            if (NowMs() - shared->heartbeatMs[s].load() > 20000)
            {
                ADD_FAILURE() << "worker in slot " << s << " made no progress for 20 s";
                bStuck = true;
            }
        }
    }

    shared->stop.store(1);
    for (int slot = 0; slot < kWorkers; ++slot)
    {
        const uint64_t deadline = NowMs() + 20000;
        int status = 0;
        pid_t r;
        while ((r = waitpid(workers[slot], &status, WNOHANG)) == 0 && NowMs() < deadline)
            usleep(10000);
        if (r == 0)
        {
            ADD_FAILURE() << "worker " << workers[slot] << " did not stop: deadlock";
            KillAndWait(workers[slot]);
        }
        else
        {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
    }

    // Every mutex can be had; one whose holder was killed last is taken over
    // and reported.
    for (int i = 0; i < kMutexes; ++i)
    {
        ASSERT_TRUE(keep[i]);
        EXPECT_TRUE(LockAndCheck(shared, keep[i].get(), i)) << "mutex " << i << " is stuck";
        Unlock(shared, keep[i].get(), i);
        keep[i].reset();
    }

    PurgeAllDead();
    SharedObjectManager& mgr = SharedObjMgr();
    int leftEntries = 0;
    for (uint32_t k = 0; k < kSharedObjectEntryCount; ++k)
    {
        const SharedObjectEntry* e = mgr.EntryAt(k);
        if (e->type == 0)
            continue;
        ++leftEntries;
        uint32_t records = 0;
        for (int32_t pid : e->pids)
            records += pid != 0;
        EXPECT_EQ(e->refCount, records) << "record " << k;
    }
    EXPECT_EQ(leftEntries, 0) << "records of dead processes after a sweep";
    for (int i = 0; i < kBlocks; ++i)
    {
        char object[128];
        FormatSharedMemName(object, sizeof(object), HashObjectName(names.blocks[i].c_str()));
        EXPECT_FALSE(ipctest::BShmExists(object)) << object << " left behind";
        shm_unlink(object);
    }

    EXPECT_EQ(shared->unreportedTakeovers.load(), 0u);
    EXPECT_EQ(shared->badBlockBytes.load(), 0u);
    EXPECT_GT(shared->operations.load(), 0u);
    printf("ipc stress: %u s, %llu operations, %llu kills, %llu mutex takeovers, %llu table recoveries, "
           "%llu lock time-outs, %llu failed creates\n",
           StressSeconds(), static_cast<unsigned long long>(shared->operations.load()),
           static_cast<unsigned long long>(kills), static_cast<unsigned long long>(shared->takeovers.load()),
           static_cast<unsigned long long>(shared->tableRecoveries.load()),
           static_cast<unsigned long long>(shared->lockTimeouts.load()),
           static_cast<unsigned long long>(shared->createFailures.load()));
    ipctest::UnmapShared(shared);
}
} // namespace
