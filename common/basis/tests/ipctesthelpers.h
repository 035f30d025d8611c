// Small helpers for the IPC tests: real child processes, one-byte pipes to
// step them, anonymous shared memory they inherit, a private object table,
// and the log and assertion recorders of recorders.h under their old names.
#pragma once

#include "logrouter.h"
#include "recorders.h"
#include "sharedobjectmanager.h"
#include "vrassert.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ipctest
{
// Forks; the child runs `fn` and leaves with its result through _exit, so no
// test framework code runs in it.
inline pid_t ForkChild(const std::function<int()>& fn)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    return pid;
}

// Exit code of `pid`, or 128 + signal number when it was killed.
inline int WaitExit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
            return -1;
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

inline int KillAndWait(pid_t pid)
{
    kill(pid, SIGKILL);
    return WaitExit(pid);
}

// A one-way channel of single bytes between two processes.
class CPipe
{
public:
    CPipe()
    {
        if (pipe(m_fds) != 0)
            m_fds[0] = m_fds[1] = -1;
    }
    ~CPipe()
    {
        for (int fd : m_fds)
            if (fd >= 0)
                close(fd);
    }
    CPipe(const CPipe&) = delete;
    CPipe& operator=(const CPipe&) = delete;

    bool Send(char c = 'x') { return write(m_fds[1], &c, 1) == 1; }

    // The next byte, or -1 when none arrives within `timeoutMs`.
    int Receive(int timeoutMs = 10000)
    {
        pollfd p{m_fds[0], POLLIN, 0};
        int r;
        do
            r = poll(&p, 1, timeoutMs);
        while (r < 0 && errno == EINTR);
        if (r != 1)
            return -1;
        char c = 0;
        return read(m_fds[0], &c, 1) == 1 ? static_cast<unsigned char>(c) : -1;
    }

private:
    int m_fds[2];
};

// Everything the peer on `fd` sends until it closes the connection or stays
// silent for `silenceMs`.
inline std::vector<uint8_t> ReadUntilClosed(int fd, int silenceMs)
{
    std::vector<uint8_t> data;
    uint8_t buffer[256];
    for (;;)
    {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, silenceMs) != 1)
            break;
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got <= 0)
            break;
        data.insert(data.end(), buffer, buffer + got);
    }
    return data;
}

// Shared anonymous memory; children forked afterwards see the same bytes.
template <typename T>
T* MapSharedAnonymous()
{
    void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) T();
}

template <typename T>
void UnmapShared(T* p)
{
    munmap(p, sizeof(T));
}

using basistest::CAssertCounter;
using basistest::CLogRecorder;

// Gives this test process a table of its own and removes it afterwards.
class CPrivateTable
{
public:
    CPrivateTable()
    {
        char ns[64];
        snprintf(ns, sizeof(ns), "_t%d_%lx", static_cast<int>(getpid()),
                 static_cast<unsigned long>(random()));
        IPC::SetManagerSharedMemoryNamespace(ns);
        m_name = IPC::GetManagerSharedMemoryName();
    }
    ~CPrivateTable() { shm_unlink(m_name.c_str()); }
    const std::string& Name() const { return m_name; }

private:
    std::string m_name;
};

// The table file mapped on its own, the way another process sees it.
class CRawTable
{
public:
    explicit CRawTable(const std::string& name)
    {
        const int fd = shm_open(name.c_str(), O_RDONLY, 0);
        if (fd < 0)
            return;
        struct stat st = {};
        fstat(fd, &st);
        m_size = st.st_size;
        m_mode = st.st_mode & 07777;
        if (m_size >= IPC::kSharedObjectTableSize)
        {
            void* p = mmap(nullptr, IPC::kSharedObjectTableSize, PROT_READ, MAP_SHARED, fd, 0);
            m_data = p == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(p);
        }
        close(fd);
    }
    ~CRawTable()
    {
        if (m_data)
            munmap(const_cast<uint8_t*>(m_data), IPC::kSharedObjectTableSize);
    }
    CRawTable(const CRawTable&) = delete;
    CRawTable& operator=(const CRawTable&) = delete;

    bool Valid() const { return m_data != nullptr; }
    off_t Size() const { return m_size; }
    unsigned Mode() const { return m_mode; }
    uint32_t U32(size_t offset) const
    {
        uint32_t v;
        memcpy(&v, m_data + offset, sizeof(v));
        return v;
    }
    // Offset of record k.
    static size_t Entry(uint32_t k) { return 88 + size_t(k) * 256; }
    const uint8_t* Bytes() const { return m_data; }

private:
    const uint8_t* m_data = nullptr;
    off_t m_size = 0;
    unsigned m_mode = 0;
};

inline bool BShmExists(const char* name)
{
    const int fd = shm_open(name, O_RDONLY, 0);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}
} // namespace ipctest
