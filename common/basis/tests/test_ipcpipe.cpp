/*
 * Tests CIPCPipe, a message pipe over Unix stream sockets in the abstract namespace, against raw
 * sockets and against itself. Each message on the wire is a 12-byte header, then the payload; the
 * header holds type, sequence and payload length as little-endian 32-bit words. The tests cover
 * the exact bytes sent, reading back-to-back messages, peers that close or stall, and failed or
 * blocked sends. They also cover listener and naming rules, validity tracking, verbose logging,
 * close-on-exec, and a round trip through a forked process. Names come from a per-process counter,
 * so no case meets another's socket.
 */
#include "ipcpipe.h"
#include "ipctesthelpers.h"
#include "logrouter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// The pid separates test processes and the counter separates names within one, so a socket left
// from an earlier case cannot answer a later one.
std::string UniqueName(const char* tag)
{
    static int s_counter = 0;
    return "test_ipcpipe_" + std::to_string(getpid()) + "_" + tag + "_" + std::to_string(++s_counter);
}

sockaddr_un RawAddr(const std::string& name, socklen_t* len)
{
    // The path is written after a leading zero byte, which puts the address in the Linux abstract
    // namespace, where no file is created. The length must count exactly the bytes used: offsetof
    // plus 1 plus the path size.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = "/dividiv/" + name;
    memcpy(addr.sun_path + 1, path.data(), path.size());
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    return addr;
}

