// Where the processes of a cross-process benchmark run decides most of a
// round trip's time: a wake-up on another, idle, CPU costs tens of
// microseconds on a virtual machine and varies a lot, while on one CPU it is
// a context switch. Such benchmarks take one argument, "spread": 0 pins
// every thread involved to the CPU the benchmark runs on, 1 leaves them to
// the scheduler; the measured operation and its anchor get the same
// placement, so their ratio compares like with like.
#pragma once

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace bench
{
// Gives every thread of the processes `pids` the CPU set `set`.
inline void SetProcessesAffinity(const std::vector<pid_t>& pids, const cpu_set_t& set)
{
    for (pid_t pid : pids)
    {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR* dir = opendir(tasks.c_str());
        if (!dir)
            continue;
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                sched_setaffinity(atoi(entry->d_name), sizeof(set), &set);
        closedir(dir);
    }
}

// For the length of one run: with spread 0, pins the calling thread (and so
// the processes and threads it starts meanwhile) and every thread of the
// running processes `pids`; restores their CPU sets at the end.
class CPlacement
{
public:
    explicit CPlacement(const benchmark::State& state, std::vector<pid_t> pids = {}) : m_pids(std::move(pids))
    {
        if (state.range(0) != 0 || sched_getaffinity(0, sizeof(m_saved), &m_saved) != 0)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        Apply(one);
        m_bPinned = true;
    }
    ~CPlacement()
    {
        if (m_bPinned)
            Apply(m_saved);
    }
    CPlacement(const CPlacement&) = delete;
    CPlacement& operator=(const CPlacement&) = delete;

private:
    void Apply(const cpu_set_t& set)
    {
        sched_setaffinity(0, sizeof(set), &set);
        SetProcessesAffinity(m_pids, set);
    }

    std::vector<pid_t> m_pids;
    cpu_set_t m_saved{};
    bool m_bPinned = false;
};
} // namespace bench
