// The watchdog tick, which every watched loop pays on each iteration, next to
// its floor: one raw monotonic clock read and one sequentially consistent
// store of the result.
#include "threadwatchdog.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace
{

std::atomic<uint64_t> g_unLastTick{0};

void BM_ClockAndSeqCstStore(benchmark::State& state)
{
    for (auto _ : state)
    {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC_RAW, &now);
        g_unLastTick.store(static_cast<uint64_t>(now.tv_sec) * 1000000000ull +
                               static_cast<uint64_t>(now.tv_nsec),
                           std::memory_order_seq_cst);
    }
}
BENCHMARK(BM_ClockAndSeqCstStore);

void BM_WatchdogTick(benchmark::State& state)
{
    // No evaluation thread: only the tick itself is measured.
    setenv("DIVIDIV_DISABLE_THREAD_WATCHDOGS", "1", 1);
    CThreadWatchdog watchdog("bench", 10.0f, CThreadWatchdog::LogOnly);
    for (auto _ : state)
        watchdog.Tick();
}
BENCHMARK(BM_WatchdogTick);

} // namespace

BENCHMARK_MAIN();
