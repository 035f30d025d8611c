/*
 * Implements CIPCPipe, a framed message channel over AF_UNIX stream sockets bound in the abstract
 * namespace. A server's CreatePipe binds and listens, and WaitForConnection turns each accepted
 * client into a new CIPCPipe; a client's ConnectPipe reaches it by the same name. Every message is
 * a 12-byte header built by EncodeHeader, then an optional payload. Readers call GetNextMessage
 * and then GetMessagePayload with the announced length, both built on ReadFully, which waits in
 * poll against a monotonic deadline. Sends are serialized by the pipe's counted mutex, and any
 * read or send failure ends in ClosePipe.
 */
#include "ipcpipe.h"

#include "logrouter.h"
#include "sharedresourcenamespace.h"
#include "vrassert.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// EncodeHeader and GetNextMessage copy the fields as host-order uint32_t values, so the framing
// matches the little-endian wire order only on a little-endian host; the assertion stops any other
// build.
static_assert(std::endian::native == std::endian::little, "the pipe header is written in host order");

namespace
{
// Prefixed to every pipe name inside the socket address; its 9 characters count against
// k_cchIPCPipeMaxPath.
constexpr char k_szPipePrefix[] = "/dividiv/";
// The largest time-out poll takes as an int, INT_MAX milliseconds.
constexpr unsigned k_unMaxTimeoutMs = 0x7FFFFFFF;

// The one place this unit repeats a system call that a signal interrupted.
template <typename Fn>
auto RetryOnEintr(Fn fn)
{
    // The result type follows the wrapped call: int for poll and connect, ssize_t for recv and
    // send. The loop ends on any result but -1, or on -1 with another errno, which is left for the
    // caller.
    decltype(fn()) result;
    do
    {
        result = fn();
    } while (result == -1 && errno == EINTR);
    return result;
}

// Applied before the cast to poll's int, where values above INT_MAX would wrap negative and poll
// would wait forever. Example: 0xFFFFFFFF becomes 0x7FFFFFFF, about 24.8 days.
unsigned ClampTimeout(unsigned timeoutMs)
{
    return std::min(timeoutMs, k_unMaxTimeoutMs);
}

// Monotonic, so deadlines are unaffected by wall-clock changes; only differences between readings
// mean anything.
uint64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Closed means the peer ended the stream, even partway through the requested bytes; TimedOut
// leaves errno at ETIMEDOUT.
enum class EReadResult
{
    Ok,
    Closed,
    Error,
    TimedOut,
};

// Reads exactly `size` bytes unless the stream ends, fails, or `deadlineMs`
// passes. Never blocks in the read itself: it waits in poll for the time left.
EReadResult ReadFully(int fd, void* buffer, size_t size, uint64_t deadlineMs)
{
    auto* pData = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < size)
    {
        ssize_t got = RetryOnEintr([&] { return recv(fd, pData + done, size - done, MSG_DONTWAIT); });
        if (got > 0)
        {
            done += static_cast<size_t>(got);
            continue;
        }
        // End of stream; bytes already read are dropped, so a partial read cannot be resumed.
        if (got == 0)
            return EReadResult::Closed;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return EReadResult::Error;

        // The deadline is only checked after a read found nothing, so data already queued is still
        // taken after it has passed.
        uint64_t now = NowMs();
        if (now >= deadlineMs)
        {
            errno = ETIMEDOUT;
            return EReadResult::TimedOut;
        }
        pollfd pfd{fd, POLLIN, 0};
        // Waits only for the time left, so a poll time-out just leads back to recv and then to the
        // deadline check. Example: deadline 1500, now 1200, so poll waits at most 300 ms.
        int waitMs = static_cast<int>(std::min<uint64_t>(deadlineMs - now, k_unMaxTimeoutMs));
        if (RetryOnEintr([&] { return poll(&pfd, 1, waitMs); }) < 0)
            return EReadResult::Error;
    }
    return EReadResult::Ok;
}

// Three consecutive 4-byte words; memcpy puts no alignment requirement on `out`.
void EncodeHeader(uint8_t* out, uint32_t type, uint32_t sequence, uint32_t length)
{
    const uint32_t fields[3] = {type, sequence, length};
    memcpy(out, fields, sizeof(fields));
}
} // namespace

