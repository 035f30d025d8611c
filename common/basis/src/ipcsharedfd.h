// Hands an open file descriptor from one process to another by a 64-bit id.
// The exporter binds a datagram socket named after the id and a background
// thread waits for one request; the importer asks on that name and receives
// the descriptor as ancillary data. Each export serves exactly one import, and
// only to a requester running as the exporter's user or root. CIPCHandle wraps
// the id so that it can travel inside other messages.
#pragma once

#include <cstdint>
#include <utility>

#include <pthread.h>
#include <sys/un.h>

namespace IPC
{
void CloseSharedHandle(int fd);

// An owning, move-only handle whose invalid value is `tInvalid`.
template <typename T, T tInvalid>
class TSharedHandleBase
{
public:
    TSharedHandleBase() = default;
    explicit TSharedHandleBase(T handle) : m_handle(handle) {}
    ~TSharedHandleBase() { Reset(); }
    TSharedHandleBase(TSharedHandleBase&& other) noexcept : m_handle(other.Release()) {}
    TSharedHandleBase& operator=(TSharedHandleBase&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    TSharedHandleBase(const TSharedHandleBase&) = delete;
    TSharedHandleBase& operator=(const TSharedHandleBase&) = delete;

    T Get() const { return m_handle; }
    bool BIsValid() const { return m_handle != tInvalid; }
    // Gives up ownership without closing.
    T Release() { return std::exchange(m_handle, tInvalid); }
    void Reset(T handle = tInvalid)
    {
        T old = std::exchange(m_handle, handle);
        if (old != tInvalid)
            CloseSharedHandle(old);
    }

private:
    T m_handle = tInvalid;
};

using CSharedFd = TSharedHandleBase<int, -1>;

// Exports `fd`. On success `id` names the export and the descriptor belongs to
// it (closed once handed over). A failure before the export's thread is asked
// to start leaves `fd` with the caller; a failure to start the thread closes it.
bool SendSharedFd(int fd, uint64_t& id);

// Imports the descriptor exported under `id`; on success `fd` is a new
// descriptor the caller owns. Fails when nobody exports `id` or no answer
// comes within k_unSharedFdReceiveTimeoutMs.
bool ReceiveSharedFd(uint64_t id, int& fd);

// How long an importer waits for the exporter's answer.
constexpr unsigned k_unSharedFdReceiveTimeoutMs = 5000;

// One export or import.
struct LinuxSharedFd
{
    LinuxSharedFd() = default;
    ~LinuxSharedFd();
    LinuxSharedFd(const LinuxSharedFd&) = delete;
    LinuxSharedFd& operator=(const LinuxSharedFd&) = delete;

    // The importing steps.
    bool Init(uint64_t id);
    // The exporter's thread body: serve one request, then free the export.
    static void* SendTrampoline(void* pExport);

    int m_socket = -1;
    int m_fd = -1;
    uint64_t m_id = 0;
    pthread_t m_thread{};
    sockaddr_un m_serverAddr{};
    sockaddr_un m_clientAddr{};
};

// A shared descriptor's id, small enough to travel inside other messages.
class CIPCHandle
{
public:
    CIPCHandle() = default;
    explicit CIPCHandle(uint64_t id) : m_id(id) {}

    // Exports the descriptor; it belongs to the export from now on (and is
    // closed if the export fails). The second argument is not used.
    bool InitForExport(CSharedFd fd, unsigned);
    // The imported descriptor, invalid on failure.
    CSharedFd Import() const;

    uint64_t GetId() const { return m_id; }

private:
    uint64_t m_id = 0;
};
} // namespace IPC
