// A mailbox request and its reply between two processes through the hub,
// next to two bare socket round trips between the same two processes (the
// request and the reply each cross two sockets on their way through the
// hub). The run moves into private namespaces, starts its own hub, and
// starts itself again as the partner process, which echoes both mailbox
// messages and socket messages. Times are wall-clock: the cost is waiting
// for the other processes.
// Both are measured with every thread of the three processes on one CPU and
// as the scheduler places them (bench_placement.h); repetitions run
// interleaved in random order and their medians are compared.
#include "ambrix_api.h"
#include "ambrix_sandbox.h"
#include "bench_placement.h"
#include "bench_ratios.h"
#include "childprocess.h"
#include "isolation.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// About the size of a small debug command.
const std::string k_sRequest =
    R"({"type": "bench_echo", "message_id": 12345, "returnAddress": "bench_client", "payload": "0123456789abcdef"})";

vr::IVRMailbox* Mailbox()
{
    return static_cast<vr::IVRMailbox*>(VR_GetGenericInterface(vr::IVRMailbox::k_pchVersion, nullptr));
}

bool Connect()
{
    vr::EVRInitError error = vr::VRInitError_None;
    VR_InitInternal2(&error, vr::VRApplication_Other, "{}");
    return error == vr::VRInitError_None && Mailbox();
}

// Moves all `size` bytes with read or write, continuing after short
// transfers; false once the peer is gone or a call fails.
template <typename Buffer, typename Transfer>
bool TransferAll(Transfer transfer, int fd, Buffer* data, size_t size)
{
    while (size)
    {
        const ssize_t n = transfer(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const char* data, size_t size)
{
    return TransferAll(write, fd, data, size);
}

bool ReadAll(int fd, char* data, size_t size)
{
    return TransferAll(read, fd, data, size);
}

// The partner: echoes every socket message on one thread and answers every
// mailbox message on the other, until the socket closes.
int RunPartner(int socketFd)
{
    if (!Connect())
        return 1;
    vr::VRMailboxHandle_t handle = 0;
    char address[vr::k_unMailboxAddressBufferSize];
    if (Mailbox()->RegisterMailbox("bench_echo", &handle, address, sizeof(address)) !=
        vr::VRMailboxError_None)
        return 2;
    printf("partner ready\n");
    fflush(stdout);

    std::atomic<bool> bDone{false};
    std::thread echo(
        [socketFd, &bDone]
        {
            std::string buffer(k_sRequest.size(), '\0');
            while (ReadAll(socketFd, buffer.data(), buffer.size()) &&
                   WriteAll(socketFd, buffer.data(), buffer.size()))
            {
            }
            bDone = true;
        });
    std::string buffer(4096, '\0');
    uint32_t needed = 0;
    for (;;)
    {
        if (!AmbrixSandbox_WaitForMailboxMessage(handle, 100))
        {
            if (bDone)
                break;
            continue;
        }
        if (Mailbox()->ReadMessage(handle, buffer.data(), static_cast<uint32_t>(buffer.size()), &needed) ==
            vr::VRMailboxError_None)
            Mailbox()->SendMessage(handle, "bench_client", buffer.c_str());
    }
    echo.join();
    return 0;
}

int g_socket = -1;
vr::VRMailboxHandle_t g_handle = 0;
std::vector<pid_t> g_processes; // this one, the hub and the partner

void BM_MailboxRequestAndReplyThroughHub(benchmark::State& state)
{
    const bench::CPlacement placement(state, g_processes);
    std::string buffer(4096, '\0');
    uint32_t needed = 0;
    for (auto _ : state)
    {
        if (Mailbox()->SendMessage(g_handle, "bench_echo", k_sRequest.c_str()) != vr::VRMailboxError_None ||
            !AmbrixSandbox_WaitForMailboxMessage(g_handle, 5000) ||
            Mailbox()->ReadMessage(g_handle, buffer.data(), static_cast<uint32_t>(buffer.size()), &needed) !=
                vr::VRMailboxError_None)
        {
            state.SkipWithError("mailbox exchange failed");
            break;
        }
    }
}
BENCHMARK(BM_MailboxRequestAndReplyThroughHub)
    ->ArgName("spread")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Repetitions(5);

void BM_TwoBareSocketRoundTrips(benchmark::State& state)
{
    const bench::CPlacement placement(state, g_processes);
    std::string buffer(k_sRequest.size(), '\0');
    for (auto _ : state)
    {
        for (int trip = 0; trip < 2; ++trip)
            if (!WriteAll(g_socket, k_sRequest.data(), k_sRequest.size()) ||
                !ReadAll(g_socket, buffer.data(), buffer.size()))
            {
                state.SkipWithError("socket round trip failed");
                return;
            }
    }
}
BENCHMARK(BM_TwoBareSocketRoundTrips)->ArgName("spread")->Arg(0)->Arg(1)->UseRealTime()->Repetitions(5);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && !strcmp(argv[1], "--partner"))
        return RunPartner(atoi(argv[2]));

    std::string error;
    if (!testsupport::EnterPrivateNamespaces(&error))
    {
        fprintf(stderr, "bench_mailbox_roundtrip: %s\n", error.c_str());
        return 1;
    }
    const char* tmpdir = getenv("TMPDIR");
    std::string homeTemplate = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/bench_mailbox_XXXXXX";
    char* home = homeTemplate.data();
    if (!mkdtemp(home))
        return 1;
    testsupport::CChildProcess hub;
    if (!hub.Start({std::string(DIVIDIV_BIN_DIR) + "/vrhub", "--quiet", "--home", home}) ||
        !hub.WaitForOutput("vrhub: ready"))
    {
        fprintf(stderr, "bench_mailbox_roundtrip: the hub did not start: %s\n", hub.Output().c_str());
        return 1;
    }
    int sockets[2];
    // Only the partner's end is inherited, so closing ours ends the partner.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0 ||
        fcntl(sockets[1], F_SETFD, 0) != 0)
        return 1;
    testsupport::CChildProcess partner;
    if (!partner.Start({"/proc/self/exe", "--partner", std::to_string(sockets[1])}) ||
        !partner.WaitForOutput("partner ready"))
    {
        fprintf(stderr, "bench_mailbox_roundtrip: the partner did not start: %s\n", partner.Output().c_str());
        return 1;
    }
    close(sockets[1]);
    g_socket = sockets[0];
    char address[vr::k_unMailboxAddressBufferSize];
    if (!Connect() || Mailbox()->RegisterMailbox("bench_client", &g_handle, address, sizeof(address)) !=
                          vr::VRMailboxError_None)
        return 1;

    g_processes = {getpid(), hub.Pid(), partner.Pid()};
    // Repetitions interleaved in random order unless the caller says otherwise.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, {interleave, aggregatesOnly});
    const int r = bench::RunWithRatios(static_cast<int>(args.size()), args.data(),
                                       {{"BM_MailboxRequestAndReplyThroughHub/spread:0/repeats:5/real_time",
                                         "BM_TwoBareSocketRoundTrips/spread:0/repeats:5/real_time",
                                         "at most 3x; every thread on one CPU", false, true},
                                        {"BM_MailboxRequestAndReplyThroughHub/spread:1/repeats:5/real_time",
                                         "BM_TwoBareSocketRoundTrips/spread:1/repeats:5/real_time",
                                         "at most 3x; placed by the scheduler", false, true}});

    VR_ShutdownInternal();
    close(g_socket);
    partner.Wait(5000);
    hub.Stop();
    std::system((std::string("rm -rf ") + home).c_str());
    return r;
}
