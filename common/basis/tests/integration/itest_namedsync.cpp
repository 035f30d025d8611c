// Named mutexes and events shared between real processes through System V
// semaphores: sharing, per-user keys, reclaiming a set whose holder was
// killed, and the creation handshake between creator and opener.
#include "crc32.h"
#include "threadtools.h"

#include "forkedchild.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace
{
using testsupport::ExitCodeInChild;

std::string UniqueName(const char* what)
{
    return std::string("itest_namedsync_") + what + "_" + std::to_string(getpid());
}

bool SetExists(int semId)
{
    semid_ds status = {};
    return semctl(semId, 0, IPC_STAT, &status) == 0;
}

int SetValue(int semId)
{
    return semctl(semId, 0, GETVAL);
}

// Removes a set left behind by a failed test.
void RemoveSetOf(const std::string& systemName, bool global)
{
    uint32_t key = basis::crc32(0, systemName.data(), systemName.size());
    const char* user = getenv("USER");
    if (!global && user != nullptr && *user != '\0')
        key = basis::crc32(key, user, strlen(user));
    const int semId = semget(static_cast<key_t>(key), 1, 0);
    if (semId >= 0)
        semctl(semId, 0, IPC_RMID);
}

// Four bytes appended to `prefix` that make its CRC-32 equal `target`
// (the CRC is linear, so the register can be steered backwards).
std::string ForceCrc(const std::string& prefix, uint32_t target)
{
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i)
    {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    uint32_t byTopByte[256];
    for (uint32_t i = 0; i < 256; ++i)
        byTopByte[table[i] >> 24] = i;
    uint32_t indexes[4];
    uint32_t reg = ~target;
    for (int k = 0; k < 4; ++k)
    {
        indexes[k] = byTopByte[reg >> 24];
        reg = (reg ^ table[indexes[k]]) << 8;
    }
    uint32_t forward = ~basis::crc32(0, prefix.data(), prefix.size());
    std::string result = prefix;
    for (int k = 3; k >= 0; --k)
    {
        const uint32_t byte = (forward ^ indexes[k]) & 0xFFu;
        result.push_back(static_cast<char>(byte));
        forward = (forward >> 8) ^ table[indexes[k]];
    }
    return result;
}
} // namespace

