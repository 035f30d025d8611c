// Lines per second into the log file, every line flushed to the file at once,
// from one thread and from two, next to spdlog's basic file sink flushing after
// every line, writing the same message in the same run.
#include "bench_ratios.h"
#include "platformqueries.h"
#include "systemtime.h"
#include "vrlog.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/time.h>
#include <unistd.h>

namespace
{
std::string s_sDirectory;
CVRLog* s_pLog = nullptr;
std::shared_ptr<spdlog::logger> s_pSpdLogger;

void BM_VRLogLine(benchmark::State& state)
{
    int frame = 0;
    for (auto _ : state)
        s_pLog->Log("Frame %d of %s took %.3f ms (%u dropped)", ++frame, "vrnerinhost", 11.111, 3u);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VRLogLine)->UseRealTime();
BENCHMARK(BM_VRLogLine)->Threads(2)->UseRealTime();

void BM_SpdlogFileLine(benchmark::State& state)
{
    int frame = 0;
    for (auto _ : state)
        s_pSpdLogger->info("Frame {} of {} took {:.3f} ms ({} dropped)", ++frame, "vrnerinhost", 11.111, 3u);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogFileLine)->UseRealTime();
BENCHMARK(BM_SpdlogFileLine)->Threads(2)->UseRealTime();

// The parts of a line, for finding what dominates its cost.
void BM_PartTimeString(benchmark::State& state)
{
    char buffer[128];
    for (auto _ : state)
    {
        timeval now;
        gettimeofday(&now, nullptr);
        benchmark::DoNotOptimize(V_FormatVRLogTimeString(buffer, sizeof(buffer), now, true));
    }
}
BENCHMARK(BM_PartTimeString);

// What the echo decision would cost if the debugger were asked every line.
void BM_PartDebuggerQuery(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Plat_IsInDebugSession());
}
BENCHMARK(BM_PartDebuggerQuery);

__attribute__((format(printf, 2, 3))) void Format(char* buffer, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, CVRLog::kLineBufferSize, format, args);
    va_end(args);
}

void BM_PartFormat(benchmark::State& state)
{
    char buffer[CVRLog::kLineBufferSize];
    int frame = 0;
    for (auto _ : state)
    {
        Format(buffer, "Frame %d of %s took %.3f ms (%u dropped)", ++frame, "vrnerinhost", 11.111, 3u);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PartFormat);

void BM_PartWrite(benchmark::State& state)
{
    std::string path = s_sDirectory + "/write_only.txt";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const char line[] =
        "Sat Dec 12 2026 16:38:48.123456 [Info] - Frame 1 of vrnerinhost took 11.111 ms (3 dropped)\n";
    for (auto _ : state)
        benchmark::DoNotOptimize(write(fd, line, sizeof(line) - 1));
    close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PartWrite)->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_vrlog_XXXXXX";
    if (!mkdtemp(pattern.data()))
        return 1;
    s_sDirectory = pattern;

    static CVRLog log(false);
    if (!log.InitLog(s_sDirectory.c_str(), "vrlog_bench", false, 0))
        return 1;
    s_pLog = &log;

    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(s_sDirectory + "/spdlog_bench.txt", true);
    s_pSpdLogger = std::make_shared<spdlog::logger>("vrnerinhost", sink);
    s_pSpdLogger->flush_on(spdlog::level::trace);

    int result = bench::RunWithRatios(
        argc, argv,
        {
            // Lines per second (wall clock): higher is better.
            {"BM_VRLogLine/real_time", "BM_SpdlogFileLine/real_time", ">= 1.0", true},
            {"BM_VRLogLine/real_time/threads:2", "BM_SpdlogFileLine/real_time/threads:2", ">= 1.0", true},
            // CPU time per line, steadier on a busy machine: lower is better.
            {"BM_VRLogLine/real_time", "BM_SpdlogFileLine/real_time", "<= 1.0"},
            {"BM_VRLogLine/real_time/threads:2", "BM_SpdlogFileLine/real_time/threads:2", "<= 1.0"},
            // What the line costs beyond its write.
            {"BM_VRLogLine/real_time", "BM_PartWrite/real_time", "reference"},
        });
    log.CloseLog();
    s_pSpdLogger.reset();
    std::string command = "rm -rf '" + s_sDirectory + "'";
    return system(command.c_str()) == 0 ? result : 1;
}