namespace
{
// The socket address of pipe `name`, or false after saying which operation
// the name is too long for.
bool PipeAddrOrLog(const char* operation, const std::string& name, sockaddr_un* addr, unsigned* pAddrLen)
{
    // The logged limit is what is left for the name itself: 106 - 9 = 97 characters.
    if (FillPipeAddr(name.c_str(), addr, pAddrLen))
        return true;
    Log(ELogLevel::Error, "CIPCPipe::%s(%s): name too long for a socket address (at most %zu characters)\n",
        operation, name.c_str(), k_cchIPCPipeMaxPath - (sizeof(k_szPipePrefix) - 1));
    return false;
}

// A close-on-exec, non-blocking stream socket, or -1 after logging.
int OpenPipeSocket()
{
    // SOCK_NONBLOCK is relied on by both the listener's accept and the client's first connect.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        Log("Unable to create server socket errno=%d\n", errno);
    return fd;
}
} // namespace

bool FillPipeAddr(const char* name, sockaddr_un* addr, unsigned* pAddrLen)
{
    // Built once; a null name yields just the prefix.
    static const std::string s_sPrefix = k_szPipePrefix;
    std::string path = s_sPrefix + (name ? name : "");
    // Example: "foo" gives the 12-character path "/dividiv/foo" and an address length of 15: two
    // bytes of sa_family_t, the leading zero byte and the path, with no terminating zero, since
    // abstract names are matched by their length.
    if (path.size() > k_cchIPCPipeMaxPath)
        return false;
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    // sun_path[0] stays zero: the abstract namespace.
    memcpy(addr->sun_path + 1, path.data(), path.size());
    *pAddrLen = static_cast<unsigned>(path.size() + 3);
    return true;
}

CIPCPipe::CIPCPipe() = default;

CIPCPipe::~CIPCPipe()
{
    // An abstract name is released when its socket closes, so there is no file to unlink.
    ClosePipe();
}

void CIPCPipe::SetNameWithNamespace(const char* name, bool bUseNamespace)
{
    // The namespace is appended as a suffix, so a client and a server meet only if both ask for it
    // or both do not.
    m_sName = name ? name : "";
    if (bUseNamespace)
        m_sName += GetSharedResourceNamespace();
}

bool CIPCPipe::CreatePipe(const char* name, bool bUseNamespace)
{
    // Refuses while a listener or a connected socket is open, before the stored name is replaced.
    if (m_socket >= 0)
    {
        Log(ELogLevel::Error, "CIPCPipe::CreatePipe(%s): pipe %s is already open\n", name ? name : "",
            m_sName.c_str());
        return false;
    }
    SetNameWithNamespace(name, bUseNamespace);
    return CreatePipeInternal();
}

// Uses the name already stored, so it can listen again under the same name after ClosePipe.
// Binding an abstract name that is still in use fails and is logged.
bool CIPCPipe::CreatePipeInternal()
{
    if (m_socket >= 0)
        return false;

    sockaddr_un addr;
    unsigned addrLen = 0;
    if (!PipeAddrOrLog("CreatePipe", m_sName, &addr, &addrLen))
        return false;

    // Non-blocking so that accept never waits for a connection that vanished
    // between poll and accept; accepted sockets do not inherit it.
    const int fd = OpenPipeSocket();
    if (fd < 0)
        return false;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0)
    {
        Log("Unable to bind server socket errno=%d\n", errno);
        close(fd);
        return false;
    }
    // At most 5 pending connections; further clients get EAGAIN, and ConnectPipe then retries with
    // a blocking connect.
    if (listen(fd, 5) != 0)
    {
        Log("Unable to listen on server socket. errno=%d\n", errno);
        close(fd);
        return false;
    }
    m_socket = fd;
    // sun_path + 1 skips the leading zero byte; the zeroed address keeps the path terminated for
    // logging.
    Log("CIPCPipe::CreatePipe(%s) bound to %s\n", m_sName.c_str(), addr.sun_path + 1);
    return true;
}