// A peer that speaks raw bytes, to check the wire format independently.
int RawConnect(const std::string& name)
{
    socklen_t len;
    sockaddr_un addr = RawAddr(name, &len);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // Returns -1 when nothing listens on the name, which the name-length test relies on.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

int RawListen(const std::string& name)
{
    socklen_t len;
    sockaddr_un addr = RawAddr(name, &len);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 5) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything the peer sends until it closes (or 2 s of silence).
std::vector<uint8_t> ReadAll(int fd)
{
    return ipctest::ReadUntilClosed(fd, 2000);
}

// Builds the 12-byte header as a raw peer sees it: type, sequence, length, each low byte first.
// E.g. Header(7, 42, 0) is 07 00 00 00 2A 00 00 00 00 00 00 00.
std::vector<uint8_t> Header(uint32_t type, uint32_t sequence, uint32_t length)
{
    std::vector<uint8_t> bytes;
    for (uint32_t v : {type, sequence, length})
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return bytes;
}

void WriteBytes(int fd, const std::vector<uint8_t>& bytes)
{
    // ASSERT inside a void helper only returns from the helper; the calling test keeps running.
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// A listening pipe, a connected client pipe and the server's end of it.
struct Connected
{
    CIPCPipe listener;
    CIPCPipe client;
    std::unique_ptr<CIPCPipe> server;

    // Uses EXPECT because ASSERT cannot be used in a constructor; a failure leaves server null,
    // which the last check reports.
    explicit Connected(const std::string& name)
    {
        EXPECT_TRUE(listener.CreatePipe(name.c_str(), false));
        EXPECT_TRUE(client.ConnectPipe(name.c_str(), false));
        CIPCPipe* accepted = nullptr;
        // The client's connect has already completed against the listen backlog, so one thread can
        // connect and then accept.
        EXPECT_TRUE(listener.WaitForConnection(2000, &accepted));
        server.reset(accepted);
        EXPECT_NE(server, nullptr);
    }
};
} // namespace

TEST(IPCPipe, SendsHeaderAndPayloadOnTheWire)
{
    // Each row: what the pipe sends, and the exact bytes a raw peer receives.
    struct Case
    {
        const char* what;
        bool bPacked;
        uint32_t type, sequence;
        std::string payload;
        bool bResult;
        std::vector<uint8_t> wire;
    };
    // The packed row's wire bytes are the header for type 9, sequence 3, length 4, followed by the
    // four payload bytes.
    std::vector<uint8_t> packed = Header(9, 3, 4);
    packed.insert(packed.end(), {'a', 'b', 'c', 'd'});
    // Type 0 is refused for both kinds, and then nothing reaches the wire; a sequence of
    // 0xFFFFFFFF goes out unchanged.
    const Case cases[] = {
        {"simple", false, 7, 42, "", true, Header(7, 42, 0)},
        {"packed", true, 9, 3, "abcd", true, packed},
        {"packed, length 0", true, 5, 0xFFFFFFFF, "", true, Header(5, 0xFFFFFFFF, 0)},
        {"simple, type 0", false, 0, 1, "", false, {}},
        {"packed, type 0", true, 0, 1, "abcd", false, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string name = UniqueName("wire");
        int listener = RawListen(name);
        ASSERT_GE(listener, 0);
        CIPCPipe pipe;
        ASSERT_TRUE(pipe.ConnectPipe(name.c_str(), false));
        int peer = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);

        bool result = c.bPacked ? pipe.SendPackedMessage(c.type, c.sequence, c.payload.data(),
                                                         static_cast<unsigned>(c.payload.size()))
                                : pipe.SendSimpleMessage(c.type, c.sequence);
        EXPECT_EQ(result, c.bResult);
        // Closing the pipe ends the peer's stream, so ReadAll returns everything sent without
        // waiting out its 2 s limit.
        pipe.ClosePipe();
        EXPECT_EQ(ReadAll(peer), c.wire);
        close(peer);
        close(listener);
    }
}

TEST(IPCPipe, ReadsMessagesWrittenByARawPeer)
{
    std::string name = UniqueName("read");
    CIPCPipe listener;
    ASSERT_TRUE(listener.CreatePipe(name.c_str(), false));
    int peer = RawConnect(name);
    ASSERT_GE(peer, 0);
    CIPCPipe* accepted = nullptr;
    ASSERT_TRUE(listener.WaitForConnection(2000, &accepted));
    std::unique_ptr<CIPCPipe> server(accepted);
    ASSERT_NE(server, nullptr);
    // The accepted pipe carries the listener's name.
    EXPECT_EQ(server->GetName(), name);

    // Two messages back to back in one write: the stream has no separators.
    std::vector<uint8_t> bytes = Header(118, 1, 4);
    // The payload bytes 0x92 0x10 0 0, read as a little-endian word, are 0x1092, i.e. 4242.
    bytes.insert(bytes.end(), {0x92, 0x10, 0, 0});
    std::vector<uint8_t> second = Header(0xDEADBEEF, 0x01020304, 0);
    bytes.insert(bytes.end(), second.begin(), second.end());
    WriteBytes(peer, bytes);

    unsigned type, sequence, length;
    ASSERT_TRUE(server->GetNextMessage(&type, &sequence, &length, 1000));
    EXPECT_EQ(type, 118u);
    EXPECT_EQ(sequence, 1u);
    ASSERT_EQ(length, 4u);
    uint32_t value = 0;
    ASSERT_TRUE(server->GetMessagePayload(&value, length));
    EXPECT_EQ(value, 4242u);

    ASSERT_TRUE(server->GetNextMessage(&type, &sequence, &length, 1000));
    EXPECT_EQ(type, 0xDEADBEEFu);
    EXPECT_EQ(sequence, 0x01020304u);
    EXPECT_EQ(length, 0u);
    // A zero-length payload is read with a null buffer and still succeeds.
    EXPECT_TRUE(server->GetMessagePayload(nullptr, 0));

    // Nothing more: a time-out is not an error and reports type 0.
    type = sequence = length = 77;
    EXPECT_TRUE(server->GetNextMessage(&type, &sequence, &length, 50));
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(sequence, 0u);
    EXPECT_EQ(length, 0u);
    // The time-out leaves the pipe usable.
    EXPECT_TRUE(server->IsValid());
    close(peer);
}

TEST(IPCPipe, PeerThatClosesOrStallsMidMessageClosesThePipe)
{
    // Each row: what the raw peer writes before it closes or goes silent, and
    // the lines the reading side must log. A stalled peer must not hold the
    // reader beyond its time-out.
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        bool bPeerCloses;
        bool bFailsInHeader;
        const char* expectedLog;
    };
    // The header promises 8 payload bytes and only 3 follow.
    std::vector<uint8_t> headerAndPart = Header(1, 1, 8);
    headerAndPart.insert(headerAndPart.end(), {1, 2, 3});
    // A close before or inside the header logs "Socket closed"; a close after it logs the read
    // failure; a stall logs which part was incomplete. Header failures also log the generic read
    // failure checked below.
    const Case cases[] = {
        {"closes before a message", {}, true, true, "Socket closed\n"},
        {"closes mid-header", {1, 0, 0, 0, 2}, true, true, "Socket closed\n"},
        {"closes after the header", Header(1, 1, 8), true, false, "Unable to read message from socket\n"},
        {"closes mid-payload", headerAndPart, true, false, "Unable to read message from socket\n"},
        {"stalls mid-header", {1, 0, 0, 0, 2}, false, true, "message header incomplete"},
        {"stalls after the header", Header(1, 1, 8), false, false, "payload of length 8 incomplete"},
        {"stalls mid-payload", headerAndPart, false, false, "payload of length 8 incomplete"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ipctest::CLogRecorder log;
        std::string name = UniqueName("partial");
        CIPCPipe listener;
        ASSERT_TRUE(listener.CreatePipe(name.c_str(), false));
        int peer = RawConnect(name);
        ASSERT_GE(peer, 0);
        CIPCPipe* accepted = nullptr;
        ASSERT_TRUE(listener.WaitForConnection(2000, &accepted));
        std::unique_ptr<CIPCPipe> server(accepted);

        // An empty row writes nothing, so the reader sees either an immediate close or silence.
        if (!c.bytes.empty())
            WriteBytes(peer, c.bytes);
        if (c.bPeerCloses)
            close(peer);

        unsigned type, sequence, length;
        // 100 ms is the stall limit: a stalled peer must make this return within it rather than
        // block.
        bool bHeader = server->GetNextMessage(&type, &sequence, &length, 100);
        if (c.bFailsInHeader)
        {
            EXPECT_FALSE(bHeader);
            // Even on failure the type is reported as 0.
            EXPECT_EQ(type, 0u);
            EXPECT_TRUE(log.Contains("Unable to read message from socket: "));
        }
        else
        {
            ASSERT_TRUE(bHeader);
            ASSERT_EQ(length, 8u);
            uint8_t payload[8];
            EXPECT_FALSE(server->GetMessagePayload(payload, length));
        }
        EXPECT_TRUE(log.Contains(c.expectedLog));
        // Every partial message leaves the reading pipe invalid.
        EXPECT_FALSE(server->IsValid());
        // A stalling peer is closed only now, after the reader has given up.
        if (!c.bPeerCloses)
            close(peer);
    }
}

TEST(IPCPipe, SendToVanishedPeerFailsWithoutSignal)
{
    // The default SIGPIPE action would end this process.
    signal(SIGPIPE, SIG_DFL);
    Connected pipes(UniqueName("epipe"));
    // Dropping the accepted end closes the server side, so the client's next send has no peer.
    pipes.server.reset();

    uint32_t value = 1;
    // The first failed send marks the client invalid, and the second send fails too.
    EXPECT_FALSE(pipes.client.SendPackedMessage(3, 1, &value, sizeof(value)));
    EXPECT_FALSE(pipes.client.IsValid());
    EXPECT_FALSE(pipes.client.SendSimpleMessage(3, 2));
}

TEST(IPCPipe, PeerThatStopsReadingCannotHoldASend)
{
    ipctest::CLogRecorder log;
    Connected pipes(UniqueName("full"));
    // Far more than the socket buffers hold; the peer never reads.
    std::vector<uint8_t> big(16 * 1024 * 1024, 0x5a);
    // The send must give up with ETIMEDOUT and close the pipe, rather than block while the peer
    // never reads the 16 MiB.
    EXPECT_FALSE(pipes.client.SendPackedMessage(8, 1, big.data(), static_cast<unsigned>(big.size())));
    EXPECT_FALSE(pipes.client.IsValid());
    EXPECT_TRUE(log.Contains("errno=" + std::to_string(ETIMEDOUT) + ". Closing the pipe\n"));
}

TEST(IPCPipe, ListenerWithoutClientsAndDuplicateNames)
{
    ipctest::CLogRecorder log;
    std::string name = UniqueName("listen");
    CIPCPipe listener;
    ASSERT_TRUE(listener.CreatePipe(name.c_str(), false));
    // The log gives the abstract path: "/dividiv/" plus the name.
    EXPECT_TRUE(log.Contains("CIPCPipe::CreatePipe(" + name + ") bound to /dividiv/" + name + "\n"));

    // Pre-set to a non-null value, so the test shows that a time-out writes nullptr rather than
    // leaving the pointer alone.
    CIPCPipe* accepted = reinterpret_cast<CIPCPipe*>(&listener);
    // A listener with no client waiting still returns true after 20 ms, with no pipe, and stays
    // valid.
    EXPECT_TRUE(listener.WaitForConnection(20, &accepted));
    EXPECT_EQ(accepted, nullptr);
    EXPECT_TRUE(listener.IsValid());

    // A second listener on the name fails, and so does re-creating an open pipe.
    CIPCPipe second;
    EXPECT_FALSE(second.CreatePipe(name.c_str(), false));
    // The bind fails with EADDRINUSE, which is logged.
    EXPECT_TRUE(log.Contains("Unable to bind server socket errno=" + std::to_string(EADDRINUSE) + "\n"));
    EXPECT_FALSE(second.IsValid());
    // An already open pipe refuses CreatePipe, even for a different name.
    EXPECT_FALSE(listener.CreatePipe(UniqueName("other").c_str(), false));

    // Once the listener is closed, nobody answers and the connect fails at once.
    listener.ClosePipe();
    CIPCPipe client;
    EXPECT_FALSE(client.ConnectPipe(name.c_str(), false));
    EXPECT_TRUE(log.Contains("Unable to connect to pipe errno="));
    // A closed listener cannot wait, even with a zero time-out.
    EXPECT_FALSE(listener.WaitForConnection(0, &accepted));
}

TEST(IPCPipe, NamesLongerThanTheAddressAreRefused)
{
    // "/dividiv/" takes 9 of the 106 characters an address path may hold.
    std::string longest = UniqueName("max");
    // Pads the unique name with 'x' until prefix plus name is exactly 106 characters; one more 'y'
    // goes past the limit.
    longest += std::string(106 - 9 - longest.size(), 'x');
    std::string tooLong = longest + "y";

    ipctest::CLogRecorder log;
    CIPCPipe refused;
    // Both calls must refuse the over-long name instead of cutting it down.
    EXPECT_FALSE(refused.CreatePipe(tooLong.c_str(), false));
    EXPECT_FALSE(refused.ConnectPipe(tooLong.c_str(), false));
    EXPECT_FALSE(refused.IsValid());
    EXPECT_TRUE(log.Contains("CIPCPipe::CreatePipe(" + tooLong + "): name too long"));
    EXPECT_TRUE(log.Contains("CIPCPipe::ConnectPipe(" + tooLong + "): name too long"));
    // Nothing listens under the name cut to what fits.
    EXPECT_EQ(RawConnect(longest), -1);

    CIPCPipe listener;
    ASSERT_TRUE(listener.CreatePipe(longest.c_str(), false));
    // Connecting through a raw socket by the full name shows the address holds every character.
    int peer = RawConnect(longest);
    EXPECT_GE(peer, 0) << "the whole name must be in the address";
    close(peer);
    CIPCPipe client;
    EXPECT_TRUE(client.ConnectPipe(longest.c_str(), false));
}

TEST(IPCPipe, ValidityFollowsThePeer)
{
    Connected pipes(UniqueName("valid"));
    // With no data and the peer open, the update must keep the pipe valid.
    pipes.client.UpdatePipeValidity();
    EXPECT_TRUE(pipes.client.IsValid()) << "no data yet is not a closed pipe";

    ASSERT_TRUE(pipes.server->SendSimpleMessage(4, 1));
    pipes.client.UpdatePipeValidity();
    EXPECT_TRUE(pipes.client.IsValid()) << "data waiting is not a closed pipe";

    // After the peer closes, the message it sent before is still read; only then does the validity
    // check see the close.
    pipes.server->ClosePipe();
    unsigned type, sequence, length;
    ASSERT_TRUE(pipes.client.GetNextMessage(&type, &sequence, &length, 1000));
    EXPECT_EQ(type, 4u);
    pipes.client.UpdatePipeValidity();
    EXPECT_FALSE(pipes.client.IsValid());

    // A closed pipe refuses everything and can be connected again.
    EXPECT_FALSE(pipes.client.SendSimpleMessage(1, 1));
    EXPECT_FALSE(pipes.client.GetNextMessage(&type, &sequence, &length, 0));
    EXPECT_FALSE(pipes.client.GetMessagePayload(&type, 4));
    // WaitForData on a closed pipe reports -1, even with the largest time-out.
    EXPECT_EQ(pipes.client.WaitForData(0xFFFFFFFFu), -1);
    // The closed pipe object is reused to connect to the listener, which is still open.
    EXPECT_TRUE(pipes.client.ConnectPipe(pipes.listener.GetName().c_str(), false));
    EXPECT_TRUE(pipes.client.IsValid());
}

TEST(IPCPipe, VerboseSendsLogTheirHeaders)
{
    Connected pipes(UniqueName("verbose"));
    ipctest::CLogRecorder log;
    // Only the client is verbose. Its first line is tagged with the pipe name, the second with the
    // name set by SetLogName.
    pipes.client.SetVerbose(true);
    ASSERT_TRUE(pipes.client.SendSimpleMessage(5, 9));
    pipes.client.SetLogName("nickname");
    uint16_t value = 7;
    ASSERT_TRUE(pipes.client.SendPackedMessage(6, 10, &value, sizeof(value)));
    EXPECT_TRUE(
        log.Contains("IPCPipe(" + pipes.client.GetName() + "): Sending simple message type 5, seq 9\n"));
    EXPECT_TRUE(log.Contains("IPCPipe(nickname): Sending packed message type 6, seq 10, len 2\n"));
    // The sequence counter starts at 1 and is independent of the sequence numbers passed to the
    // sends above.
    EXPECT_EQ(pipes.client.TakeNextSequenceNumber(), 1u);
    EXPECT_EQ(pipes.client.TakeNextSequenceNumber(), 2u);
}

TEST(IPCPipe, SocketsAreCloseOnExec)
{
    Connected pipes(UniqueName("cloexec"));
    int sockets = 0;
    // Scans this process's descriptors under /proc/self/fd and checks every socket for FD_CLOEXEC,
    // so programs started by exec do not inherit them.
    DIR* dir = opendir("/proc/self/fd");
    ASSERT_NE(dir, nullptr);
    while (dirent* entry = readdir(dir))
    {
        int fd = atoi(entry->d_name);
        char target[64] = {};
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof(target) - 1) <= 0 || strncmp(target, "socket:", 7) != 0)
            continue;
        ++sockets;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket descriptor " << fd;
    }
    closedir(dir);
    // Three sockets are expected: the listener, the client and the accepted server end.
    EXPECT_EQ(sockets, 3);
}

