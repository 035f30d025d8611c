// Routing a message to two registered callbacks against formatting the same
// message with a bare vsnprintf into a buffer of the same size, and against
// the router's own formatter alone: what routing adds is the newline check,
// the router's lock and the two calls.
#include "bench_ratios.h"
#include "logformat.h"
#include "logrouter.h"

#include <cstdarg>
#include <cstdio>

namespace
{
__attribute__((format(printf, 1, 2))) void BareFormat(const char* format, ...)
{
    char buffer[CLog::kBufferSize];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
}

void BM_BareVsnprintf(benchmark::State& state)
{
    int frame = 0;
    for (auto _ : state)
        BareFormat("Frame %d of %s took %.3f ms (%u dropped)", ++frame, "vrnerinhost", 11.111, 3u);
}
BENCHMARK(BM_BareVsnprintf);

// The router formats with the log formatter; against it alone, what is left
// is what routing itself adds.
__attribute__((format(printf, 1, 2))) void BareLogFormat(const char* format, ...)
{
    char buffer[CLog::kBufferSize];
    va_list args;
    va_start(args, format);
    V_FormatLogText(buffer, sizeof(buffer), format, args);
    va_end(args);
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
}

void BM_BareLogFormatter(benchmark::State& state)
{
    int frame = 0;
    for (auto _ : state)
        BareLogFormat("Frame %d of %s took %.3f ms (%u dropped)", ++frame, "vrnerinhost", 11.111, 3u);
}
BENCHMARK(BM_BareLogFormatter);

void BM_LogTwoCallbacks(benchmark::State& state)
{
    size_t seen = 0;
    auto sink = [&seen](ELogLevel, const char* text, void*) { seen += static_cast<unsigned char>(text[0]); };
    CLogCallback first, second;
    first.Initialize(sink, nullptr);
    second.Initialize(sink, nullptr);
    int frame = 0;
    for (auto _ : state)
        Log("Frame %d of %s took %.3f ms (%u dropped)", ++frame, "vrnerinhost", 11.111, 3u);
    benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_LogTwoCallbacks);
} // namespace

int main(int argc, char** argv)
{
    return bench::RunWithRatios(argc, argv,
                                {
                                    {"BM_LogTwoCallbacks", "BM_BareVsnprintf", "<= 1.3"},
                                    {"BM_LogTwoCallbacks", "BM_BareLogFormatter", "<= 1.3 (routing alone)"},
                                    {"BM_BareLogFormatter", "BM_BareVsnprintf", "reference"},
                                });
}