bool CIPCPipe::ConnectPipe(const char* name, bool bUseNamespace)
{
    // Held across close, rename and connect so that a concurrent send never sees a half-replaced
    // pipe.
    CAutoLockAndDrainLogOnExit lock(&m_mutex);
    ClosePipe();
    SetNameWithNamespace(name, bUseNamespace);

    sockaddr_un addr;
    unsigned addrLen = 0;
    if (!PipeAddrOrLog("ConnectPipe", m_sName, &addr, &addrLen))
        return false;

    // Non-blocking, so that the common case costs no extra call. A listener
    // whose backlog is momentarily full refuses that with EAGAIN; only then is
    // the connect repeated blocking, for at most the connect time-out (the
    // send time-out bounds a stream connect). Reads and sends never block in
    // the call itself either way; they wait in poll.
    const int fd = OpenPipeSocket();
    if (fd < 0)
        return false;
    Log("CIPCPipe::ConnectPipe(%s) attempting connect to %s\n", m_sName.c_str(), addr.sun_path + 1);
    auto connectFd = [&] { return connect(fd, reinterpret_cast<sockaddr*>(&addr), addrLen); };
    int result = RetryOnEintr(connectFd);
    // Only EAGAIN earns the blocking retry; a name with no listener fails here at once.
    if (result != 0 && errno == EAGAIN)
    {
        timeval timeout{};
        timeout.tv_sec = k_unConnectTimeoutMs / 1000;
        timeout.tv_usec = (k_unConnectTimeoutMs % 1000) * 1000;
        // If the socket cannot be made blocking with the time-out, errno is set back to EAGAIN so
        // the log reports the refusal, not the failed setup call.
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 &&
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) == 0)
            result = RetryOnEintr(connectFd);
        else
            errno = EAGAIN;
    }
    if (result != 0)
    {
        Log("Unable to connect to pipe errno=%d\n", errno);
        close(fd);
        return false;
    }
    m_socket = fd;
    return true;
}

int CIPCPipe::WaitForData(unsigned timeoutMs)
{
    int fd = m_socket;
    if (fd < 0)
        return -1;
    pollfd pfd{fd, POLLIN, 0};
    int timeout = static_cast<int>(ClampTimeout(timeoutMs));
    if (RetryOnEintr([&] { return poll(&pfd, 1, timeout); }) < 0)
    {
        Log(ELogLevel::Error, "CIPCPipe::WaitForData(%s): poll failed on listening socket: errno=%d\n",
            m_sName.c_str(), errno);
        return -1;
    }
    return (pfd.revents & POLLIN) ? 1 : 0;
}

bool CIPCPipe::WaitForConnection(unsigned timeoutMs, CIPCPipe** ppConnection)
{
    *ppConnection = nullptr;
    if (m_socket < 0)
        return false;

    // On a listening socket, readable means a connection is queued.
    int status = WaitForData(timeoutMs);
    if (status == 0)
        return true;
    if (status == -1)
        return false;
    if (status != 1)
    {
        VR_ASSERT_MSG(false, "invalid wait status");
        Log(ELogLevel::Error, "CIPCPipe::WaitForConnection(%s): Invalid wait status %d\n", m_sName.c_str(),
            status);
        return false;
    }

    int fd = RetryOnEintr([&] { return accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC); });
    if (fd < 0)
    {
        // The pending connection went away before it was taken: not an error
        // of the listener, which keeps serving.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
            return true;
        // Any other accept failure is taken to break the listener, which is closed.
        Log("CIPCPipe::WaitForConnection(%s): accept failed with error %d\n", m_sName.c_str(), errno);
        ClosePipe();
        return false;
    }
    // The connection takes the listener's name but not its log name, verbosity or sequence
    // counter; the caller deletes it.
    auto* pConnection = new CIPCPipe();
    pConnection->m_sName = m_sName;
    pConnection->m_socket = fd;
    *ppConnection = pConnection;
    return true;
}