TEST(IPCPipe, RoundTripBetweenProcesses)
{
    std::string name = UniqueName("fork");
    CIPCPipe listener;
    ASSERT_TRUE(listener.CreatePipe(name.c_str(), false));

    // The child inherits the listening socket through fork and accepts the connection itself.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // Echo one message back with its type plus one.
        CIPCPipe* connection = nullptr;
        // Each failing stage ends the child with its own code through _exit, which skips exit
        // handlers and static destructors; the parent reads the code from waitpid.
        if (!listener.WaitForConnection(5000, &connection) || !connection)
            _exit(1);
        unsigned type, sequence, length;
        char payload[64];
        if (!connection->GetNextMessage(&type, &sequence, &length, 5000) || length > sizeof(payload) ||
            !connection->GetMessagePayload(payload, length))
            _exit(2);
        bool sent = connection->SendPackedMessage(type + 1, sequence, payload, length);
        delete connection;
        _exit(sent ? 0 : 3);
    }
    // The parent closes its copy of the listener; the child's copy still accepts the connect.
    listener.ClosePipe();

    CIPCPipe client;
    ASSERT_TRUE(client.ConnectPipe(name.c_str(), false));
    const char text[] = "hello across processes";
    // sizeof counts the terminating zero, so the echoed buffer compares as a string.
    ASSERT_TRUE(client.SendPackedMessage(20, 77, text, sizeof(text)));
    unsigned type, sequence, length;
    ASSERT_TRUE(client.GetNextMessage(&type, &sequence, &length, 5000));
    EXPECT_EQ(type, 21u);
    EXPECT_EQ(sequence, 77u);
    ASSERT_EQ(length, sizeof(text));
    char echoed[sizeof(text)] = {};
    ASSERT_TRUE(client.GetMessagePayload(echoed, length));
    EXPECT_STREQ(echoed, text);

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Exit status 0 means the child read the message and sent the echo.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
