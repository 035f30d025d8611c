/*
 * Passes an open descriptor from one process to another over abstract Unix datagram sockets named
 * after a 64-bit id. ExportSharedFd binds a LinuxSharedFd record to "fd-srv-<id>" and starts a
 * detached thread, SendTrampoline, which waits for a request, answers the first permitted one with
 * the descriptor and then frees the record. Init, the import side, binds "fd-cl-<id>", sends a
 * one-byte request and polls until the exporter's reply comes or the deadline passes. Credentials
 * that the kernel attaches to each datagram decide whom the exporter serves and which reply the
 * importer accepts. ReceiveSharedFd and CIPCHandle wrap the two ends and hand over ownership of
 * the descriptor.
 */
#include "ipcsharedfd.h"

#include "logrouter.h"
#include "threadtools.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace IPC
{
namespace
{
// Forms the high half of every export's id.
std::atomic<uint32_t> sIncrementingIndex{0};

// The name starts at sun_path[1], after the zero byte that makes the address abstract, so 106
// characters stay inside the 108-byte Linux sun_path with a zero byte to spare.
constexpr size_t k_cchMaxSocketName = 106;
// The exporter's answer: "MARLO", a zero byte and two bytes without meaning.
constexpr char k_rgchReply[8] = {'M', 'A', 'R', 'L', 'O', 0, 0, 0};
// The exporter takes any datagram up to this size as the request.
constexpr size_t k_cubMaxRequest = 24;

// The one place this unit repeats a system call that a signal interrupted.
template <typename Fn>
auto RetryOnEintr(Fn fn)
{
    // The result keeps the call's own type (ssize_t for recvmsg, sendmsg and sendto, int for
    // poll), so the -1 test fits each of them.
    decltype(fn()) result;
    do
    {
        result = fn();
    } while (result == -1 && errno == EINTR);
    return result;
}

// A monotonic clock keeps the importer's deadline from moving when the wall clock is changed; 3 s
// and 250000000 ns give 3250 ms.
uint64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Abstract address "<prefix><id>". Both ends bind and address the full
// structure, so the name includes the trailing zero bytes of the path.
bool InitSocketAddress(sockaddr_un* addr, const char* prefix, uint64_t id)
{
    // Example: prefix "fd-srv-" and id 0x100001234 give "fd-srv-4294971956"; snprintf reports the
    // full length, so a name longer than 106 is rejected rather than cut short.
    char name[128];
    int len = snprintf(name, sizeof(name), "%s%lu", prefix, static_cast<unsigned long>(id));
    if (len < 0 || static_cast<size_t>(len) > k_cchMaxSocketName)
    {
        Log("Invalid socket name parameters for shared fd\n");
        return false;
    }
    // Zeroing first keeps sun_path[0] at 0, which makes the address abstract, and leaves the
    // unused tail zero so that BSameAddress can compare whole structures.
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    memcpy(addr->sun_path + 1, name, static_cast<size_t>(len));
    return true;
}

// Both ends bind with sizeof(sockaddr_un), so the exporter's reply reports that length; a sender
// bound under a shorter length fails the length test even when its name matches.
bool BSameAddress(const sockaddr_un& a, socklen_t lenA, const sockaddr_un& b)
{
    return lenA == sizeof(sockaddr_un) && memcmp(&a, &b, sizeof(sockaddr_un)) == 0;
}

// The sender's credentials, which the kernel attaches because the receiving
// socket has SO_PASSCRED set; a sender cannot claim ids it does not hold.
bool FindCredentials(msghdr* msg, ucred* pCred)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c))
    {
        // Only a record of exactly one ucred counts, and the first such record wins.
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len == CMSG_LEN(sizeof(ucred)))
        {
            memcpy(pCred, CMSG_DATA(c), sizeof(ucred));
            return true;
        }
    }
    return false;
}