TEST(NamedMutex, SharedPerUserAndGlobal)
{
    const std::string name = UniqueName("mutex");
    setenv("USER", "itest-user-a", 1);
    CThreadFullMutex mine(false, name.c_str(), false);
    CThreadFullMutex global(false, name.c_str(), true);
    ASSERT_TRUE(!!mine);
    ASSERT_TRUE(!!global);
    EXPECT_TRUE(mine.IsCreator());
    EXPECT_NE(mine.GetSemaphoreId(), global.GetSemaphoreId()); // per-user and global differ
    ASSERT_TRUE(mine.Wait(0));
    const int myId = mine.GetSemaphoreId();
    const int globalId = global.GetSemaphoreId();

    // Same user: the same set, held by us. Another user: another set, unless global.
    const int code = ExitCodeInChild(
        [&]
        {
            CThreadFullMutex same(false, name.c_str(), false);
            if (!same || same.IsCreator() || same.GetSemaphoreId() != myId)
                return 1;
            if (same.Wait(0))
                return 2;
            setenv("USER", "itest-user-b", 1);
            CThreadFullMutex other(false, name.c_str(), false);
            if (!other || other.GetSemaphoreId() == myId || !other.Wait(0))
                return 3;
            CThreadFullMutex otherGlobal(false, name.c_str(), true);
            if (otherGlobal.GetSemaphoreId() != globalId)
                return 4;
            other.Release();
            return 0;
        });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(mine.Release());
    EXPECT_FALSE(mine.Release()); // not held any more
    // Released by a waiter in another process.
    ASSERT_TRUE(mine.Wait(0));
    const pid_t waiter = fork();
    if (waiter == 0)
    {
        CThreadFullMutex same(false, name.c_str(), false);
        _exit(same.Wait(10000) ? 0 : 1);
    }
    ThreadSleep(50);
    mine.Release();
    int status = 0;
    ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(NamedMutex, KilledHolderIsReclaimed)
{
    const std::string name = UniqueName("killed");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0)
    {
        CThreadFullMutex mutex(false, name.c_str(), false);
        const char ok = mutex.Wait(0) ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    {
        CThreadFullMutex whileAlive(false, name.c_str(), false);
        EXPECT_FALSE(whileAlive.IsCreator());
        EXPECT_FALSE(whileAlive.Wait(0));
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);

    CThreadFullMutex reclaimed(false, name.c_str(), false);
    ASSERT_TRUE(!!reclaimed);
    EXPECT_TRUE(reclaimed.IsCreator());
    EXPECT_TRUE(reclaimed.Wait(0));
    EXPECT_TRUE(reclaimed.Release());
}

// A second handle in the process that holds the mutex is the same object: it
// must not take the set for orphaned and build a new one under the first.
TEST(NamedMutex, SecondHandleInHoldingProcess)
{
    const std::string name = UniqueName("second");
    auto first = std::make_unique<CThreadFullMutex>(false, name.c_str(), false);
    ASSERT_TRUE(first->Wait(0));
    const int semId = first->GetSemaphoreId();
    {
        CThreadFullMutex second(false, name.c_str(), false);
        ASSERT_TRUE(!!second);
        EXPECT_EQ(second.GetSemaphoreId(), semId);
        EXPECT_FALSE(second.IsCreator());
        EXPECT_FALSE(second.Wait(0));
    }
    EXPECT_TRUE(SetExists(semId)); // the second handle's end left it alone
    EXPECT_TRUE(first->Release());
    first.reset();
    EXPECT_FALSE(SetExists(semId)); // the creator's end removed it
}

// The creator's first operation makes the set ready, whatever its initial
// value, so an opener never waits for an operation that never comes.
TEST(NamedSync, CreatedSetsAreReadyForOpeners)
{
    const std::string mutexName = UniqueName("ready_m");
    const std::string eventName = UniqueName("ready_e");
    CThreadFullMutex mutex(true, mutexName.c_str(), false); // created owned: value 0
    CThreadEvent event(eventName.c_str(), false, false);    // value 0
    ASSERT_TRUE(!!mutex);
    ASSERT_TRUE(!!event);
    EXPECT_TRUE(mutex.BOwned());
    EXPECT_EQ(SetValue(mutex.GetSemaphoreId()), 0);
    for (int semId : {mutex.GetSemaphoreId(), event.GetSemaphoreId()})
    {
        semid_ds status = {};
        ASSERT_EQ(semctl(semId, 0, IPC_STAT, &status), 0);
        EXPECT_NE(status.sem_otime, 0);
    }
    const int mutexId = mutex.GetSemaphoreId();
    const int eventId = event.GetSemaphoreId();
    const int code = ExitCodeInChild(
        [&]
        {
            CThreadFullMutex openedMutex(false, mutexName.c_str(), false);
            CThreadEvent openedEvent(eventName.c_str(), false, false);
            if (openedMutex.GetSemaphoreId() != mutexId || openedEvent.GetSemaphoreId() != eventId)
                return 1;
            return openedMutex.Wait(0) ? 2 : 0; // still owned by the creator
        });
    EXPECT_EQ(code, 0);
}

TEST(NamedEvent, SignalsAcrossProcesses)
{
    const std::string name = UniqueName("event");
    CThreadEvent event(name.c_str(), false, false);
    ASSERT_TRUE(!!event);
    EXPECT_STREQ(event.GetName(), ("/e" + name).c_str());
    const pid_t waiter = fork();
    if (waiter == 0)
    {
        CThreadEvent opened(name.c_str(), false, false);
        if (!opened.Wait(10000))
            _exit(1);
        _exit(opened.Check() ? 2 : 0); // auto-reset: consumed
    }
    ThreadSleep(50);
    EXPECT_TRUE(event.Set());
    int status = 0;
    ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_TRUE(event.Set());
    EXPECT_TRUE(event.Set()); // already set: stays one unit
    EXPECT_EQ(SetValue(event.GetSemaphoreId()), 1);
    EXPECT_TRUE(event.Reset());
    EXPECT_FALSE(event.Check());
    EXPECT_FALSE(event.Wait(20));
}

TEST(NamedEvent, ManualResetAndCounterpart)
{
    const std::string name = UniqueName("manual");
    CThreadEvent manual(name.c_str(), false, true);
    ASSERT_TRUE(!!manual);
    EXPECT_STREQ(manual.GetName(), ("/em" + name).c_str());
    manual.Set();
    EXPECT_TRUE(manual.Check());
    EXPECT_TRUE(manual.Wait(0)); // stays set
    const int manualId = manual.GetSemaphoreId();
    // An auto-reset event of the same name finds the manual one and uses it.
    const int code = ExitCodeInChild(
        [&]
        {
            CThreadEvent plain(name.c_str(), false, false);
            if (plain.GetSemaphoreId() != manualId || !plain.IsManualReset())
                return 1;
            return plain.Check() && plain.Check() ? 0 : 2;
        });
    EXPECT_EQ(code, 0);
    // The child operated on it last; once we have too, the set is ours again
    // (a set whose last user is gone counts as abandoned).
    EXPECT_TRUE(manual.Check());
    CThreadEvent plainHere(name.c_str(), false, false);
    EXPECT_EQ(plainHere.GetSemaphoreId(), manualId);
    manual.Reset();
    EXPECT_FALSE(plainHere.Check());
}

// Names whose key would be 0 (the kernel's private key: never shared) or
// 0xFFFFFFFF are refused.
TEST(NamedSync, UnusableKeysAreRefused)
{
    for (uint32_t key : {0u, 0xFFFFFFFFu})
    {
        std::string name;
        for (int attempt = 0; attempt < 64; ++attempt)
        {
            name = ForceCrc(UniqueName("key") + std::to_string(attempt), key);
            if (name.find('\0') == std::string::npos)
                break;
        }
        ASSERT_EQ(name.find('\0'), std::string::npos);
        ASSERT_EQ(basis::crc32(0, name.data(), name.size()), key);
        CThreadFullMutex mutex(false, name.c_str(), true);
        EXPECT_TRUE(!mutex) << std::hex << key;
        EXPECT_EQ(mutex.GetSemaphoreId(), -1);
    }
}

// What a full system does: orphaned sets of this user are found among the
// sets that exist and removed; live ones stay.
TEST(NamedSync, OrphanedSetsAreRemovedLiveOnesStay)
{
    const std::string name = UniqueName("orphan");
    int orphanId = -1;
    int idPipe[2];
    ASSERT_EQ(pipe(idPipe), 0);
    if (fork() == 0)
    {
        auto* mutex = new CThreadFullMutex(false, name.c_str(), false);
        mutex->Wait(0);
        const int id = mutex->GetSemaphoreId();
        if (write(idPipe[1], &id, sizeof(id)) != sizeof(id))
            _exit(1);
        _exit(0); // dies holding it, without cleaning up
    }
    ASSERT_EQ(read(idPipe[0], &orphanId, sizeof(orphanId)), static_cast<ssize_t>(sizeof(orphanId)));
    wait(nullptr);
    close(idPipe[0]);
    close(idPipe[1]);
    ASSERT_TRUE(SetExists(orphanId));

    const std::string liveName = UniqueName("live");
    CThreadFullMutex live(false, liveName.c_str(), false);
    ASSERT_TRUE(live.Wait(0)); // last user: this process, which still holds it

    EXPECT_GE(ThreadRemoveOrphanedSemaphoreSets(1000), 1);
    EXPECT_FALSE(SetExists(orphanId));
    EXPECT_TRUE(SetExists(live.GetSemaphoreId()));
    live.Release();
    RemoveSetOf(name, false);
}
