// Cross-process ping-pong through two auto-reset named events, next to the
// same ping-pong on a bare shared futex word (the anchor). One iteration is
// one round trip: this process wakes the other and waits to be woken back.
#include "ipcposix.h"
#include "sharedresourcenamespace.h"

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
BENCHMARK(BM_SharedFutexPingPong)->UseRealTime();

void BM_NamedEventPingPong(benchmark::State& state)
{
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
BENCHMARK(BM_NamedEventPingPong)->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    IPC::SetManagerSharedMemoryNamespace(("_bench" + std::to_string(getpid())).c_str());
    InitSharedResourceNamespaceForTest();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    shm_unlink(IPC::GetManagerSharedMemoryName());
    return 0;
}
