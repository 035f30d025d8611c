/*
 * Tests CVRSharedState, a named shared-memory block guarded by a named mutex, and
 * CVRSharedStatePtrBase, a scoped accessor that holds the mutex for as long as it lives. Block and
 * mutex names carry the process id, so runs do not share them. Forked children reopen the same
 * names to check what another process sees. CAssertCounter collects assertion reports, so misuse
 * can be checked as reported while the test goes on.
 */
#include "vripcsharedstate.h"

#include "ipctesthelpers.h"
#include "sharedresourcenamespace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

using ipctest::CAssertCounter;
using ipctest::CPrivateTable;
using ipctest::ForkChild;
using ipctest::WaitExit;

namespace
{
class SharedState : public ::testing::Test
{
protected:
    // The shared resource namespace is set up before each test.
    void SetUp() override { InitSharedResourceNamespaceForTest(); }
    std::string Name(const char* what) const { return std::string(what) + "_" + std::to_string(getpid()); }

    // Whether another thread could take the state's mutex right now.
    bool BFreeForOthers(const std::string& mutexName)
    {
        // A separate thread tries the mutex, because the test's own thread may be the holder. A
        // successful take is released at once, so the check leaves the mutex as it found it.
        bool bFree = false;
        std::thread(
            [&]
            {
                std::unique_ptr<IPC::IMutex> m(IPC::CreateMutexWithNamespace(mutexName, false, nullptr));
                bFree = m && m->Wait(0);
                if (bFree)
                    m->Release();
            })
            .join();
        return bFree;
    }

