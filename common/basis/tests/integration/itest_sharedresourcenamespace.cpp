// The namespace handshake between real processes. The pipe name is
// well-known, so every case first moves into a private abstract socket
// namespace (a new network namespace) and never meets a live runtime.
#include "../ipctesthelpers.h"
#include "ipcpipe.h"
#include "isolation.h"
#include "logrouter.h"
#include "sharedresourcenamespace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
sockaddr_un NamespaceAddr(socklen_t* len)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    int n = snprintf(addr.sun_path + 1, sizeof(addr.sun_path) - 1, "/dividiv/%s",
                     k_szSharedResourceNamespacePipe);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return addr;
}

std::vector<uint8_t> Bytes(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> bytes;
    for (uint32_t v : words)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return bytes;
}

// What a scripted server does with one connection, after reading the request.
struct Reply
{
    std::vector<uint8_t> bytes;
    // Keep the connection open without writing more until the client leaves.
    bool bStall = false;
};

bool ReadExactly(int fd, uint8_t* buffer, size_t size)
{
    size_t done = 0;
    while (done < size)
    {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 5000) <= 0)
            return false;
        ssize_t got = read(fd, buffer + done, size - done);
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// A namespace server in a child process that speaks raw bytes: it checks each
// request against the expected 12 bytes and answers with the scripted reply.
// Exit code 0 when every request was exactly "type 117, sequence 1, length 0".
class CScriptedServer
{
public:
    explicit CScriptedServer(std::vector<Reply> replies, uid_t runAs = static_cast<uid_t>(-1))
    {
        socklen_t len;
        sockaddr_un addr = NamespaceAddr(&len);
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (runAs != static_cast<uid_t>(-1) && setresuid(-1, runAs, -1) != 0)
            ADD_FAILURE() << "cannot switch to uid " << runAs;
        // The listener's credentials are taken at listen time.
        bool bListening =
            bind(listener, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(listener, 5) == 0;
        if (runAs != static_cast<uid_t>(-1) && setresuid(-1, 0, -1) != 0)
            ADD_FAILURE() << "cannot switch back to root";
        EXPECT_TRUE(bListening) << errno;

        m_pid = fork();
        if (m_pid == 0)
            _exit(Serve(listener, replies));
        close(listener);
    }

    int Wait()
    {
        int status = -1;
        if (waitpid(m_pid, &status, 0) != m_pid)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + status;
    }

private:
    static int Serve(int listener, const std::vector<Reply>& replies)
    {
        const std::vector<uint8_t> expected = Bytes({k_unSharedResourceNamespaceRequest, 1, 0});
        int mismatches = 0;
        for (const Reply& reply : replies)
        {
            pollfd pfd{listener, POLLIN, 0};
            if (poll(&pfd, 1, 20000) <= 0)
                return 90;
            int fd = accept(listener, nullptr, nullptr);
            uint8_t request[k_cubIPCPipeHeader];
            if (fd < 0 || !ReadExactly(fd, request, sizeof(request)))
                return 91;
            mismatches += memcmp(request, expected.data(), sizeof(request)) != 0;
            // A client that already left is its own business.
            if (!reply.bytes.empty())
                (void)!send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
            if (reply.bStall)
            {
                uint8_t byte;
                pollfd wait{fd, POLLIN, 0};
                poll(&wait, 1, 20000);
                (void)!read(fd, &byte, 1);
            }
            close(fd);
        }
        return mismatches;
    }

    pid_t m_pid = -1;
};

std::vector<uint8_t> GoodReply(uint32_t value)
{
    return Bytes({k_unSharedResourceNamespaceReply, 1, 4, value});
}

class SharedResourceNamespace : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        if (!testsupport::EnterPrivateNamespaces(&error))
        {
            // Without a private namespace the ctest resource lock keeps these
            // cases apart; a live runtime's server must still not be touched.
            socklen_t len;
            sockaddr_un addr = NamespaceAddr(&len);
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            bool bLive = connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
            close(fd);
            if (bLive)
                GTEST_SKIP() << "a namespace server is running here and no private namespace is available";
        }
    }
};
} // namespace

