// Small helpers for the IPC tests: real child processes, one-byte pipes to
// step them, anonymous shared memory they inherit, and a count of the
// assertions raised while a test runs.
#pragma once

#include "vrassert.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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

// Counts the assertions raised while it lives and keeps their texts.
class CAssertCounter
{
public:
    CAssertCounter()
    {
        m_callback.Initialize(
            [this](const char* message, const char*, unsigned, bool, void*, bool*)
            {
                std::lock_guard lock(m_mutex);
                m_messages.emplace_back(message);
            },
            nullptr);
    }
    size_t Count()
    {
        std::lock_guard lock(m_mutex);
        return m_messages.size();
    }
    std::vector<std::string> Messages()
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
    CAssertCallback m_callback;
};
} // namespace ipctest
