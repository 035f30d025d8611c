/*
 * Runs a program with stdout and stderr sent into one pipe, which a reader thread drains into a
 * string under m_mutex, notifying m_changed on each chunk and when the pipe closes. WaitForOutput
 * and Wait block on that condition variable. Wait polls waitpid, records the exit code once the
 * child is reaped, then gives the reader two seconds to see end of file. Stop sends SIGTERM and
 * falls back to SIGKILL around Wait, and the destructor stops an unreaped child before joining the
 * reader.
 */
#include "childprocess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport
{
CChildProcess::~CChildProcess()
{
    if (m_pid > 0 && !m_bReaped)
        Stop(5000);
    if (m_reader.joinable())
        m_reader.join();
}

bool CChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment)
{
    int fds[2];
    if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0)
        return false;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> cargv, cenv;
    // Copied because execve needs writable char* strings, and all of them are built before fork so
    // the child only makes system calls.
    std::vector<std::string> args = argv;
    for (auto& a : args)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);

    // Forked by hand so the child can ask to be stopped when the test dies:
    // a crashed test must not leave a hub or peer behind. Only
    // async-signal-safe calls run between fork and exec.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0)
    {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that died before prctl took effect sends no signal, so the reparented child
        // exits with 127 instead of running on.
        if (getppid() != parent)
            _exit(127);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    // The parent's write end is closed so the reader sees end of file once the child's copies
    // close.
    close(fds[1]);
    if (pid < 0)
    {
        close(fds[0]);
        return false;
    }
    m_pid = pid;
    m_reader = std::thread([this, fd = fds[0]] { Collect(fd); });
    return true;
}

void CChildProcess::Collect(int fd)
{
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::lock_guard lock(m_mutex);
        m_output.append(buffer, static_cast<size_t>(n));
        m_changed.notify_all();
    }
    close(fd);
    std::lock_guard lock(m_mutex);
    m_bOutputClosed = true;
    m_changed.notify_all();
}

bool CChildProcess::WaitForOutput(const std::string& text, unsigned timeoutMs)
{
    std::unique_lock lock(m_mutex);
    // Does not return early when the pipe closes without the text; only the timeout ends the wait
    // then.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_output.find(text) != std::string::npos; });
}

std::string CChildProcess::Output()
{
    std::lock_guard lock(m_mutex);
    return m_output;
}

int CChildProcess::Wait(unsigned timeoutMs)
{
    if (m_bReaped)
        return m_nExitCode;
    if (m_pid <= 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        int status = 0;
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid)
        {
            m_bReaped = true;
            // A child ended by SIGTERM (15) gives 143; exit(3) gives 3.
            m_nExitCode = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
            // The rest of its output, unless a program it started keeps
            // the pipe open.
            std::unique_lock lock(m_mutex);
            m_changed.wait_for(lock, std::chrono::seconds(2), [&] { return m_bOutputClosed; });
            return m_nExitCode;
        }
        if (r < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        usleep(5000);
    }
}

int CChildProcess::Stop(unsigned timeoutMs)
{
    if (m_bReaped || m_pid <= 0)
        return m_nExitCode;
    kill(m_pid, SIGTERM);
    const int code = Wait(timeoutMs);
    // Stop can thus take up to twice timeoutMs.
    if (code != -1)
        return code;
    kill(m_pid, SIGKILL);
    return Wait(timeoutMs);
}
} // namespace testsupport
