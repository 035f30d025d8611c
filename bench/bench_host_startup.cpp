// The host's start-up time in the sandbox runtime: from the hub's launch
// request to the hub's report that the start-up event was signalled with
// result 0 (library running). Next to it the floors: the launch of a minimal
// C++ program that exits at once, spawned directly, and launched through the
// hub until the hub reports its end. Runs in private namespaces with a hub of
// its own; every iteration ends the host with the quit event (not timed).
#include "childprocess.h"
#include "hostcontrol.h"
#include "isolation.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

// Lets posix_spawn hand this process's environment to the child.
extern char** environ;

namespace
{
const std::string s_binDir = DIVIDIV_BIN_DIR;
const std::string s_minimal = std::string(DIVIDIV_BENCH_DIR) + "/minimal_exit";
testsupport::CChildProcess s_hub;
nerintest::CHostControl s_control;
// Set only when the hub started, printed its ready line and the control connection opened. The two
// hub benchmarks skip when it is false.
bool s_bReady = false;

using Clock = std::chrono::steady_clock;

// Launch times are wall-clock times of other processes: ratios here compare
// the measured (manual) real time per iteration, not this process's CPU time.
class CRealTimeRatioReporter : public benchmark::ConsoleReporter
{
public:
    // With manual time, a run's adjusted real time is the mean of the SetIterationTime values. It
    // is kept per function name for PrintRatio, and error runs are left out.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                m_times[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatio(const char* measured, const char* anchor, const char* goal)
    {
        // A missing run, or an anchor time of zero, prints "not measured" instead of dividing.
        if (!m_times.count(measured) || !m_times.count(anchor) || m_times[anchor] == 0.0)
        {
            printf("  %s vs %s: not measured\n", measured, anchor);
            return;
        }
        // For example, 30 ms measured against 3 ms anchor prints 10.00x.
        printf("  %-28s / %-28s = %6.2fx  (%.3g / %.3g ms real per launch; goal %s)\n", measured, anchor,
               m_times[measured] / m_times[anchor], m_times[measured], m_times[anchor], goal);
    }

private:
    std::map<std::string, double> m_times;
};

double SecondsSince(Clock::time_point start)
{
    // Seconds as a double, the unit SetIterationTime takes.
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_MinimalProgramSpawn(benchmark::State& state)
{
    for (auto _ : state)
    {
        const auto start = Clock::now();
        pid_t pid = 0;
        // Path as argv[0], null-terminated. The const_cast is there because posix_spawn takes
        // non-const char pointers.
        char* argv[] = {const_cast<char*>(s_minimal.c_str()), nullptr};
        if (posix_spawn(&pid, s_minimal.c_str(), nullptr, nullptr, argv, environ) != 0)
        {
            state.SkipWithError("spawn failed");
            return;
        }
        int status = 0;
        // The wait is inside the timed span, so the time covers launch through exit.
        waitpid(pid, &status, 0);
        state.SetIterationTime(SecondsSince(start));
    }
}
BENCHMARK(BM_MinimalProgramSpawn)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_MinimalProgramThroughHub(benchmark::State& state)
{
    if (!s_bReady)
        return state.SkipWithError("no hub");
    for (auto _ : state)
    {
        const auto start = Clock::now();
        std::string text;
        if (s_control.Launch(s_minimal, &text) != 0)
            return state.SkipWithError(text.c_str());
        // Timing stops at the hub's first report. A program that exits at once is expected to be
        // reported as exitedDuringStartup.
        const Json::Value report = s_control.NextReport();
        state.SetIterationTime(SecondsSince(start));
        if (report["event"].asString() != "exitedDuringStartup")
            return state.SkipWithError("unexpected report");
    }
}
BENCHMARK(BM_MinimalProgramThroughHub)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_HostStartupToEvent(benchmark::State& state)
{
    if (!s_bReady)
        return state.SkipWithError("no hub");
    for (auto _ : state)
    {
        const auto start = Clock::now();
        std::string text;
        if (s_control.Launch(s_binDir + "/vrnerinhost", &text) != 0)
            return state.SkipWithError(text.c_str());
        Json::Value report = s_control.NextReport();
        // The timed part ends at the "started" report; the shutdown below is not timed.
        state.SetIterationTime(SecondsSince(start));
        if (report["event"].asString() != "started")
            return state.SkipWithError(("host did not start: " + report.toStyledString()).c_str());
        const uint32_t pid = uint32_t(report["pid"].asInt());
        uint32_t status = hub::HubStatus_NotFound;
        // The hub may not yet know the pid, so the quit event is re-posted while it answers
        // NotFound, up to 500 times with 2 ms pauses (about one second).
        for (int attempt = 0; attempt < 500 && status == hub::HubStatus_NotFound; ++attempt)
        {
            status = s_control.PostEvent(pid, 700);
            if (status == hub::HubStatus_NotFound)
                usleep(2000);
        }
        // Waits for "exited" so the next iteration starts with no host running.
        report = s_control.NextReport();
        if (report["event"].asString() != "exited")
            return state.SkipWithError("host did not exit");
    }
}
BENCHMARK(BM_HostStartupToEvent)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv)
{
    std::string error;
    // Everything after this, hub included, runs inside the private namespaces.
    if (!testsupport::EnterPrivateNamespaces(&error))
    {
        fprintf(stderr, "bench_host_startup: no private namespaces: %s\n", error.c_str());
        return 1;
    }
    const char* tmp = getenv("TMPDIR");
    // mkdtemp replaces the XXXXXX in place, which needs the writable buffer from home.data().
    std::string home = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_host_startup_XXXXXX";
    if (!mkdtemp(home.data()))
        return 1;
    // Keeps the hub from inheriting this variable from the caller's environment.
    unsetenv("NERIN_SCENARIO");
    // Each step runs only if the previous one succeeded.
    s_bReady =
        s_hub.Start({s_binDir + "/vrhub", "--quiet", "--scenario",
                     std::string(DIVIDIV_SOURCE_DIR) + "/sandbox/scenarios/default.json", "--home", home}) &&
        s_hub.WaitForOutput("vrhub: ready") && s_control.Connect();
    benchmark::Initialize(&argc, argv);
    CRealTimeRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nRatios (measured / anchor):\n");
    // The same measured run is compared against both floors: direct spawn, and launch through the
    // hub.
    reporter.PrintRatio("BM_HostStartupToEvent", "BM_MinimalProgramSpawn", "<= 10");
    reporter.PrintRatio("BM_HostStartupToEvent", "BM_MinimalProgramThroughHub",
                        "reference: both through the hub");
    benchmark::Shutdown();
    s_hub.Stop();
    // The hub is stopped first, then its home directory is removed.
    std::system(("rm -rf '" + home + "'").c_str());
    return 0;
}
