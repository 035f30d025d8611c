#include "sharedobjectmanager.h"

#include "ipctesthelpers.h"
#include "threadtools.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace IPC;
using namespace ipctest; // the shared child, pipe, table and recorder helpers

namespace
{
SharedObjectEntry* AttachTyped(ESharedObjectType type, uint32_t hash)
{
    EAttachResult result;
    SharedObjectEntry* entry = SharedObjMgr().AttachEntry(type, hash, &result);
    if (entry && result == EAttachResult::New)
        entry->type = static_cast<uint32_t>(type);
    return entry;
}

int CountPids(const SharedObjectEntry* entry)
{
    int n = 0;
    for (int32_t pid : entry->pids)
        n += pid != 0;
    return n;
}

TEST(SharedObjectTable, NamesHashesAndUid)
{
    EXPECT_EQ(IPC::crc32(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(IPC::crc32(0, "123456789", 9), basis::crc32(0, "123456789", 9));
    EXPECT_EQ(HashObjectName(""), 0u);
    EXPECT_EQ(HashObjectName(nullptr), 0u);
    EXPECT_EQ(HashObjectName("CompositionState_7"), IPC::crc32(0, "CompositionState_7", 18));

    char name[260];
    FormatManagerSharedMemoryName(name, sizeof(name), 1000, "_4242");
    EXPECT_STREQ(name, "/u1000-_4242-MarloIPCSharedObj-DividIV");
    EXPECT_EQ(GetNamespacingUid(), GetNamespacingUid());
    FormatSharedMemName(name, sizeof(name), 0xabc);
    EXPECT_EQ(std::string(name), "/u" + std::to_string(GetNamespacingUid()) + "-Shm_abc");
}

// A first Init in a fresh system creates the 2 MiB table with its header,
// readable by everyone whatever the process's file-creation mask; the table
// steps write exactly the documented bytes.
TEST(SharedObjectTable, FreshTableLayout)
{
    CPrivateTable table;
    CAssertCounter asserts;
    umask(077);
    ASSERT_TRUE(SharedObjMgr().Init(false));
    EXPECT_TRUE(SharedObjMgr().Init(false));
    CRawTable raw(table.Name());
    ASSERT_TRUE(raw.Valid());
    EXPECT_EQ(raw.Size(), 0x200000);
    EXPECT_EQ(raw.Mode(), 0777u);
    EXPECT_EQ(umask(022), 077u) << "the process's mask was changed";
    EXPECT_EQ(raw.U32(0), 4u);
    EXPECT_EQ(raw.U32(4), 256u);
    EXPECT_EQ(raw.U32(8), 0x200000u);
    EXPECT_EQ(raw.U32(12), 0u);

    SharedObjectManager& mgr = SharedObjMgr();
    ASSERT_TRUE(mgr.LockMgrMutex());
    EXPECT_EQ(raw.U32(12), static_cast<uint32_t>(getpid()));
    EXPECT_NE(raw.U32(24), 0u) << "SysMgrMutex lock word";
    SharedObjectEntry* a = AttachTyped(ESharedObjectType::Event, 0x11223344);
    SharedObjectEntry* b = AttachTyped(ESharedObjectType::SharedMem, 0x55667788);
    SharedObjectEntry* a2 = AttachTyped(ESharedObjectType::Event, 0x11223344);
    mgr.UnlockMgrMutex();
    EXPECT_EQ(raw.U32(12), 0u);
    EXPECT_EQ(raw.U32(24), 0u);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a, a2);
    EXPECT_EQ(mgr.IndexOf(a), 0);
    EXPECT_EQ(mgr.IndexOf(b), 1);

    const size_t e0 = CRawTable::Entry(0), e1 = CRawTable::Entry(1);
    EXPECT_EQ(raw.U32(e0 + 0), 2u);
    EXPECT_EQ(raw.U32(e0 + 4), 0x11223344u);
    EXPECT_EQ(raw.U32(e0 + 8), 2u);
    EXPECT_EQ(raw.U32(e0 + 12), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(raw.U32(e0 + 16), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(raw.U32(e0 + 20), 0u);
    EXPECT_EQ(e1, 88u + 256u);
    EXPECT_EQ(raw.U32(e1 + 0), 3u);
    EXPECT_EQ(raw.U32(e1 + 4), 0x55667788u);

    mgr.DetachEntry(a);
    EXPECT_EQ(raw.U32(e0 + 8), 1u);
    mgr.DetachEntry(a);
    mgr.DetachEntry(b);
    for (size_t i = 0; i < 2 * 256; i += 4)
        EXPECT_EQ(raw.U32(e0 + i), 0u) << "byte " << i << " of a freed record";
    // The last record lies at the end of the file.
    EXPECT_EQ(mgr.IndexOf(mgr.EntryAt(kSharedObjectEntryCount - 1)), 8191);
    EXPECT_EQ(CRawTable::Entry(8191), 2096984u);
    EXPECT_EQ(asserts.Count(), 0u);
}

// Threads racing to be the first to open the table: every one of them gets
// a mapped, checked table, and the process opens it once.
TEST(SharedObjectTable, ConcurrentFirstInit)
{
    CPrivateTable table;
    std::atomic<int> go{0}, good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back(
            [&]
            {
                while (!go.load())
                {
                }
                if (SharedObjMgr().Init(false) &&
                    SharedObjMgr().Header()->version == kSharedObjectTableVersion &&
                    SharedObjMgr().EntryAt(0)->type == 0)
                    ++good;
            });
    go = 1;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(good.load(), 8);
    int tables = 0;
    for (int fd = 0; fd < 1024; ++fd)
    {
        char link[64], target[256] = {};
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        if (readlink(link, target, sizeof(target) - 1) > 0 && strstr(target, "MarloIPCSharedObj"))
            ++tables;
    }
    EXPECT_EQ(tables, 1);
}

struct BadFileCase
{
    const char* what;
    off_t size;
    uint32_t version, stride, tableSize;
    off_t expectedSize;
    bool bKeepsRecord;
};

void PrintTo(const BadFileCase& c, std::ostream* os)
{
    *os << c.what;
}

class SharedObjectTableBadFile : public ::testing::TestWithParam<BadFileCase>
{
};

// Files left by another version, or cut short, or longer than needed: the
// next Init makes a working table of them and never maps past their end.
TEST_P(SharedObjectTableBadFile, InitRepairs)
{
    const BadFileCase& c = GetParam();
    CPrivateTable table;
    {
        const int fd = shm_open(table.Name().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        if (c.size >= 2 * 256 + 88)
        {
            const uint32_t header[3] = {c.version, c.stride, c.tableSize};
            ASSERT_EQ(pwrite(fd, header, sizeof(header), 0), static_cast<ssize_t>(sizeof(header)));
            // A record of this (live) process.
            const uint32_t record[4] = {2, 0xfeed, 1, static_cast<uint32_t>(getpid())};
            ASSERT_EQ(pwrite(fd, record, sizeof(record), 88 + 256), static_cast<ssize_t>(sizeof(record)));
        }
        close(fd);
    }
    // A fresh process, as the next user of the table would be.
    const pid_t child = ForkChild([] { return SharedObjMgr().Init(false) ? 0 : 1; });
    ASSERT_EQ(WaitExit(child), 0);

    CRawTable raw(table.Name());
    ASSERT_TRUE(raw.Valid());
    EXPECT_EQ(raw.Size(), c.expectedSize);
    EXPECT_EQ(raw.U32(0), 4u);
    EXPECT_EQ(raw.U32(4), 256u);
    EXPECT_EQ(raw.U32(8), 0x200000u);
    EXPECT_EQ(raw.U32(CRawTable::Entry(1) + 4), c.bKeepsRecord ? 0xfeedu : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SharedObjectTableBadFile,
    ::testing::Values(BadFileCase{"older version", 0x200000, 3, 256, 0x200000, 0x200000, false},
                      BadFileCase{"empty", 0, 0, 0, 0, 0x200000, false},
                      BadFileCase{"short", 4096, 4, 256, 0x200000, 0x200000, true},
                      BadFileCase{"long", 0x300000, 4, 256, 0x200000, 0x300000, true},
                      BadFileCase{"bad stride", 0x200000, 4, 0, 0x200000, 0x200000, false},
                      BadFileCase{"bad size", 0x200000, 4, 256, 0x7fffffff, 0x200000, false}),
    [](const auto& param)
    {
        std::string s = param.param.what;
        for (char& ch : s)
            if (ch == ' ')
                ch = '_';
        return s;
    });

// Records of killed processes are swept: shared records lose the dead
// process's attach record, records only it held are freed, and a freed
// block's POSIX object is unlinked. With the process id overridden nothing
// is probed.
TEST(SharedObjectTable, SweepAfterKill)
{
    CPrivateTable table;
    SharedObjectManager& mgr = SharedObjMgr();
    ASSERT_TRUE(mgr.Init(false));
    char blockName[128];
    FormatSharedMemName(blockName, sizeof(blockName), 0xb10c0000u + static_cast<uint32_t>(getpid()));

    ASSERT_TRUE(mgr.LockMgrMutex());
    SharedObjectEntry* shared = AttachTyped(ESharedObjectType::Event, 0x5a5a);
    mgr.UnlockMgrMutex();
    ASSERT_NE(shared, nullptr);

    CPipe ready;
    const pid_t child = ForkChild(
        [&]
        {
            if (!mgr.LockMgrMutex())
                return 1;
            AttachTyped(ESharedObjectType::Event, 0x5a5a);
            AttachTyped(ESharedObjectType::Mutex, 0x6b6b);
            AttachTyped(ESharedObjectType::SharedMem, 0xb10c0000u + static_cast<uint32_t>(getppid()));
            const int fd = shm_open(blockName, O_RDWR | O_CREAT, 0600);
            mgr.UnlockMgrMutex();
            if (fd < 0)
                return 2;
            ready.Send();
            pause();
            return 0;
        });
    ASSERT_EQ(ready.Receive(), 'x');
    EXPECT_EQ(KillAndWait(child), 128 + SIGKILL);
    ASSERT_EQ(shared->refCount, 2u);
    SharedObjectEntry* mutexEntry = mgr.EntryAt(1);
    SharedObjectEntry* blockEntry = mgr.EntryAt(2);
    ASSERT_EQ(blockEntry->type, static_cast<uint32_t>(ESharedObjectType::SharedMem));

    // A negative id in a record is cleared without probing anything.
    ASSERT_TRUE(mgr.LockMgrMutex());
    SharedObjectEntry* bogus = AttachTyped(ESharedObjectType::Event, 0x7c7c);
    bogus->pids[0] = -1;
    mgr.UnlockMgrMutex();

    ThreadOverrideCurrentProcessId(424242);
    PurgeAllDead();
    EAttachResult result;
    SharedObjectEntry* other = mgr.BeginAttach(ESharedObjectType::Event, 0x8d8d, &result);
    ASSERT_NE(other, nullptr);
    other->type = static_cast<uint32_t>(ESharedObjectType::Event);
    mgr.UnlockMgrMutex();
    EXPECT_EQ(other->pids[0], 424242);
    EXPECT_EQ(shared->refCount, 2u) << "swept with an overridden process id";
    mgr.DetachEntry(other);
    EXPECT_EQ(other->type, 0u);
    ThreadOverrideCurrentProcessId(0);

    PurgeAllDead();
    EXPECT_EQ(shared->refCount, 1u);
    EXPECT_EQ(CountPids(shared), 1);
    EXPECT_EQ(shared->pids[0], getpid());
    EXPECT_EQ(mutexEntry->type, 0u);
    EXPECT_EQ(blockEntry->type, 0u);
    EXPECT_EQ(bogus->type, 0u);
    EXPECT_FALSE(ipctest::BShmExists(blockName)) << "the dead process's block was not unlinked";
    mgr.DetachEntry(shared);
    EXPECT_EQ(shared->type, 0u);
}

// A process killed inside the table's critical section: the next locker
// takes SysMgrMutex over, says so, and repairs what was left half-written.
TEST(SharedObjectTable, SysMgrMutexOwnerKilled)
{
    CPrivateTable table;
    CLogRecorder log;
    SharedObjectManager& mgr = SharedObjMgr();
    ASSERT_TRUE(mgr.Init(false));
    ASSERT_TRUE(mgr.LockMgrMutex());
    SharedObjectEntry* entry = AttachTyped(ESharedObjectType::Event, 0x1111);
    mgr.UnlockMgrMutex();

    CPipe ready;
    const pid_t child = ForkChild(
        [&]
        {
            if (!mgr.LockMgrMutex())
                return 1;
            // Killed in the middle of an attach: its record written, the count
            // not yet raised.
            entry->pids[1] = getpid();
            ready.Send();
            pause();
            return 0;
        });
    ASSERT_EQ(ready.Receive(), 'x');
    EXPECT_EQ(KillAndWait(child), 128 + SIGKILL);
    EXPECT_EQ(mgr.Header()->lockOwnerPid, static_cast<uint32_t>(child));

    ASSERT_TRUE(mgr.LockMgrMutex());
    EXPECT_EQ(log.Count("IPC: recovering abandoned mutex"), 1u);
    EXPECT_EQ(mgr.Header()->lockOwnerPid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(entry->refCount, static_cast<uint32_t>(CountPids(entry)));
    mgr.UnlockMgrMutex();
    EXPECT_EQ(mgr.Header()->lockOwnerPid, 0u);
    ASSERT_TRUE(mgr.LockMgrMutex());
    EXPECT_EQ(log.Count("IPC: recovering abandoned mutex"), 1u) << "recovered twice";
    mgr.UnlockMgrMutex();
}

// SysMgrMutex held by a live process for longer than its 5-second limit: the
// table steps give up with an assertion and a message; Init (whose sweep is
// such a step) still succeeds and leaves the table usable.
TEST(SharedObjectTable, SysMgrMutexHeldTooLong)
{
    CPrivateTable table;
    CPipe ready, release;
    const pid_t holder = ForkChild(
        [&]
        {
            if (!SharedObjMgr().Init(false) || !SharedObjMgr().LockMgrMutex())
                return 1;
            ready.Send();
            release.Receive(30000);
            SharedObjMgr().UnlockMgrMutex();
            return 0;
        });
    ASSERT_EQ(ready.Receive(), 'x');

    CLogRecorder log;
    CAssertCounter asserts;
    SharedObjectManager& mgr = SharedObjMgr();
    EXPECT_TRUE(mgr.Init(false));
    EXPECT_EQ(log.Count("IPC error: LockMgrMutex failed to acquire SysMgrMutex: 110"), 1u);
    EXPECT_EQ(asserts.Count(), 1u);
    EXPECT_EQ(mgr.Header()->lockOwnerPid, static_cast<uint32_t>(holder));
    release.Send();
    EXPECT_EQ(WaitExit(holder), 0);
    ASSERT_TRUE(mgr.LockMgrMutex());
    mgr.UnlockMgrMutex();
    EXPECT_EQ(asserts.Count(), 1u);
}

// A full table refuses the next object with a message; freeing one record
// makes room again.
// The sweep that rides along every create looks at most records in one step
// (all used attach records name the first one's process) and falls back to
// record-by-record otherwise. Every shape of record must come out as a
// record-by-record sweep would leave it: records of dead processes and
// negative ids cleared, counts made to match, live records untouched.
TEST(SharedObjectTable, SweepOnCreateHandlesEveryRecordShape)
{
    CPrivateTable table;
    SharedObjectManager& mgr = SharedObjMgr();
    ASSERT_TRUE(mgr.Init(false));
    const int32_t self = getpid();
    const int32_t parent = getppid(); // alive, and not the one process of the quick check
    const pid_t child = ForkChild([] { return 0; });
    ASSERT_EQ(WaitExit(child), 0);
    const int32_t dead = child;

    struct Shape
    {
        const char* what;
        std::vector<std::pair<int, int32_t>> records; // slot, process id
        uint32_t refCount;
        std::vector<std::pair<int, int32_t>> after; // empty: the entry is freed
    };
    const std::vector<Shape> shapes = {
        {"one dead", {{0, dead}}, 1, {}},
        {"dead three times", {{0, dead}, {1, dead}, {2, dead}}, 3, {}},
        {"dead after an unused first record", {{3, dead}}, 1, {}},
        {"live and dead", {{0, self}, {5, dead}}, 2, {{0, self}}},
        {"dead first, live last", {{0, dead}, {15, self}}, 2, {{15, self}}},
        {"negative id", {{0, self}, {9, -5}}, 2, {{0, self}}},
        {"count too low", {{0, self}, {1, self}}, 1, {{0, self}, {1, self}}},
        {"count too high", {{0, self}}, 4, {{0, self}}},
        {"two live processes", {{0, self}, {7, parent}}, 2, {{0, self}, {7, parent}}},
        {"live in every record", {}, 16, {}},
    };
    std::vector<SharedObjectEntry*> entries;
    ASSERT_TRUE(mgr.LockMgrMutex());
    for (size_t i = 0; i < shapes.size(); ++i)
    {
        SharedObjectEntry* e = AttachTyped(ESharedObjectType::Event, 0x3000 + static_cast<uint32_t>(i));
        ASSERT_NE(e, nullptr);
        memset(e->pids, 0, sizeof(e->pids));
        for (auto [slot, pid] : shapes[i].records)
            e->pids[slot] = pid;
        if (shapes[i].records.empty())
            for (int32_t& pid : e->pids)
                pid = self;
        e->refCount = shapes[i].refCount;
        entries.push_back(e);
    }
    mgr.UnlockMgrMutex();

    EAttachResult result;
    SharedObjectEntry* created = mgr.BeginAttach(ESharedObjectType::Event, 0x4000, &result);
    ASSERT_NE(created, nullptr);
    created->type = static_cast<uint32_t>(ESharedObjectType::Event);
    mgr.UnlockMgrMutex();
    EXPECT_EQ(result, EAttachResult::New);

    for (size_t i = 0; i < shapes.size(); ++i)
    {
        SCOPED_TRACE(shapes[i].what);
        const SharedObjectEntry* e = entries[i];
        if (shapes[i].records.empty())
        {
            EXPECT_EQ(e->refCount, 16u);
            EXPECT_EQ(CountPids(e), 16);
            continue;
        }
        if (shapes[i].after.empty() && e == created)
        {
            // Freed, then taken by the new object as the first free entry.
            EXPECT_EQ(e->pids[0], self);
            EXPECT_EQ(CountPids(e), 1);
            continue;
        }
        if (shapes[i].after.empty())
        {
            EXPECT_EQ(e->type, 0u);
            EXPECT_EQ(CountPids(e), 0);
            continue;
        }
        EXPECT_EQ(e->type, static_cast<uint32_t>(ESharedObjectType::Event));
        int32_t expected[kSharedObjectMaxAttach] = {};
        for (auto [slot, pid] : shapes[i].after)
            expected[slot] = pid;
        for (int slot = 0; slot < kSharedObjectMaxAttach; ++slot)
            EXPECT_EQ(e->pids[slot], expected[slot]) << "slot " << slot;
        EXPECT_EQ(e->refCount, shapes[i].after.size());
    }
    EXPECT_EQ(created, entries[0]);
}

// Formatting punches the table out of its file, and the scans read only the
// parts written since: a record behind a stretch of never-written pages is
// still found and swept, and a new object still takes the first Free record
// in table order, even when that one lies in a never-written page.
TEST(SharedObjectTable, ScansSkipOnlyNeverWrittenPages)
{
    CPrivateTable table;
    {
        // A table of another version, written all over.
        const int fd = shm_open(table.Name().c_str(), O_CREAT | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, kSharedObjectTableSize), 0);
        std::vector<char> garbage(kSharedObjectTableSize, 0x5a);
        ASSERT_EQ(write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
        close(fd);
    }
    SharedObjectManager& mgr = SharedObjMgr();
    ASSERT_TRUE(mgr.Init(false));
    const int fd = shm_open(table.Name().c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    const auto runs = [fd]
    {
        std::vector<std::pair<uint32_t, uint32_t>> found;
        ForEachWrittenRecordRun(fd, nullptr,
                                [&](uint32_t first, uint32_t end)
                                {
                                    found.emplace_back(first, end);
                                    return true;
                                });
        return found;
    };
    // Records 0-15 share the header's page; record 16 starts on the next.
    using Runs = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(runs(), (Runs{{0, 16}})) << "the reformatted table was not punched out";

    const int32_t self = getpid();
    const pid_t child = ForkChild([] { return 0; });
    ASSERT_EQ(WaitExit(child), 0);
    ASSERT_TRUE(mgr.LockMgrMutex());
    for (uint32_t i = 0; i < 16; ++i)
        ASSERT_EQ(mgr.IndexOf(AttachTyped(ESharedObjectType::Mutex, 0x100 + i)), static_cast<int>(i));
    // Written the way another process would: straight into the records.
    const auto place = [&](uint32_t index, uint32_t hash, int32_t pid)
    {
        SharedObjectEntry* e = mgr.EntryAt(index);
        e->nameHash = hash;
        e->pids[0] = pid;
        e->refCount = 1;
        e->type = static_cast<uint32_t>(ESharedObjectType::Event);
    };
    place(5000, 0x5000, child); // its process is gone
    place(6000, 0x6000, self);
    mgr.UnlockMgrMutex();

    // Each written page makes a run of exactly the records that touch it.
    const auto pageRun = [](uint32_t index)
    {
        const size_t page = CRawTable::Entry(index) / 4096 * 4096;
        uint32_t first = index, end = index + 1;
        while (first > 0 && CRawTable::Entry(first - 1) + kSharedObjectEntryUsedBytes > page)
            --first;
        while (end < kSharedObjectEntryCount && CRawTable::Entry(end) < page + 4096)
            ++end;
        return std::make_pair(first, end);
    };
    EXPECT_EQ(runs(), (Runs{{0, 16}, pageRun(5000), pageRun(6000)}));

    // What a scan learnt of the written start of the file is carried to the
    // next; a prefix that says more than is written only costs reading zeros.
    const auto runsFrom = [fd](off_t* prefix)
    {
        Runs found;
        ForEachWrittenRecordRun(fd, prefix,
                                [&](uint32_t first, uint32_t end)
                                {
                                    found.emplace_back(first, end);
                                    return true;
                                });
        return found;
    };
    off_t prefix = 0;
    EXPECT_EQ(runsFrom(&prefix), (Runs{{0, 16}, pageRun(5000), pageRun(6000)}));
    EXPECT_EQ(prefix, 4096);
    prefix = 8192;
    EXPECT_EQ(runsFrom(&prefix), (Runs{{0, 32}, pageRun(5000), pageRun(6000)}));
    EXPECT_EQ(prefix, 8192);

    EAttachResult result;
    SharedObjectEntry* e = mgr.BeginAttach(ESharedObjectType::Event, 0x6000, &result);
    ASSERT_NE(e, nullptr);
    mgr.UnlockMgrMutex();
    EXPECT_EQ(result, EAttachResult::Existing);
    EXPECT_EQ(mgr.IndexOf(e), 6000);
    EXPECT_EQ(e->refCount, 2u);
    EXPECT_EQ(mgr.EntryAt(5000)->type, 0u) << "the dead process's record was not swept";

    e = mgr.BeginAttach(ESharedObjectType::Event, 0x5000, &result);
    ASSERT_NE(e, nullptr);
    e->type = static_cast<uint32_t>(ESharedObjectType::Event);
    mgr.UnlockMgrMutex();
    EXPECT_EQ(result, EAttachResult::New);
    EXPECT_EQ(mgr.IndexOf(e), 16) << "not the first Free record in table order";

    // A descriptor that cannot answer makes the whole table one run.
    std::vector<std::pair<uint32_t, uint32_t>> all;
    ForEachWrittenRecordRun(-1, nullptr,
                            [&](uint32_t first, uint32_t end)
                            {
                                all.emplace_back(first, end);
                                return true;
                            });
    EXPECT_EQ(all, (Runs{{0, kSharedObjectEntryCount}}));
    close(fd);
}

TEST(SharedObjectTable, FullTable)
{
    CPrivateTable table;
    CLogRecorder log;
    SharedObjectManager& mgr = SharedObjMgr();
    ASSERT_TRUE(mgr.Init(false));
    ASSERT_TRUE(mgr.LockMgrMutex());
    EAttachResult result;
    for (uint32_t k = 0; k < kSharedObjectEntryCount; ++k)
    {
        // Filled from the far end first, so every attach scans the table.
        SharedObjectEntry* e = AttachTyped(ESharedObjectType::Event, 0x10000 + k);
        ASSERT_NE(e, nullptr) << k;
    }
    EXPECT_EQ(mgr.AttachEntry(ESharedObjectType::Event, 0xffff, &result), nullptr);
    EXPECT_EQ(result, EAttachResult::TableFull);
    EXPECT_EQ(log.Count("Ran out of IPC SharedObjectManager entries!"), 1u);
    // Existing objects can still be attached to.
    EXPECT_EQ(mgr.AttachEntry(ESharedObjectType::Event, 0x10005, &result), mgr.EntryAt(5));
    EXPECT_EQ(result, EAttachResult::Existing);
    mgr.FreeEntry(mgr.EntryAt(4000));
    EXPECT_EQ(AttachTyped(ESharedObjectType::Mutex, 0xffff), mgr.EntryAt(4000));
    mgr.UnlockMgrMutex();
}
} // namespace
