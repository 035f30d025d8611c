// The namespace handshake (one client attempt against a running server
// thread) next to its anchor: a bare abstract-socket connect, send, receive
// and close against a minimal server thread built the same way (poll for a
// connection, accept, read the request, answer, close) at the same thread
// priority.
//
// The pipe name is well-known, so the program first moves into a private
// abstract socket namespace; without one the handshake is skipped.
#include "isolation.h"
#include "logrouter.h"
#include "sharedresourcenamespace.h"
#include "threadpriority.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
bool s_bServing = false;

socklen_t BareAddr(sockaddr_un* addr)
{
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    int n = snprintf(addr->sun_path + 1, sizeof(addr->sun_path) - 1, "/dividiv/bench_bare_%d", getpid());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

bool ReadExactly(int fd, void* buffer, size_t size)
{
    size_t done = 0;
    while (done < size)
    {
        ssize_t got = recv(fd, static_cast<char*>(buffer) + done, size - done, 0);
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// The anchor's server: one 12-byte request, one 16-byte answer per connection.
class CBareServer
{
public:
    CBareServer()
    {
        sockaddr_un addr;
        socklen_t len = BareAddr(&addr);
        m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(m_listener, 5) != 0)
            perror("bare server");
        m_thread = std::thread([this] { Serve(); });
    }
    ~CBareServer()
    {
        m_bStop = true;
        m_thread.join();
        close(m_listener);
    }

private:
    void Serve()
    {
        // The same priority the namespace server thread gives itself.
        ThreadSetPriority(0, 5);
        while (!m_bStop)
        {
            pollfd pfd{m_listener, POLLIN, 0};
            if (poll(&pfd, 1, 10) != 1)
                continue;
            int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            uint32_t request[3];
            pollfd data{fd, POLLIN, 0};
            if (poll(&data, 1, 1000) == 1 && ReadExactly(fd, request, sizeof(request)))
            {
                uint32_t reply[4] = {118, request[1], 4, 4242};
                send(fd, reply, sizeof(reply), MSG_NOSIGNAL);
            }
            shutdown(fd, SHUT_WR);
            close(fd);
        }
    }

    int m_listener = -1;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

// The machine this runs on is shared: a round trip that has to wait for a
// processor now and then moves the mean far more than the typical case, so
// the median of the individual round trips is reported next to it.
class CRoundTripTimes
{
public:
    void Start() { m_start = std::chrono::steady_clock::now(); }
    void Stop() { m_times.push_back(std::chrono::steady_clock::now() - m_start); }
    void Report(benchmark::State& state)
    {
        if (m_times.empty())
            return;
        auto middle = m_times.begin() + static_cast<std::ptrdiff_t>(m_times.size() / 2);
        std::nth_element(m_times.begin(), middle, m_times.end());
        state.counters["median_ns"] = std::chrono::duration<double, std::nano>(*middle).count();
    }

private:
    std::chrono::steady_clock::time_point m_start;
    std::vector<std::chrono::steady_clock::duration> m_times;
};

void BM_BareAbstractSocketRoundTrip(benchmark::State& state)
{
    CBareServer server;
    sockaddr_un addr;
    socklen_t len = BareAddr(&addr);
    CRoundTripTimes times;
    for (auto _ : state)
    {
        times.Start();
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0)
        {
            state.SkipWithError("bare connect failed");
            close(fd);
            break;
        }
        uint32_t request[3] = {117, 1, 0};
        uint32_t reply[4];
        if (send(fd, request, sizeof(request), MSG_NOSIGNAL) != sizeof(request) ||
            !ReadExactly(fd, reply, sizeof(reply)))
            state.SkipWithError("bare round trip failed");
        benchmark::DoNotOptimize(reply[3]);
        close(fd);
        times.Stop();
    }
    times.Report(state);
}

void BM_NamespaceHandshake(benchmark::State& state)
{
    if (!s_bServing)
    {
        state.SkipWithError("no namespace server: needs a private socket namespace");
        return;
    }
    uint32_t value = 0;
    CRoundTripTimes times;
    for (auto _ : state)
    {
        times.Start();
        if (!BQuerySharedResourceNamespace(&value) || value != 4242)
            state.SkipWithError("handshake failed");
        benchmark::DoNotOptimize(value);
        times.Stop();
    }
    times.Report(state);
}

BENCHMARK(BM_BareAbstractSocketRoundTrip)->UseRealTime();
BENCHMARK(BM_NamespaceHandshake)->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    CLogCallback echo;
    if (getenv("BENCH_LOG"))
        echo.Initialize([](ELogLevel, const char* text, void*) { fputs(text, stderr); }, nullptr);

    // One server thread for the whole run, as in the runtime's server process.
    std::unique_ptr<CSharedResourceNamespaceServer> server;
    std::string error;
    if (testsupport::EnterPrivateNamespaces(&error))
    {
        server = std::make_unique<CSharedResourceNamespaceServer>(4242);
        server->Start();
        uint32_t value = 0;
        for (int i = 0; i < 1000 && !s_bServing; ++i)
        {
            s_bServing = BQuerySharedResourceNamespace(&value) && value == 4242;
            if (!s_bServing)
                usleep(1000);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