bool CIPCPipe::GetNextMessage(unsigned* pType, unsigned* pSequence, unsigned* pLength, unsigned timeoutMs)
{
    *pType = 0;
    *pSequence = 0;
    *pLength = 0;
    // The outputs are already zeroed, so every false return and every time-out report type 0;
    // senders refuse type 0, so it never names a real message.
    int fd = m_socket;
    if (fd < 0)
        return false;

    uint64_t startMs = NowMs();
    int status = WaitForData(timeoutMs);
    if (status == 0)
        return true;
    if (status == -1)
        return false;
    if (status != 1)
    {
        VR_ASSERT_MSG(false, "invalid wait status");
        Log(ELogLevel::Error, "CIPCPipe::GetNextMessage(%s) invalid wait status %d\n", m_sName.c_str(),
            status);
        return false;
    }

    // Kept for GetMessagePayload, which takes its deadline from the time-out of the header read
    // before it.
    m_unMessageTimeoutMs = ClampTimeout(timeoutMs);
    // The caller's time-out counted from entry, but never less than the grace period after the
    // first byte was seen. Example: a 100 ms time-out with data ready at 90 ms gives max(start +
    // 100, now + 500), so the header has 500 ms more.
    uint64_t deadlineMs = std::max(startMs + m_unMessageTimeoutMs, NowMs() + k_unPartialMessageGraceMs);
    uint8_t header[k_cubIPCPipeHeader];
    EReadResult result = ReadFully(fd, header, sizeof(header), deadlineMs);
    if (result != EReadResult::Ok)
    {
        // errno is saved before logging can change it; a closed stream reports 0, since a
        // zero-byte recv sets no errno.
        int err = errno;
        if (result == EReadResult::Closed)
            Log("Socket closed\n");
        else if (result == EReadResult::TimedOut)
            Log("CIPCPipe::GetNextMessage(%s): message header incomplete after %u ms\n", m_sName.c_str(),
                static_cast<unsigned>(NowMs() - startMs));
        else
            Log("Error reading from socket\n");
        Log("Unable to read message from socket: %d\n", result == EReadResult::Closed ? 0 : err);
        // A partial header leaves the stream out of step with message boundaries, so the pipe is
        // closed rather than resynchronized.
        ClosePipe();
        return false;
    }

    uint32_t fields[3];
    memcpy(fields, header, sizeof(fields));
    *pType = fields[0];
    *pSequence = fields[1];
    *pLength = fields[2];
    return true;
}

bool CIPCPipe::GetMessagePayload(void* buffer, unsigned length)
{
    int fd = m_socket;
    if (fd < 0)
        return false;
    // An empty payload needs no read.
    if (length == 0)
        return true;

    uint64_t startMs = NowMs();
    // Counted from this call. Example: after a header read with 100 ms the payload gets max(100,
    // 500) = 500 ms; with 2000 ms it gets 2000 ms. Before any GetNextMessage the stored time-out
    // is 0, so the grace period applies.
    uint64_t deadlineMs = startMs + std::max(m_unMessageTimeoutMs, k_unPartialMessageGraceMs);
    EReadResult result = ReadFully(fd, buffer, length, deadlineMs);
    if (result != EReadResult::Ok)
    {
        if (result == EReadResult::Error)
            Log("Failed when reading payload of length %u: errno=%d\n", length, errno);
        else if (result == EReadResult::TimedOut)
            Log("CIPCPipe::GetMessagePayload(%s): payload of length %u incomplete after %u ms\n",
                m_sName.c_str(), length, static_cast<unsigned>(NowMs() - startMs));
        Log("Unable to read message from socket\n");
        ClosePipe();
        return false;
    }
    return true;
}

bool CIPCPipe::SendSimpleMessage(unsigned type, unsigned sequence)
{
    CAutoLockAndDrainLogOnExit lock(&m_mutex);
    // Type 0 is refused because a reader takes it to mean nothing arrived.
    if (type == 0 || m_socket < 0)
        return false;
    uint8_t header[k_cubIPCPipeHeader];
    EncodeHeader(header, type, sequence, 0);
    if (m_bVerbose)
        m_mutex.Log("IPCPipe(%s): Sending simple message type %u, seq %u\n", SendLogName(), type, sequence);
    return SendMessageInternal(header, sizeof(header));
}

bool CIPCPipe::SendPackedMessage(unsigned type, unsigned sequence, const void* payload, unsigned length)
{
    CAutoLockAndDrainLogOnExit lock(&m_mutex);
    if (type == 0)
        return false;
    // The mutex is counted, so SendSimpleMessage taking it again nests inside this lock.
    if (length == 0)
        return SendSimpleMessage(type, sequence);
    if (m_socket < 0 || payload == nullptr)
        return false;

    // One buffer, so header and payload normally leave in a single write.
    std::vector<uint8_t> buffer(k_cubIPCPipeHeader + length);
    EncodeHeader(buffer.data(), type, sequence, length);
    memcpy(buffer.data() + k_cubIPCPipeHeader, payload, length);
    if (m_bVerbose)
        m_mutex.Log("IPCPipe(%s): Sending packed message type %u, seq %u, len %u\n", SendLogName(), type,
                    sequence, length);
    return SendMessageInternal(buffer.data(), buffer.size());
}