// Takes the received descriptors out of the message: the first one is
// returned, any others are closed.
int TakeDescriptors(msghdr* msg)
{
    int fd = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c))
    {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(sizeof(int)))
            continue;
        // The descriptor count is the payload size over sizeof(int): a cmsg_len of CMSG_LEN(12)
        // holds 3, of which the first is kept and 2 are closed.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i)
        {
            int received;
            memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (fd < 0)
                fd = received;
            else
                close(received);
        }
    }
    return fd;
}

// Only the exporter's own user or root may take a descriptor.
bool BAllowedRequester(uid_t uid)
{
    // Both the real and the effective uid of this process are accepted.
    return uid == 0 || uid == getuid() || uid == geteuid();
}

// Datagram socket that receives its senders' credentials.
int CreateSharedFdSocket()
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    // SO_PASSCRED makes the kernel attach the sender's ucred to every datagram this socket
    // receives, which FindCredentials reads on both ends.
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// The cmsghdr member aligns the buffer for the CMSG macros; its size fits one credentials record
// and up to four descriptors.
union ControlBuffer
{
    cmsghdr align;
    char buffer[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(4 * sizeof(int))];
};
} // namespace

// Negative values are ignored, so slots still holding -1 can be passed without a check.
void CloseSharedHandle(int fd)
{
    if (fd >= 0)
        close(fd);
}

// For an export this closes the exported descriptor as well, once the thread has sent it or given
// up.
LinuxSharedFd::~LinuxSharedFd()
{
    CloseSharedHandle(m_socket);
    CloseSharedHandle(m_fd);
}

namespace
{
// The export; *pbOwned tells whether the descriptor now belongs to it (or was
// closed with it) rather than still to the caller.
bool ExportSharedFd(int fd, uint64_t& id, bool* pbOwned)
{
    *pbOwned = false;
    // Until m_fd is set further down, deleting the record closes only its socket, so the failures
    // before that point leave `fd` with the caller.
    auto* pExport = new LinuxSharedFd();
    uint64_t index = sIncrementingIndex.fetch_add(1);
    uint64_t pid = static_cast<uint32_t>(ThreadGetCurrentProcessId());

    pExport->m_socket = CreateSharedFdSocket();
    if (pExport->m_socket < 0)
    {
        Log("Failed to create socket for shared fd: %d\n", fd);
        delete pExport;
        return false;
    }
    // Example: index 2 and pid 4660 give (2 << 32) | 4660 = 8589939252; the index counter is 32
    // bits and wraps after 2^32 exports.
    pExport->m_id = (index << 32) | pid;
    if (!InitSocketAddress(&pExport->m_serverAddr, "fd-srv-", pExport->m_id))
    {
        Log("Failed to initialize server address for shared fd: %d\n", fd);
        delete pExport;
        return false;
    }
    // Bind fails if another socket already holds this abstract name.
    if (bind(pExport->m_socket, reinterpret_cast<sockaddr*>(&pExport->m_serverAddr), sizeof(sockaddr_un)) !=
        0)
    {
        Log("Failed to bind server addres for shared fd: %d\n", fd);
        delete pExport;
        return false;
    }

    // From here the descriptor belongs to the export.
    pExport->m_fd = fd;
    *pbOwned = true;
    // The id is copied before the thread starts because the thread may serve a request and delete
    // the record before pthread_create returns.
    uint64_t exportId = pExport->m_id;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int err = pthread_create(&pExport->m_thread, &attr, &LinuxSharedFd::SendTrampoline, pExport);
    pthread_attr_destroy(&attr);
    // m_fd is set by now, so deleting the record here also closes the descriptor.
    if (err != 0)
    {
        Log("Failed to spawn share thread for shared fd: %d\n", fd);
        delete pExport;
        return false;
    }
    // The record now belongs to the thread, which may already have freed it.
    id = exportId;
    return true;
}
} // namespace

bool SendSharedFd(int fd, uint64_t& id)
{
    // The ownership flag is dropped; the rules for `fd` follow from the point at which
    // ExportSharedFd failed.
    bool bOwned;
    return ExportSharedFd(fd, id, &bOwned);
}

