// The single-instance guard between real processes: a second process sees
// the first; once the first is killed, a new one takes the guard over.
#include "crc32.h"
#include "singleappinstance.h"
#include "threadtools.h"

#include "forkedchild.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace
{
using testsupport::ExitCodeInChild;

std::string UniqueName(const char* what)
{
    return std::string("itest_single_") + what + "_" + std::to_string(getpid());
}

// Exit status of a second instance of `name`: 10 when it is the only one, 20
// when it sees another (and was not asked to exit).
int SecondInstance(const std::string& name, bool exitIfOther)
{
    return ExitCodeInChild(
        [&]
        {
            CSingleAppInstance guard(name.c_str(), exitIfOther);
            if (guard.CheckForOtherRunningInstances(false))
                return guard.BIsOnlyInstance() ? 30 : 20;
            return guard.BIsOnlyInstance() ? 10 : 40;
        });
}

void RemoveGuardSet(const std::string& name)
{
    const std::string mutexName = "/Global\\" + name;
    const uint32_t key = basis::crc32(0, mutexName.data(), mutexName.size());
    const int semId = semget(static_cast<key_t>(key), 1, 0);
    if (semId >= 0)
        semctl(semId, 0, IPC_RMID);
}

// A first instance in its own process; returns its pid once it decided.
pid_t StartHolder(const std::string& name, bool* isOnly)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0)
    {
        CSingleAppInstance guard(name.c_str());
        const char answer = guard.BIsOnlyInstance() ? 'y' : 'n';
        if (write(ready[1], &answer, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    char answer = 0;
    const bool got = read(ready[0], &answer, 1) == 1;
    close(ready[0]);
    close(ready[1]);
    *isOnly = got && answer == 'y';
    return pid;
}

// Made during static initialisation, as a program's guard is.
const std::string s_staticGuardName = UniqueName("static");
CSingleAppInstance s_staticGuard(s_staticGuardName.c_str());
} // namespace

TEST(SingleAppInstance, GuardMadeDuringStaticInitialisation)
{
    EXPECT_TRUE(s_staticGuard.BIsOnlyInstance());
    ASSERT_NE(s_staticGuard.GetGuardMutex(), nullptr);
    // The process still knows it holds the set: a second handle shares it.
    CThreadFullMutex second(false, ("/Global\\" + s_staticGuardName).c_str(), true);
    EXPECT_EQ(second.GetSemaphoreId(), s_staticGuard.GetGuardMutex()->GetSemaphoreId());
    EXPECT_FALSE(second.Wait(0));
}

TEST(SingleAppInstance, SecondSeesFirstUntilFirstIsKilled)
{
    const std::string name = UniqueName("guard");
    bool firstIsOnly = false;
    const pid_t first = StartHolder(name, &firstIsOnly);
    ASSERT_GT(first, 0);
    EXPECT_TRUE(firstIsOnly);

    EXPECT_EQ(SecondInstance(name, false), 20);
    EXPECT_EQ(SecondInstance(name, true), 0);                // asked to exit: status 0 at once
    EXPECT_EQ(SecondInstance("Global\\" + name, false), 20); // the same guard

    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    EXPECT_EQ(SecondInstance(name, false), 10); // the killed holder's guard is taken over

    // A clean end releases the guard and removes its semaphore.
    {
        CSingleAppInstance here(name.c_str());
        EXPECT_TRUE(here.BIsOnlyInstance());
        EXPECT_FALSE(here.CheckForOtherRunningInstances());
        ASSERT_NE(here.GetGuardMutex(), nullptr);
        EXPECT_STREQ(here.GetGuardMutex()->GetName(), ("/Global\\" + name).c_str());
        EXPECT_EQ(SecondInstance(name, false), 20);
    }
    const std::string mutexName = "/Global\\" + name;
    const uint32_t key = basis::crc32(0, mutexName.data(), mutexName.size());
    EXPECT_LT(semget(static_cast<key_t>(key), 1, 0), 0);
    RemoveGuardSet(name);
}

TEST(SingleAppInstance, NamesThatMakeNoGuard)
{
    const std::string longest(CSingleAppInstance::kMaxNameLength + 1, 'n');
    const std::string almost(CSingleAppInstance::kMaxNameLength, 'n'); // too long once prefixed
    for (const char* name : {static_cast<const char*>(nullptr), "", longest.c_str(), almost.c_str()})
    {
        CSingleAppInstance guard(name);
        EXPECT_TRUE(guard.BIsOnlyInstance());
        EXPECT_FALSE(guard.CheckForOtherRunningInstances(true)); // and does not exit
        EXPECT_EQ(guard.GetGuardMutex(), nullptr);
    }
    // A prefixed name keeps its prefix once.
    const std::string prefixed = "Global\\" + UniqueName("prefixed");
    CSingleAppInstance guard(prefixed.c_str());
    ASSERT_NE(guard.GetGuardMutex(), nullptr);
    EXPECT_STREQ(guard.GetGuardMutex()->GetName(), ("/" + prefixed).c_str());
}