bool CIPCPipe::SendMessageInternal(const void* buffer, size_t size)
{
    // Locked again although callers already hold the mutex, so no other send's bytes can land
    // inside this message.
    CAutoLockAndDrainLogOnExit lock(&m_mutex);
    const auto* pData = static_cast<const uint8_t*>(buffer);
    size_t done = 0;
    // Zero means no deadline yet; it is set at the first full buffer, so k_unSendTimeoutMs bounds
    // all waiting for the whole message, not each wait.
    uint64_t deadlineMs = 0;
    while (done < size)
    {
        int fd = m_socket;
        if (fd < 0)
            return false;
        // MSG_NOSIGNAL: a vanished peer fails the send instead of raising
        // SIGPIPE in the whole process. A full socket buffer is waited out in
        // poll, for at most the send time-out.
        ssize_t sent =
            RetryOnEintr([&] { return send(fd, pData + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT); });
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            uint64_t now = NowMs();
            if (deadlineMs == 0)
                deadlineMs = now + k_unSendTimeoutMs;
            pollfd pfd{fd, POLLOUT, 0};
            // A poll that times out still goes back to send, where the next EAGAIN finds the
            // deadline passed. A failing poll falls through with errno replaced by ETIMEDOUT.
            if (now < deadlineMs &&
                RetryOnEintr([&] { return poll(&pfd, 1, static_cast<int>(deadlineMs - now)); }) >= 0)
                continue;
            errno = ETIMEDOUT;
        }
        if (sent < 0)
        {
            m_mutex.Log("CIPCPipe(%s): send of %zu bytes failed errno=%d. Closing the pipe\n", SendLogName(),
                        size - done, errno);
            // A message sent in part cannot be finished later without breaking the framing, so any
            // failure closes the pipe.
            ClosePipe();
            return false;
        }
        if (sent == 0)
        {
            m_mutex.Log("Attempted to write %zd bytes and ended up writing 0. Closing the pipe\n",
                        static_cast<ssize_t>(size - done));
            ClosePipe();
            return false;
        }
        done += static_cast<size_t>(sent);
    }
    return true;
}

bool CIPCPipe::IsValid() const
{
    CAutoLockAndDrainLogOnExit lock(&m_mutex);
    return m_socket >= 0;
}

bool CIPCPipe::GetPeerUid(uid_t* pUid) const
{
    CAutoLockAndDrainLogOnExit lock(&m_mutex);
    if (m_socket < 0)
        return false;
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(m_socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
        return false;
    *pUid = cred.uid;
    return true;
}

uint32_t CIPCPipe::TakeNextSequenceNumber()
{
    CAutoLockAndDrainLogOnExit lock(&m_mutex);
    // The first number handed out is 1; the counter wraps after 2^32 numbers.
    return m_unNextSequenceNumber++;
}

void CIPCPipe::UpdatePipeValidity()
{
    CAutoLockAndDrainLogOnExit lock(&m_mutex);
    if (m_socket < 0)
        return;
    uint8_t byte;
    // A one-byte peek consumes nothing: queued bytes or EAGAIN mean the peer is still there, while
    // 0 means it closed its side, and that or any other error closes the pipe.
    ssize_t got = RetryOnEintr([&] { return recv(m_socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT); });
    if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
        return;
    ClosePipe();
}

void CIPCPipe::ClosePipe()
{
    CAutoLockAndDrainLogOnExit lock(&m_mutex);
    // The exchange lets only the first of concurrent closes see the descriptor, so it is closed
    // once.
    int fd = m_socket.exchange(-1);
    if (fd < 0)
        return;
    // shutdown ends the stream for the peer even if a copy of the descriptor inherited across fork
    // keeps the socket open.
    shutdown(fd, SHUT_WR);
    close(fd);
}
