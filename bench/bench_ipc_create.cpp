// Creating and destroying a named event while 1,000 other records held by 4
// live processes fill the table (so every create sweeps them), next to
// sem_open + sem_close + sem_unlink of a named POSIX semaphore (the anchor).
// Measured twice: with the table as its users leave it (only the pages that
// ever held a record are allocated, and the scans skip the rest), and with
// every page of it allocated, as after a table formatted by overwriting it or
// once filled to the end, where every scan reads all 8,192 records.
#include "bench_ratios.h"
#include "ipcposix.h"
#include "sharedresourcenamespace.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr int kHolders = 4;
constexpr int kRecordsPerHolder = 250;

void BM_SemOpenCloseUnlink(benchmark::State& state)
{
    const std::string name = "/bench_sem_" + std::to_string(getpid());
    for (auto _ : state)
    {
        sem_t* sem = sem_open(name.c_str(), O_CREAT, 0600, 0);
        if (sem == SEM_FAILED)
        {
            state.SkipWithError("sem_open failed");
            break;
        }
        sem_close(sem);
        sem_unlink(name.c_str());
    }
}
BENCHMARK(BM_SemOpenCloseUnlink);

// Makes the system allocate every page of the table file by reading it.
bool AllocateWholeTable()
{
    const int fd = shm_open(IPC::GetManagerSharedMemoryName(), O_RDONLY, 0);
    if (fd < 0)
        return false;
    void* p = mmap(nullptr, IPC::kSharedObjectTableSize, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        return false;
    unsigned sum = 0;
    for (size_t offset = 0; offset < IPC::kSharedObjectTableSize; offset += 4096)
        sum += static_cast<const volatile unsigned char*>(p)[offset];
    benchmark::DoNotOptimize(sum);
    munmap(p, IPC::kSharedObjectTableSize);
    return true;
}

void BM_NamedEventCreateDestroy(benchmark::State& state)
{
    if (state.range(0) != 0 && !AllocateWholeTable())
    {
        state.SkipWithError("cannot map the table");
        return;
    }
    const std::string name = "bench_event_" + std::to_string(getpid());
    for (auto _ : state)
    {
        IPC::IEvent* event = IPC::CreateEvent(name.c_str(), false, false, nullptr, false);
        if (!event)
        {
            state.SkipWithError("CreateEvent failed");
            break;
        }
        delete event;
    }
}
// Left in this order: once allocated, the pages stay.
BENCHMARK(BM_NamedEventCreateDestroy)->ArgName("whole_table")->Arg(0)->Arg(1);
} // namespace

int main(int argc, char** argv)
{
    IPC::SetManagerSharedMemoryNamespace(("_bench" + std::to_string(getpid())).c_str());
    InitSharedResourceNamespaceForTest();
    if (!IPC::SharedObjMgr().Init(false))
        return 1;

    // Four live processes holding 250 records each.
    int ready[2];
    if (pipe(ready) != 0)
        return 1;
    std::vector<pid_t> holders;
    for (int h = 0; h < kHolders; ++h)
    {
        const pid_t pid = fork();
        if (pid == 0)
        {
            std::vector<std::unique_ptr<IPC::IEvent>> held;
            for (int i = 0; i < kRecordsPerHolder; ++i)
            {
                const std::string name = "bench_held_" + std::to_string(getpid()) + "_" + std::to_string(i);
                held.emplace_back(IPC::CreateEvent(name.c_str(), false, false, nullptr, false));
            }
            char c = 'x';
            if (write(ready[1], &c, 1) != 1)
                _exit(1);
            pause();
            _exit(0);
        }
        holders.push_back(pid);
    }
    for (int h = 0; h < kHolders; ++h)
    {
        char c;
        if (read(ready[0], &c, 1) != 1)
            return 1;
    }

    const int r = bench::RunWithRatios(
        argc, argv,
        {{"BM_NamedEventCreateDestroy/whole_table:0", "BM_SemOpenCloseUnlink", "at most 0.8x"},
         {"BM_NamedEventCreateDestroy/whole_table:1", "BM_SemOpenCloseUnlink",
          "at most 0.8x; every page of the table allocated"}});

    for (pid_t pid : holders)
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    shm_unlink(IPC::GetManagerSharedMemoryName());
    return r;
}
