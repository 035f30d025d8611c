/*
 * Tests for exporting a descriptor under a 64-bit id and importing it elsewhere, through
 * IPC::SendSharedFd/ReceiveSharedFd and the IPC::CIPCHandle and IPC::CSharedFd wrappers. Pipe
 * supplies a write end to export. Bytes that later appear at its read end show that the importer
 * holds the same open file. RawRequest skips the import API and talks to the exporter's datagram
 * socket directly, so the reply bytes, the control message and the refusal of another user's
 * request can be checked on the wire. Tests that fork do the import in the child, and the parent
 * judges the result by the child's exit code.
 */
#include "ipcsharedfd.h"
#include "ipctesthelpers.h"
#include "logrouter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Builds the exporter's address for an id in the Linux abstract namespace: sun_path starts with a
// NUL, so the name "fd-srv-<id>" creates no file. Callers pass sizeof(sockaddr_un) as the length,
// so the trailing zero bytes are part of the name too.
sockaddr_un ServerAddr(uint64_t id)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path + 1, sizeof(addr.sun_path) - 1, "fd-srv-%lu", static_cast<unsigned long>(id));
    return addr;
}

// Sends the one-byte request from the importer's address and waits up to
// `timeoutMs` for the answer; returns the received data and descriptor.
struct RawAnswer
{
    bool bAnswered = false;
    std::string data;
    size_t controlLength = 0;
    int fd = -1;
};

// bAnswered stays false if the bind or send fails, the poll times out or recvmsg fails. Only the
// first control message is examined, and only an SCM_RIGHTS one fills controlLength and fd. The
// received descriptor then belongs to the caller.
RawAnswer RawRequest(uint64_t id, int timeoutMs)
{
    RawAnswer answer;
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un self{};
    self.sun_family = AF_UNIX;
    // Bound to "fd-cl-<id>", the importer's address named above, so the reply comes back to this
    // socket.
    snprintf(self.sun_path + 1, sizeof(self.sun_path) - 1, "fd-cl-%lu", static_cast<unsigned long>(id));
    sockaddr_un addr = ServerAddr(id);
    if (bind(sock, reinterpret_cast<sockaddr*>(&self), sizeof(self)) != 0 ||
        sendto(sock, "A", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 1)
    {
        close(sock);
        return answer;
    }
    pollfd pfd{sock, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) == 1)
    {
        char data[64];
        iovec iov{data, sizeof(data)};
        // The alignment is needed because CMSG_FIRSTHDR and CMSG_DATA read a cmsghdr straight out
        // of this buffer.
        alignas(cmsghdr) char control[64];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t got = recvmsg(sock, &msg, 0);
        if (got >= 0)
        {
            answer.bAnswered = true;
            answer.data.assign(data, static_cast<size_t>(got));
            if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c && c->cmsg_type == SCM_RIGHTS)
            {
                answer.controlLength = c->cmsg_len;
                // Uses memcpy rather than a cast because CMSG_DATA need not be aligned for int.
                memcpy(&answer.fd, CMSG_DATA(c), sizeof(int));
            }
        }
    }
    close(sock);
    return answer;
}

// A pipe whose write end gets exported; what arrives at the read end shows
// the imported descriptor is the same open file.
struct Pipe
{
    // -1 marks an end that is closed or handed away, so the destructor skips it.
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    std::string ReadSome()
    {
        pollfd pfd{fds[0], POLLIN, 0};
        // Waits up to five seconds. A timeout or empty read gives "", which fails the tests'
        // string comparisons instead of hanging them.
        if (poll(&pfd, 1, 5000) != 1)
            return "";
        char buffer[64];
        ssize_t got = read(fds[0], buffer, sizeof(buffer));
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
    }
};
} // namespace

// An id holds the exporter's pid in the low 32 bits and a counter in the high 32. With pid 4242
// and counter 7 the id is (7 << 32) | 4242, and the next export gets (8 << 32) | 4242. The exports
// take dups, so the Pipe destructors still close the originals.
TEST(IPCSharedFd, IdsCarryACounterAndTheProcessId)
{
    Pipe a, b;
    uint64_t first = 0, second = 0;
    ASSERT_TRUE(IPC::SendSharedFd(dup(a.fds[1]), first));
    ASSERT_TRUE(IPC::SendSharedFd(dup(b.fds[1]), second));
    EXPECT_EQ(first & 0xFFFFFFFFu, static_cast<uint64_t>(getpid()));
    EXPECT_EQ(second & 0xFFFFFFFFu, static_cast<uint64_t>(getpid()));
    EXPECT_EQ((second >> 32) - (first >> 32), 1u);
}

