// Cross-process ping-pong through two auto-reset named events, next to the
// same ping-pong on a bare shared futex word (the anchor). One iteration is
// one round trip: this process wakes the other and waits to be woken back.
// Both are measured with the two processes on one CPU and as the scheduler
// places them (bench_placement.h); repetitions run interleaved in random
// order and their medians are compared, so drift in the machine's load falls
// on both sides alike.
#include "ipcposix.h"
#include "sharedresourcenamespace.h"

#include "bench_placement.h"
#include "bench_ratios.h"

#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace
{
struct PingPong
{
    std::atomic<uint32_t> turn; // 1: the partner's turn, 0: ours
    std::atomic<uint32_t> stop;
};

PingPong* MapPingPong()
{
    void* p = mmap(nullptr, sizeof(PingPong), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) PingPong();
}

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, nullptr, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>* word)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

void BM_SharedFutexPingPong(benchmark::State& state)
{
    const bench::CPlacement placement(state);
    PingPong* pp = MapPingPong();
    const pid_t partner = fork();
    if (partner == 0)
    {
        for (;;)
        {
            while (pp->turn.load() != 1)
                FutexWait(&pp->turn, 0);
            if (pp->stop.load())
                _exit(0);
            pp->turn.store(0);
            FutexWake(&pp->turn);
        }
    }
    for (auto _ : state)
    {
        pp->turn.store(1);
        FutexWake(&pp->turn);
        while (pp->turn.load() != 0)
            FutexWait(&pp->turn, 1);
    }
    pp->stop.store(1);
    pp->turn.store(1);
    FutexWake(&pp->turn);
    waitpid(partner, nullptr, 0);
    munmap(pp, sizeof(*pp));
}
BENCHMARK(BM_SharedFutexPingPong)->ArgName("spread")->Arg(0)->Arg(1)->UseRealTime()->Repetitions(5);

void BM_NamedEventPingPong(benchmark::State& state)
{
    const bench::CPlacement placement(state);
    const std::string ping = "bench_ping_" + std::to_string(getpid());
    const std::string pong = "bench_pong_" + std::to_string(getpid());
    std::unique_ptr<IPC::IEvent> pingEvent(IPC::CreateEvent(ping.c_str(), false, false, nullptr, false));
    std::unique_ptr<IPC::IEvent> pongEvent(IPC::CreateEvent(pong.c_str(), false, false, nullptr, false));
    PingPong* pp = MapPingPong();
    const pid_t partner = fork();
    if (partner == 0)
    {
        std::unique_ptr<IPC::IEvent> in(IPC::CreateEvent(ping.c_str(), false, false, nullptr, false));
        std::unique_ptr<IPC::IEvent> out(IPC::CreateEvent(pong.c_str(), false, false, nullptr, false));
        for (;;)
        {
            in->Wait(IPC::kInfiniteTimeout);
            if (pp->stop.load())
                _exit(0);
            out->SetEvent();
        }
    }
    for (auto _ : state)
    {
        pingEvent->SetEvent();
        pongEvent->Wait(IPC::kInfiniteTimeout);
    }
    pp->stop.store(1);
    pingEvent->SetEvent();
    waitpid(partner, nullptr, 0);
    munmap(pp, sizeof(*pp));
}
BENCHMARK(BM_NamedEventPingPong)->ArgName("spread")->Arg(0)->Arg(1)->UseRealTime()->Repetitions(5);
} // namespace

int main(int argc, char** argv)
{
    IPC::SetManagerSharedMemoryNamespace(("_bench" + std::to_string(getpid())).c_str());
    InitSharedResourceNamespaceForTest();
    // Repetitions interleaved in random order unless the caller says otherwise.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    char reportAggregates[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, reportAggregates);
    const int r = bench::RunWithRatios(static_cast<int>(args.size()), args.data(),
                                       {{"BM_NamedEventPingPong/spread:0/repeats:5/real_time",
                                         "BM_SharedFutexPingPong/spread:0/repeats:5/real_time",
                                         "at most 1.1x; both processes on one CPU", false, true},
                                        {"BM_NamedEventPingPong/spread:1/repeats:5/real_time",
                                         "BM_SharedFutexPingPong/spread:1/repeats:5/real_time",
                                         "at most 1.1x; placed by the scheduler", false, true}});
    shm_unlink(IPC::GetManagerSharedMemoryName());
    return r;
}