TEST_F(SharedResourceNamespace, ClientLearnsTheNamespaceFromAServerProcess)
{
    ipctest::CLogRecorder log;
    // The first answer carries a wrong length; the client tries again after its
    // pause and takes the second.
    std::vector<uint8_t> tooLong = Bytes({k_unSharedResourceNamespaceReply, 1, 8, 4242, 0});
    CScriptedServer server({{tooLong}, {GoodReply(4242)}});

    EXPECT_EQ(GetSharedResourceNamespace(), "_4242");
    EXPECT_EQ(server.Wait(), 0) << "requests differ from type 117, sequence 1, no payload";
    EXPECT_TRUE(log.Contains("CSharedResourceNamespaceClient::Init(): invalid payload size 8\n"));
    EXPECT_EQ(log.Count("still waiting for vrhub"), 1u);
    EXPECT_TRUE(log.Contains("CSharedResourceNamespaceClient::Init(): received namespace data 4242\n"));

    // Known for the rest of the process: the server is gone and nobody is asked.
    EXPECT_EQ(GetSharedResourceNamespace(), "_4242");
    EXPECT_TRUE(BSharedResourceNamespaceAvailable());
    EXPECT_TRUE(BSharedResourceNamespaceTryOneInit());
    EXPECT_EQ(log.Count("attempting connect"), 2u);
    EXPECT_FALSE(BSharedResourceNamespaceInTestMode());
}

TEST_F(SharedResourceNamespace, ConcurrentFirstCallersShareOneAnswer)
{
    ipctest::CLogRecorder log;
    CScriptedServer server({{GoodReply(777)}});
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results)
        threads.emplace_back([&result] { result = GetSharedResourceNamespace(); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& result : results)
        EXPECT_EQ(result, "_777");
    EXPECT_EQ(log.Count("attempting connect"), 1u) << "later callers wait for the first one's answer";
    EXPECT_EQ(server.Wait(), 0);
}

TEST_F(SharedResourceNamespace, WrongAnswersAreRejectedOneAttemptAtATime)
{
    struct Case
    {
        const char* what;
        Reply reply;
        const char* expectedLog;
    };
    const std::vector<Case> cases = {
        {"wrong type", {Bytes({119, 1, 4, 7})}, "received unexpected message type 119\n"},
        {"wrong length", {Bytes({118, 1, 8, 7, 7})}, "invalid payload size 8\n"},
        {"wrong sequence", {Bytes({118, 2, 4, 7})}, "mismatched reply sequence 2, expected 1\n"},
        {"garbage, then closed", {{0xde, 0xad, 0xbe, 0xef, 0x01}}, "timed out waiting for server reply\n"},
        {"nothing within the time-out", {{}, true}, "received unexpected message type 0\n"},
        {"payload cut short",
         {{118, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 9, 9}, true},
         "failed to retreive payload\n"},
        {"namespace 0", {GoodReply(0)}, "received namespace data 0\n"},
    };
    std::vector<Reply> script;
    for (const Case& c : cases)
        script.push_back(c.reply);
    script.push_back({GoodReply(31337)});
    CScriptedServer server(script);

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ipctest::CLogRecorder log;
        EXPECT_FALSE(BSharedResourceNamespaceTryOneInit());
        EXPECT_TRUE(log.Contains(std::string("CSharedResourceNamespaceClient::Init(): ") + c.expectedLog));
        EXPECT_EQ(log.Count("still waiting"), 0u) << "one attempt only";
    }
    EXPECT_TRUE(BSharedResourceNamespaceTryOneInit());
    EXPECT_EQ(GetSharedResourceNamespace(), "_31337");
    EXPECT_EQ(server.Wait(), 0);
}

TEST_F(SharedResourceNamespace, ServerOfAnotherUserIsNotBelieved)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a server as another user";
    ipctest::CLogRecorder log;
    CScriptedServer server({{GoodReply(666)}}, 65534);
    // The request goes out, the answer is not believed.
    EXPECT_FALSE(BSharedResourceNamespaceTryOneInit());
    EXPECT_TRUE(log.Contains("refusing namespace server DividIV_Namespace running as uid 65534\n"));
    EXPECT_FALSE(log.Contains("received namespace data"));
    EXPECT_EQ(server.Wait(), 0);
}

TEST_F(SharedResourceNamespace, TryOneInitWithoutServerFailsQuietly)
{
    ipctest::CLogRecorder log;
    EXPECT_FALSE(BSharedResourceNamespaceTryOneInit());
    EXPECT_FALSE(log.Contains("failed connect"));
    EXPECT_FALSE(log.Contains("still waiting"));
}

