// Runs the registered benchmarks and then prints, for each pair of a measured
// operation and the anchor it is compared with, the ratio of their times per
// iteration in CPU time, which a machine shared with other work disturbs
// least (or in wall-clock time when a pair is about waiting for another
// process, or of their rates when a pair is compared by items per second).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench
{
struct RatioPair
{
    std::string measured;
    std::string anchor;
    const char* goal;        // printed next to the ratio
    bool byRate = false;     // compare items per second (higher is better) instead of time
    bool byRealTime = false; // compare wall-clock times instead of CPU times
};

class CRatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // With repetitions the median stands for the benchmark; without, its
        // one run does.
        for (const Run& run : runs)
        {
            if (run.error_occurred)
                continue;
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!median && run.run_type != Run::RT_Iteration)
                continue;
            std::string name = run.run_name.str();
            if (!median && m_medians.count(name))
                continue;
            if (median)
                m_medians[name] = true;
            m_times[name] = run.GetAdjustedCPUTime();
            m_realTimes[name] = run.GetAdjustedRealTime();
            auto rate = run.counters.find("items_per_second");
            if (rate != run.counters.end())
                m_rates[name] = rate->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios(const std::vector<RatioPair>& pairs) const
    {
        printf("\nRatios (measured / anchor):\n");
        for (const RatioPair& pair : pairs)
        {
            const auto& table = pair.byRate ? m_rates : pair.byRealTime ? m_realTimes : m_times;
            auto measured = table.find(pair.measured);
            auto anchor = table.find(pair.anchor);
            if (measured == table.end() || anchor == table.end() || anchor->second == 0.0)
            {
                printf("  %s vs %s: not measured\n", pair.measured.c_str(), pair.anchor.c_str());
                continue;
            }
            printf("  %-40s / %-40s = %6.3f%s  (%.4g / %.4g %s; goal %s)\n", pair.measured.c_str(),
                   pair.anchor.c_str(), measured->second / anchor->second, pair.byRate ? " rate" : "x",
                   measured->second, anchor->second,
                   pair.byRate       ? "items/s"
                   : pair.byRealTime ? "ns wall-clock per iteration"
                                     : "ns CPU per iteration",
                   pair.goal);
        }
    }

private:
    std::map<std::string, double> m_times;
    std::map<std::string, double> m_realTimes;
    std::map<std::string, double> m_rates;
    std::map<std::string, bool> m_medians;
};

inline int RunWithRatios(int argc, char** argv, const std::vector<RatioPair>& pairs)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios(pairs);
    benchmark::Shutdown();
    return 0;
}
} // namespace bench