void* LinuxSharedFd::SendTrampoline(void* pArg)
{
    auto* pExport = static_cast<LinuxSharedFd*>(pArg);
    // Refused requests loop back to wait again; the loop ends after the first permitted request or
    // when receiving fails.
    for (;;)
    {
        char request[k_cubMaxRequest];
        iovec iov{request, sizeof(request)};
        ControlBuffer control{};
        msghdr msg{};
        socklen_t addrLen = sizeof(pExport->m_clientAddr);
        // The request is received into m_clientAddr so that the reply goes back to the requester's
        // own address, and msg_namelen then holds that address's real length.
        msg.msg_name = &pExport->m_clientAddr;
        msg.msg_namelen = addrLen;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.buffer;
        msg.msg_controllen = sizeof(control.buffer);
        if (RetryOnEintr([&] { return recvmsg(pExport->m_socket, &msg, MSG_CMSG_CLOEXEC); }) < 0)
        {
            Log("Waiting for shared fd client failed\n");
            Log("Failed to wait for shared fd client\n");
            break;
        }
        // A requester must not smuggle descriptors into this process either.
        CloseSharedHandle(TakeDescriptors(&msg));

        ucred cred{};
        // A datagram without credentials is refused as well; cred then stays zeroed, so the log
        // shows pid 0 and uid 0.
        if (!FindCredentials(&msg, &cred) || !BAllowedRequester(cred.uid))
        {
            Log("Refusing shared fd 0x%lx to process %d of uid %u\n",
                static_cast<unsigned long>(pExport->m_id), static_cast<int>(cred.pid),
                static_cast<unsigned>(cred.uid));
            continue;
        }

        iovec replyIov{const_cast<char*>(k_rgchReply), sizeof(k_rgchReply)};
        ControlBuffer replyControl{};
        msghdr reply{};
        reply.msg_name = &pExport->m_clientAddr;
        reply.msg_namelen = msg.msg_namelen;
        reply.msg_iov = &replyIov;
        reply.msg_iovlen = 1;
        reply.msg_control = replyControl.buffer;
        // Room for one descriptor; the kernel installs a new descriptor for it in the receiver.
        reply.msg_controllen = CMSG_SPACE(sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&reply);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &pExport->m_fd, sizeof(int));
        // Never blocks on an importer whose queue is full.
        if (RetryOnEintr([&] { return sendmsg(pExport->m_socket, &reply, MSG_NOSIGNAL | MSG_DONTWAIT); }) < 0)
        {
            Log("Failed to send FD to client\n");
            Log("Failed to send to shared fd client\n");
        }
        // The export ends after one send attempt, whether or not that send succeeded.
        break;
    }
    delete pExport;
    return nullptr;
}