TEST_F(SharedResourceNamespace, MissingServerGivesUpOnceAfterAllRetries)
{
    ipctest::CLogRecorder log;
    EXPECT_EQ(GetSharedResourceNamespace(), "_0");
    const size_t attempts = static_cast<size_t>(SharedResourceNamespaceRetries());
    EXPECT_EQ(attempts, 101u);
    EXPECT_EQ(
        log.Count("CSharedResourceNamespaceClient::Init(): still waiting for vrhub to reply with namespace "
                  "data\n"),
        attempts);
    EXPECT_EQ(log.Count("CSharedResourceNamespaceClient::Init(): failed connect\n"), attempts);
    EXPECT_EQ(
        log.Count("CSharedResourceNamespaceClient::Init(): timed out contacting vrhub for a namespace\n"),
        1u);
    EXPECT_FALSE(BSharedResourceNamespaceAvailable());

    // Given up for good: later calls return at once without another attempt.
    const size_t before = log.Size();
    EXPECT_EQ(GetSharedResourceNamespace(), "_0");
    EXPECT_FALSE(BSharedResourceNamespaceAvailable());
    EXPECT_EQ(log.Size(), before);
}

TEST_F(SharedResourceNamespace, TestModeAsksNobody)
{
    ipctest::CLogRecorder log;
    CIPCPipe listener;
    ASSERT_TRUE(listener.CreatePipe(k_szSharedResourceNamespacePipe, false));
    InitSharedResourceNamespaceForTest();
    EXPECT_TRUE(BSharedResourceNamespaceInTestMode());
    EXPECT_EQ(GetSharedResourceNamespace(), "_TEST");
    EXPECT_TRUE(BSharedResourceNamespaceAvailable());
    CIPCPipe* connection = nullptr;
    EXPECT_TRUE(listener.WaitForConnection(50, &connection));
    EXPECT_EQ(connection, nullptr);
    EXPECT_FALSE(log.Contains("attempting connect"));

    // A pipe asked to carry the namespace carries "_TEST".
    CIPCPipe pipe;
    ASSERT_TRUE(pipe.CreatePipe("itest_srn", true));
    EXPECT_EQ(pipe.GetName(), "itest_srn_TEST");
}

TEST_F(SharedResourceNamespace, WatchdogProcessIsItsOwnNamespace)
{
    ipctest::CLogRecorder log;
    InitSharedResourceNamespaceAsWatchdog();
    EXPECT_EQ(GetSharedResourceNamespace(), "_" + std::to_string(getpid()));
    EXPECT_TRUE(log.Contains("Watchdog namespace: " + std::to_string(getpid()) + "\n"));
    EXPECT_FALSE(log.Contains("ASSERT"));
    EXPECT_FALSE(log.Contains("attempting connect"));
}

