// The tick read against a bare raw-monotonic clock read, and the log time
// stamp against the least any time stamp with microseconds costs: reading the
// time of day and formatting the microseconds alone.
#include "bench_ratios.h"
#include "systemtime.h"

#include <cstdio>
#include <ctime>
#include <sys/time.h>

namespace
{
// The anchor for the tick read: seconds and nanoseconds are joined into one nanosecond count, e.g.
// 2 s and 5 ns give 2000000005; DoNotOptimize keeps the read from being dropped as unused.
void BM_BareClockGettimeRaw(benchmark::State& state)
{
    for (auto _ : state)
    {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
        uint64_t ticks = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
        benchmark::DoNotOptimize(ticks);
    }
}
BENCHMARK(BM_BareClockGettimeRaw);

// Measured against the bare raw-monotonic read above; main prints their CPU-time ratio with the
// goal of at most 1.1.
void BM_GetSystemTimeInTicks(benchmark::State& state)
{
    for (auto _ : state)
    {
        uint64_t ticks = GetSystemTimeInTicks();
        benchmark::DoNotOptimize(ticks);
    }
}
BENCHMARK(BM_GetSystemTimeInTicks);

void BM_GettimeofdayAndMicroseconds(benchmark::State& state)
{
    // Six zero-padded digits and the NUL fit in 16 bytes: 42 microseconds print as 000042.
    char buffer[16];
    for (auto _ : state)
    {
        timeval tv;
        gettimeofday(&tv, nullptr);
        snprintf(buffer, sizeof(buffer), "%06u", static_cast<unsigned>(tv.tv_usec));
        // DoNotOptimize together with ClobberMemory makes the formatted bytes count as written on
        // every iteration.
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GettimeofdayAndMicroseconds);

void BM_GetVRLogTimeString(benchmark::State& state)
{
    for (auto _ : state)
    {
        std::string text = GetVRLogTimeString(true);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_GetVRLogTimeString);

// For reference: the same text computed from scratch on every call.
void BM_PlainLogTimeString(benchmark::State& state)
{
    for (auto _ : state)
    {
        timeval tv;
        gettimeofday(&tv, nullptr);
        time_t t = tv.tv_sec;
        tm local;
        localtime_r(&t, &local);
        char format[128];
        // The doubled percent survives strftime as %06u, so the date text becomes the printf
        // format that the microseconds are filled into next.
        strftime(format, sizeof(format), "%a %b %d %Y %H:%M:%S.%%06u", &local);
        char out[128];
        snprintf(out, sizeof(out), format, static_cast<unsigned>(tv.tv_usec));
        std::string text(out);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_PlainLogTimeString);
} // namespace

int main(int argc, char** argv)
{
    // Neither flag is set, so each pair compares CPU time per iteration; the goals are only
    // printed next to the ratios.
    return bench::RunWithRatios(argc, argv,
                                {
                                    {"BM_GetSystemTimeInTicks", "BM_BareClockGettimeRaw", "<= 1.1"},
                                    {"BM_GetVRLogTimeString", "BM_GettimeofdayAndMicroseconds", "<= 2.0"},
                                    {"BM_PlainLogTimeString", "BM_GettimeofdayAndMicroseconds", "reference"},
                                });
}
