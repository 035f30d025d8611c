/*
 * Forks, lets the child run a test body and leave through _exit with its result, and waits for it;
 * ExitCodeInChild turns the resulting wait status into a shell-style code.
 */
#include "forkedchild.h"

#include <cerrno>
#include <cstdio>

#include <sys/wait.h>
#include <unistd.h>

namespace testsupport
{
namespace
{
int WaitForChild(pid_t pid)
{
    int status = 0;
    pid_t result;
    do
        result = waitpid(pid, &status, 0);
    while (result < 0 && errno == EINTR);
    // waitpid is retried when a signal interrupts it; any other failure gives -1.
    return result == pid ? status : -1;
}
} // namespace

int RunInChild(const std::function<int()>& body)
{
    // Pending output would otherwise be written twice, once by each process.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        _exit(body());
    return WaitForChild(pid);
}

int ExitCodeInChild(const std::function<int()>& body)
{
    const int status = RunInChild(body);
    if (status == -1)
        return -1;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
} // namespace testsupport