namespace
{
int RawConnectToServer()
{
    socklen_t len;
    sockaddr_un addr = NamespaceAddr(&len);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything the server sends on one connection until it closes it.
std::vector<uint8_t> ReadUntilClosed(int fd)
{
    return ipctest::ReadUntilClosed(fd, 5000);
}
} // namespace

TEST_F(SharedResourceNamespace, ServerProcessHandsOutItsProcessId)
{
    int ready[2], stop[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(stop), 0);
    pid_t serverPid = fork();
    ASSERT_GE(serverPid, 0);
    if (serverPid == 0)
    {
        ipctest::CLogRecorder log;
        InitSharedResourceNamespace();
        // The pipe exists before the server's own first query: no retry.
        bool bSelf = GetSharedResourceNamespace() == "_" + std::to_string(getpid()) &&
                     log.Contains("Self queried namespace: " + std::to_string(getpid()) + "\n") &&
                     !log.Contains("ASSERT") && !log.Contains("failed connect") &&
                     !log.Contains("still waiting");
        char byte = 1;
        (void)!write(ready[1], &byte, 1);
        (void)!read(stop[0], &byte, 1);
        CleanupSharedResourceNamespace();
        _exit(bSelf ? 0 : 1);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);

    // The reply on the wire: type 118, the request's sequence echoed, length
    // 4, the server's process id; then the server closes the connection.
    int raw = RawConnectToServer();
    ASSERT_GE(raw, 0);
    std::vector<uint8_t> request = Bytes({k_unSharedResourceNamespaceRequest, 0xABCD0123, 0});
    ASSERT_EQ(write(raw, request.data(), request.size()), 12);
    EXPECT_EQ(ReadUntilClosed(raw),
              Bytes({k_unSharedResourceNamespaceReply, 0xABCD0123, 4, static_cast<uint32_t>(serverPid)}));
    close(raw);

    // And a client in this process learns it.
    EXPECT_EQ(GetSharedResourceNamespace(), "_" + std::to_string(serverPid));

    (void)!write(stop[1], &byte, 1);
    int status = 0;
    ASSERT_EQ(waitpid(serverPid, &status, 0), serverPid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(SharedResourceNamespace, ServerSurvivesBadClients)
{
    ipctest::CLogRecorder log;
    InitSharedResourceNamespace();
    const std::string expected = "_" + std::to_string(getpid());
    ASSERT_EQ(GetSharedResourceNamespace(), expected);

    // Each row: what a client sends before it goes silent or closes, and what
    // the server logs. After every one of them the server still answers.
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        bool bCloseEarly;
        const char* expectedLog;
    };
    const std::vector<Case> cases = {
        {"sends nothing", {}, false, "CSharedResourceNamespaceServer received unexpected message type 0\n"},
        {"wrong type", Bytes({5, 1, 0}), false,
         "CSharedResourceNamespaceServer received unexpected message type 5\n"},
        {"half a header, then silence",
         {117, 0, 0},
         false,
         "CSharedResourceNamespaceServer timed out waiting for client message\n"},
        {"half a header, then gone",
         {117, 0, 0},
         true,
         "CSharedResourceNamespaceServer timed out waiting for client message\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        int raw = RawConnectToServer();
        ASSERT_GE(raw, 0);
        if (!c.bytes.empty())
        {
            ASSERT_EQ(write(raw, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        }
        if (c.bCloseEarly)
            close(raw);
        else
        {
            // The server gives up on the client and closes the connection.
            EXPECT_TRUE(ReadUntilClosed(raw).empty());
            close(raw);
        }
        uint32_t value = 0;
        EXPECT_TRUE(BQuerySharedResourceNamespace(&value));
        EXPECT_EQ(value, static_cast<uint32_t>(getpid()));
        EXPECT_TRUE(log.Contains(c.expectedLog));
    }

    // A request with a payload is answered all the same (its length is not
    // checked).
    int raw = RawConnectToServer();
    std::vector<uint8_t> withPayload = Bytes({k_unSharedResourceNamespaceRequest, 7, 4, 99});
    ASSERT_EQ(write(raw, withPayload.data(), withPayload.size()), 16);
    EXPECT_EQ(ReadUntilClosed(raw),
              Bytes({k_unSharedResourceNamespaceReply, 7, 4, static_cast<uint32_t>(getpid())}));
    close(raw);

    CleanupSharedResourceNamespace();
    EXPECT_TRUE(log.Contains("CSharedResourceNamespaceServer shutting down\n"));
}

TEST_F(SharedResourceNamespace, ServerLifecycle)
{
    ipctest::CLogRecorder log;
    InitSharedResourceNamespace();
    ASSERT_NE(g_pSharedResourceNamespaceServer, nullptr);
    CSharedResourceNamespaceServer* first = g_pSharedResourceNamespaceServer;

    InitSharedResourceNamespace();
    EXPECT_TRUE(log.Contains("InitSharedResourceNamespace called, but already initialized\n"));
    EXPECT_EQ(g_pSharedResourceNamespaceServer, first);

    CleanupSharedResourceNamespace();
    EXPECT_EQ(g_pSharedResourceNamespaceServer, nullptr);
    EXPECT_EQ(RawConnectToServer(), -1) << "the pipe closes with the server";
    // The learnt value outlives the server.
    EXPECT_EQ(GetSharedResourceNamespace(), "_" + std::to_string(getpid()));
    CleanupSharedResourceNamespace();

    // A second server in the same namespace cannot bind and ends its thread.
    CIPCPipe squatter;
    ASSERT_TRUE(squatter.CreatePipe(k_szSharedResourceNamespacePipe, false));
    CSharedResourceNamespaceServer server(1);
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(server.Join(5000));
    EXPECT_EQ(server.GetResult(), -1);
    EXPECT_TRUE(log.Contains("CSharedResourceNamespaceServer failed to create pipe\n"));
}