// 100 exports from four threads must yield 100 distinct ids, so the counter must hand out each
// value once even under concurrent calls.
TEST(IPCSharedFd, ConcurrentExportsGetDistinctIds)
{
    constexpr int k_nThreads = 4, k_nEach = 25;
    std::vector<uint64_t> ids(k_nThreads * k_nEach);
    std::vector<std::thread> threads;
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int t = 0; t < k_nThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < k_nEach; ++i)
                    EXPECT_TRUE(IPC::SendSharedFd(dup(devnull), ids[t * k_nEach + i]));
            });
    for (auto& thread : threads)
        thread.join();
    close(devnull);
    EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(IPCSharedFd, ImportInAnotherProcessSharesTheOpenFile)
{
    Pipe pipe;
    uint64_t id = 0;
    // The export takes the write end itself, so only the import in the child can write into the
    // pipe afterwards.
    ASSERT_TRUE(IPC::SendSharedFd(pipe.fds[1], id));
    pipe.fds[1] = -1; // the export owns it now

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        int fd = -1;
        if (!IPC::ReceiveSharedFd(id, fd))
            _exit(1);
        // The imported descriptor must arrive with close-on-exec set. Exit codes 1 to 3 tell the
        // parent which step failed.
        if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC))
            _exit(2);
        bool ok = write(fd, "through the import", 18) == 18;
        close(fd);
        _exit(ok ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(pipe.ReadSome(), "through the import");

    // The export served its one import: a second one finds nobody.
    int again = -1;
    EXPECT_FALSE(IPC::ReceiveSharedFd(id, again));
    EXPECT_EQ(again, -1);
}

TEST(IPCSharedFd, ReplyOnTheWire)
{
    Pipe pipe;
    uint64_t id = 0;
    ASSERT_TRUE(IPC::SendSharedFd(dup(pipe.fds[1]), id));
    RawAnswer answer = RawRequest(id, 5000);
    ASSERT_TRUE(answer.bAnswered);
    // The reply must be exactly this 8-byte payload, trailing NULs included. It carries one
    // SCM_RIGHTS message whose cmsg_len is the size of a header plus a single int descriptor.
    EXPECT_EQ(answer.data, std::string("MARLO\0\0\0", 8));
    EXPECT_EQ(answer.controlLength, 20u);
    ASSERT_GE(answer.fd, 0);
    EXPECT_EQ(write(answer.fd, "x", 1), 1);
    close(answer.fd);
    EXPECT_EQ(pipe.ReadSome(), "x");
}

TEST(IPCSharedFd, UnknownOrSpentIdsFailAtOnce)
{
    ipctest::CLogRecorder log;
    int fd = 12345;
    // Uses this process's pid with a counter far above any issued here, so no exporter listens at
    // the derived address.
    uint64_t nobody = (uint64_t{0xFFFFFFF0} << 32) | static_cast<uint32_t>(getpid());
    EXPECT_FALSE(IPC::ReceiveSharedFd(nobody, fd));
    // A failed import leaves the output descriptor as it was.
    EXPECT_EQ(fd, 12345);
    // Both the failed send and the failed receive are logged, with the id printed in hex.
    EXPECT_TRUE(log.Contains("Failed to signal shared fd server\n"));
    char expected[64];
    snprintf(expected, sizeof(expected), "Failed to receive shared fd id: 0x%lx\n",
             static_cast<unsigned long>(nobody));
    EXPECT_TRUE(log.Contains(expected));

    // A CIPCHandle built from a bare id takes the same path and yields an invalid CSharedFd.
    IPC::CIPCHandle handle(nobody);
    EXPECT_FALSE(handle.Import().BIsValid());
}

TEST(IPCSharedFd, RequesterOfAnotherUserGetsNothing)
{
    // Switching the child to another uid needs root, so the test is skipped otherwise.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to ask as another user";
    ipctest::CLogRecorder log;
    Pipe pipe;
    IPC::CIPCHandle handle;
    ASSERT_TRUE(handle.InitForExport(IPC::CSharedFd(dup(pipe.fds[1])), 0));

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // Exit code 10 means the uid switch itself failed. Exit code 1 means the other user
        // received an answer.
        if (setresuid(65534, 65534, 65534) != 0)
            _exit(10);
        // Half a second is enough to show that no reply comes, while the exporter logs its
        // refusal.
        RawAnswer answer = RawRequest(handle.GetId(), 500);
        _exit(answer.bAnswered ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(log.Contains("Refusing shared fd"));

    // The refusal does not spend the export: its rightful importer still gets it.
    IPC::CSharedFd imported = handle.Import();
    ASSERT_TRUE(imported.BIsValid());
    EXPECT_EQ(write(imported.Get(), "ok", 2), 2);
    EXPECT_EQ(pipe.ReadSome(), "ok");
}

TEST(IPCSharedFd, HandleOwnsItsDescriptor)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    {
        IPC::CSharedFd owner(fds[1]);
        IPC::CSharedFd moved(std::move(owner));
        EXPECT_FALSE(owner.BIsValid()); // NOLINT(bugprone-use-after-move): the moved-from state is the point
        EXPECT_EQ(moved.Get(), fds[1]);
    }
    // The write end was closed exactly once: the reader sees the end.
    char byte;
    // read returns 0 only once no write end is open. That shows the moved-to owner closed fds[1]
    // when the scope ended.
    EXPECT_EQ(read(fds[0], &byte, 1), 0);
    close(fds[0]);
}