    CPrivateTable m_table;
};

TEST_F(SharedState, InitLockAndShareAcrossProcesses)
{
    CAssertCounter asserts;
    const std::string mem = Name("CompositionState"), mutex = Name("CompositionStateMutex");
    CVRSharedState state;
    EXPECT_FALSE(state.IsValid());
    // The last argument is false here and true for the leaf state in LeafRule.
    ASSERT_TRUE(state.BInit(CVRSharedState::k_ReadWrite, 36788, mem, mutex, false));
    ASSERT_TRUE(state.IsValid());
    auto* bytes = static_cast<unsigned char*>(state.GetSharedStatePointer());
    // Samples every 97th byte of the 36788.
    for (size_t i = 0; i < 36788; i += 97)
        ASSERT_EQ(bytes[i], 0) << "a new block is not zero at " << i;

    {
        // The accessor holds the mutex until the end of this scope, after which it is free again.
        CVRSharedStatePtrBase lock(&state);
        EXPECT_FALSE(BFreeForOthers(mutex));
        const int32_t result = -211;
        // The child below checks for -211 at byte offset 8.
        memcpy(static_cast<char*>(lock.GetSharedStatePointer()) + 8, &result, sizeof(result));
    }
    EXPECT_TRUE(BFreeForOthers(mutex));

    const pid_t child = ForkChild(
        [&]
        {
            CVRSharedState theirs;
            // The child opens the same names read-only and reads under the lock.
            if (!theirs.BInit(CVRSharedState::k_ReadOnly, 36788, mem, mutex, false))
                return 1;
            CVRSharedStatePtrBase lock(&theirs);
            int32_t seen = 0;
            memcpy(&seen, static_cast<const char*>(lock.GetSharedStatePointer()) + 8, sizeof(seen));
            return seen == -211 ? 0 : 2;
        });
    EXPECT_EQ(WaitExit(child), 0);

    // A second BInit is reported but works, and keeps the block's bytes.
    EXPECT_TRUE(state.BInit(CVRSharedState::k_ReadWrite, 36788, mem, mutex, false));
    // The second BInit is reported exactly once.
    ASSERT_EQ(asserts.Count(), 1u);
    EXPECT_NE(asserts.Messages()[0].find("Attempt to init shared state " + mem + " twice"),
              std::string::npos);
    int32_t seen = 0;
    memcpy(&seen, static_cast<const char*>(state.GetSharedStatePointer()) + 8, sizeof(seen));
    EXPECT_EQ(seen, -211);

    IPC::CIPCHandle handles[2];
    // With zero handles, InitForExport fails, and BOpen with those handles fails too.
    EXPECT_FALSE(state.InitForExport(handles, 0));
    EXPECT_FALSE(state.BOpen(CVRSharedState::k_ReadWrite, 16, mem, handles, false));

    state.Cleanup();
    // A second Cleanup does not crash and leaves the state invalid.
    state.Cleanup();
    EXPECT_FALSE(state.IsValid());
}

// Permissions other than 1 map the block read-only: a write faults.
TEST_F(SharedState, ReadOnlyBlockCannotBeWritten)
{
    const std::string mem = Name("ro"), mutex = Name("roMutex");
    CVRSharedState writer;
    ASSERT_TRUE(writer.BInit(CVRSharedState::k_ReadWrite, 4096, mem, mutex, false));
    const pid_t child = ForkChild(
        [&]
        {
            CVRSharedState reader;
            if (!reader.BInit(static_cast<CVRSharedState::SharedStatePermissions>(2), 4096, mem, mutex,
                              false))
                return 1;
            signal(SIGSEGV, SIG_DFL); // die of the fault itself, also under a sanitizer
            static_cast<volatile char*>(reader.GetSharedStatePointer())[0] = 1;
            return 0;
        });
    // WaitExit gives 128 plus the signal number for a child killed by a signal.
    EXPECT_EQ(WaitExit(child), 128 + SIGSEGV);
}

TEST_F(SharedState, LeafRule)
{
    CAssertCounter asserts;
    CVRSharedState leaf, other;
    ASSERT_TRUE(leaf.BInit(CVRSharedState::k_ReadWrite, 64, Name("A"), Name("AMutex"), true));
    ASSERT_TRUE(other.BInit(CVRSharedState::k_ReadWrite, 64, Name("B"), Name("BMutex"), false));
    // tl_pLeafSharedState holds, for this thread, the leaf state currently locked, or null when
    // none is.
    ASSERT_EQ(tl_pLeafSharedState, nullptr);
    {
        CVRSharedStatePtrBase outer(&leaf);
        EXPECT_EQ(tl_pLeafSharedState, &leaf);
        {
            // Re-entering the same leaf keeps it recorded and does not release the outer lock on
            // exit.
            CVRSharedStatePtrBase inner(&leaf);
            EXPECT_EQ(tl_pLeafSharedState, &leaf);
        }
        EXPECT_EQ(tl_pLeafSharedState, &leaf);
        EXPECT_EQ(asserts.Count(), 0u) << "nesting the same leaf is allowed";
        EXPECT_FALSE(BFreeForOthers(Name("AMutex"))) << "the inner accessor released the outer's lock";

        // Locking a non-leaf state while a leaf is held is reported, and the non-leaf mutex is not
        // taken.
        CVRSharedStatePtrBase b(&other);
        ASSERT_EQ(asserts.Count(), 1u);
        EXPECT_EQ(asserts.Messages()[0], "Somebody locked a non-leaf shared memory " + Name("B") + " while " +
                                             Name("A") + " was already locked");
        EXPECT_FALSE(BFreeForOthers(Name("BMutex"))) << "B was not locked";
    }
    // Leaving both scopes clears the leaf record and frees both mutexes.
    EXPECT_EQ(tl_pLeafSharedState, nullptr);
    EXPECT_TRUE(BFreeForOthers(Name("AMutex")));
    EXPECT_TRUE(BFreeForOthers(Name("BMutex")));

    // An accessor on a state that was never initialised reports it instead
    // of crashing.
    CVRSharedState empty;
    {
        // An uninitialised state yields a null pointer and a second report.
        CVRSharedStatePtrBase lock(&empty);
        EXPECT_EQ(lock.GetSharedStatePointer(), nullptr);
    }
    EXPECT_EQ(asserts.Count(), 2u);
}
} // namespace
