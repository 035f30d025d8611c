// Creating and destroying a named event while 1,000 other records held by 4
// live processes fill the table (so every create sweeps them), next to
// sem_open + sem_close + sem_unlink of a named POSIX semaphore (the anchor).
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

void BM_NamedEventCreateDestroy(benchmark::State& state)
{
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
BENCHMARK(BM_NamedEventCreateDestroy);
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

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    for (pid_t pid : holders)
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    shm_unlink(IPC::GetManagerSharedMemoryName());
    return 0;
}