// On a failure the socket stays in m_socket and is closed by the destructor. A second importer of
// the same id at the same time fails to bind "fd-cl-<id>".
bool LinuxSharedFd::Init(uint64_t id)
{
    m_socket = CreateSharedFdSocket();
    if (m_socket < 0)
    {
        Log("Failed to create socket for shared fd id: 0x%lx\n", static_cast<unsigned long>(id));
        return false;
    }
    if (!InitSocketAddress(&m_serverAddr, "fd-srv-", id))
    {
        Log("Failed to initialize server address for shared fd id: 0x%lx\n", static_cast<unsigned long>(id));
        return false;
    }
    if (!InitSocketAddress(&m_clientAddr, "fd-cl-", id))
    {
        Log("Failed to initialize client address for shared fd id: 0x%lx\n", static_cast<unsigned long>(id));
        return false;
    }
    if (bind(m_socket, reinterpret_cast<sockaddr*>(&m_clientAddr), sizeof(sockaddr_un)) != 0)
    {
        Log("Failed to bind client address for shared fd id: 0x%lx\n", static_cast<unsigned long>(id));
        return false;
    }

    // The byte's value does not matter: the exporter takes any datagram. Without a socket bound to
    // the server name, sendto fails at once, which is how a missing export shows.
    const char request = 'A';
    ssize_t sent = RetryOnEintr(
        [&]
        {
            return sendto(m_socket, &request, 1, MSG_NOSIGNAL | MSG_DONTWAIT,
                          reinterpret_cast<sockaddr*>(&m_serverAddr), sizeof(sockaddr_un));
        });
    if (sent != 1)
    {
        Log("Failed to signal shared fd server\n");
        Log("Failed to receive shared fd id: 0x%lx\n", static_cast<unsigned long>(id));
        return false;
    }

    // Only the exporter's answer counts: datagrams from other addresses are
    // dropped (with any descriptors they carry) and the wait goes on.
    uint64_t deadline = NowMs() + k_unSharedFdReceiveTimeoutMs;
    for (;;)
    {
        uint64_t now = NowMs();
        pollfd pfd{m_socket, POLLIN, 0};
        // Example: with a deadline of 6000 and 2000 ms spent on stray datagrams, poll is given
        // 4000 ms; once the deadline has passed the wait counts as timed out without polling.
        int ready = now >= deadline
                        ? 0
                        : RetryOnEintr([&] { return poll(&pfd, 1, static_cast<int>(deadline - now)); });
        if (ready <= 0)
        {
            Log("Timed out after %u ms waiting for shared fd server\n", k_unSharedFdReceiveTimeoutMs);
            Log("Failed to receive shared fd id: 0x%lx\n", static_cast<unsigned long>(id));
            return false;
        }

        char data[8];
        iovec iov{data, sizeof(data)};
        ControlBuffer control{};
        sockaddr_un from{};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.buffer;
        msg.msg_controllen = sizeof(control.buffer);
        // MSG_DONTWAIT turns a readiness that turns out to be empty into EAGAIN, which loops back
        // to poll instead of blocking past the deadline.
        if (RetryOnEintr([&] { return recvmsg(m_socket, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT); }) < 0)
        {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            Log("Failed to receive shared FD\n");
            Log("Failed to receive shared fd id: 0x%lx\n", static_cast<unsigned long>(id));
            return false;
        }
        // Descriptors are taken before the address check, so any that a stray sender included are
        // closed.
        int fd = TakeDescriptors(&msg);
        if (!BSameAddress(from, msg.msg_namelen, m_serverAddr))
        {
            CloseSharedHandle(fd);
            continue;
        }
        ucred cred{};
        // An effective-root importer accepts an exporter of any uid.
        bool bTrusted = FindCredentials(&msg, &cred) && (BAllowedRequester(cred.uid) || geteuid() == 0);
        // MSG_CTRUNC means control data was cut off, so descriptors or credentials may be missing;
        // the reply is rejected.
        if (fd < 0 || !bTrusted || (msg.msg_flags & MSG_CTRUNC))
        {
            CloseSharedHandle(fd);
            Log("Failed to receive shared fd from server\n");
            Log("Failed to receive shared fd id: 0x%lx\n", static_cast<unsigned long>(id));
            return false;
        }
        m_fd = fd;
        return true;
    }
}

bool ReceiveSharedFd(uint64_t id, int& fd)
{
    LinuxSharedFd import;
    if (!import.Init(id))
        return false;
    // Taking m_fd out leaves -1 behind, so the destructor of `import` closes only its socket.
    fd = std::exchange(import.m_fd, -1);
    return true;
}

bool CIPCHandle::InitForExport(CSharedFd fd, unsigned)
{
    uint64_t id = 0;
    bool bOwned = false;
    bool bExported = ExportSharedFd(fd.Get(), id, &bOwned);
    // When the export owns the descriptor, or has closed it, Release stops `fd` from closing it
    // again; otherwise `fd` closes it on return. m_id stays as it was on failure.
    if (bOwned)
        fd.Release();
    if (bExported)
        m_id = id;
    return bExported;
}

CSharedFd CIPCHandle::Import() const
{
    int fd = -1;
    // Each export answers one request, so importing the same id a second time fails.
    if (!ReceiveSharedFd(m_id, fd))
        return CSharedFd();
    return CSharedFd(fd);
}
} // namespace IPC
