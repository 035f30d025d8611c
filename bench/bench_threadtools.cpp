// Uncontended lock/unlock of the tree's locks next to std::recursive_mutex,
// the anchor they are compared with.
#include "bench_ratios.h"
#include "threadtools.h"

#include <benchmark/benchmark.h>

#include <mutex>

// The anchor: one thread locks and unlocks, so every lock here is uncontended, as in the two
// benchmarks below.
static void BM_StdRecursiveMutex(benchmark::State& state)
{
    std::recursive_mutex mutex;
    for (auto _ : state)
    {
        mutex.lock();
        // ClobberMemory between lock and unlock keeps the compiler from treating the empty
        // critical section as removable.
        benchmark::ClobberMemory();
        mutex.unlock();
    }
}
BENCHMARK(BM_StdRecursiveMutex);

static void BM_CThreadMutex(benchmark::State& state)
{
    CThreadMutex mutex;
    for (auto _ : state)
    {
        mutex.Lock();
        benchmark::ClobberMemory();
        mutex.Unlock();
    }
}
BENCHMARK(BM_CThreadMutex);

static void BM_CThreadSpinLock(benchmark::State& state)
{
    CThreadSpinLock lock;
    for (auto _ : state)
    {
        lock.Lock();
        benchmark::ClobberMemory();
        lock.Unlock();
    }
}
BENCHMARK(BM_CThreadSpinLock);

int main(int argc, char** argv)
{
    // Each pair divides CPU time per iteration by the recursive mutex's; the exit code stays 0
    // whatever the ratios are.
    return bench::RunWithRatios(argc, argv,
                                {{"BM_CThreadMutex", "BM_StdRecursiveMutex", "at most 1.1x"},
                                 {"BM_CThreadSpinLock", "BM_StdRecursiveMutex", "at most 1.1x"}});
}
