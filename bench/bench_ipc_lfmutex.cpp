// Uncontended locking of the IPC layer's robust mutexes, next to the thread
// library's robust process-shared mutex in shared memory (the anchor): the
// bare LfMutex lock/unlock pair, and a named mutex's Wait/Release pair.
#include "bench_ratios.h"
#include "ipcposix.h"
#include "lfmutex.h"
#include "sharedresourcenamespace.h"

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace
{
// Maps one anonymous shared page-backed T and value-initializes it in place, returning nullptr if
// the mapping fails. Both mutex kinds thus live in memory that other processes could share.
template <typename T>
T* MapShared()
{
    void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) T();
}

void BM_GlibcRobustSharedMutex(benchmark::State& state)
{
    auto* mutex = MapShared<pthread_mutex_t>();
    // Process-shared and robust attributes, so the anchor pays the same kind of bookkeeping the
    // IPC layer's robust mutexes do.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(mutex, &attr);
    for (auto _ : state)
    {
        pthread_mutex_lock(mutex);
        pthread_mutex_unlock(mutex);
    }
    munmap(mutex, sizeof(*mutex));
}
BENCHMARK(BM_GlibcRobustSharedMutex);

void BM_LfMutexLockUnlock(benchmark::State& state)
{
    auto* mutex = MapShared<IPC::LfMutex>();
    for (auto _ : state)
    {
        // With no other thread or process holding it, each lock takes the uncontended path.
        IPC::LfMutexLockRobust(mutex, nullptr);
        IPC::LfMutexUnlockRobust(mutex);
    }
    munmap(mutex, sizeof(*mutex));
}
BENCHMARK(BM_LfMutexLockUnlock);

void BM_NamedMutexWaitRelease(benchmark::State& state)
{
    const std::string name = "bench_mutex_" + std::to_string(getpid());
    IPC::IMutex* mutex = IPC::CreateMutex(name.c_str(), false, nullptr, false);
    // A failed creation skips the benchmark instead of dereferencing null.
    if (!mutex)
    {
        state.SkipWithError("CreateMutex failed");
        return;
    }
    for (auto _ : state)
    {
        mutex->Wait(IPC::kInfiniteTimeout);
        mutex->Release();
    }
    delete mutex;
}
BENCHMARK(BM_NamedMutexWaitRelease);
} // namespace

int main(int argc, char** argv)
{
    // A table of this run's own, removed at the end.
    IPC::SetManagerSharedMemoryNamespace(("_bench" + std::to_string(getpid())).c_str());
    // Runs after the namespace is set, so the mutexes below go into this run's own table.
    InitSharedResourceNamespaceForTest();
    const int r =
        bench::RunWithRatios(argc, argv,
                             {{"BM_LfMutexLockUnlock", "BM_GlibcRobustSharedMutex", "at most 0.7x"},
                              {"BM_NamedMutexWaitRelease", "BM_GlibcRobustSharedMutex", "none set"}});
    // Removes the table created under this run's namespace name.
    shm_unlink(IPC::GetManagerSharedMemoryName());
    return r;
}
