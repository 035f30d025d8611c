#include "processtools.h"

#include "logrouter.h"
#include "pathtools.h"
#include "strtools_public.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// The runtime's environment overrides, cleared for desktop tools.
constexpr const char kClearRuntimeEnvironment[] =
    "DIVIDIV_VRENV= QUARN_RUNTIME= LD_LIBRARY_PATH=\"$SYSTEM_LD_LIBRARY_PATH\" QT_PLUGIN_PATH= ";

template <typename F>
auto RetryOnEintr(F fn)
{
    decltype(fn()) result;
    do
    {
        result = fn();
    } while (result == -1 && errno == EINTR);
    return result;
}

// The following helpers run between fork and exec, where only
// async-signal-safe calls are allowed: no allocation, no locks, no logging.

// Closes every descriptor above standard error except `keep` (-1: none).
void CloseInheritedDescriptors(int keep)
{
    if (keep < 3)
    {
        closefrom(3);
        return;
    }
    for (int fd = 3; fd < keep; ++fd)
        close(fd);
    closefrom(keep + 1);
}

// Default dispositions and an empty mask, so that signals the caller ignores
// or blocks do not carry over into the new program.
void ResetSignals()
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
    {
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &action, nullptr);
    }
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
}

void WriteAll(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0)
    {
        ssize_t n = RetryOnEintr([&] { return write(fd, p, size); });
        if (n <= 0)
            return;
        p += n;
        size -= static_cast<size_t>(n);
    }
}

// Reads up to `size` bytes, stopping early only at end of file or an error.
size_t ReadFull(int fd, void* data, size_t size)
{
    char* p = static_cast<char*>(data);
    size_t total = 0;
    while (total < size)
    {
        ssize_t n = RetryOnEintr([&] { return read(fd, p + total, size - total); });
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    return total;
}

// Raw wait status of `pid`, or -1 when it cannot be collected (for instance
// because a SIGCHLD handler reaped the child first).
int WaitForExit(pid_t pid)
{
    int status = 0;
    if (RetryOnEintr([&] { return waitpid(pid, &status, 0); }) != pid)
        return -1;
    return status;
}

// Starts "/bin/sh -c command" with only standard input, output and error
// open; standard output goes to `stdoutFd` when it is not -1. Returns the
// child's id, or -1 with errno set.
pid_t SpawnShell(const std::string& command, int stdoutFd)
{
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t pid = fork();
    if (pid != 0)
        return pid;

    if (stdoutFd == STDOUT_FILENO)
        fcntl(stdoutFd, F_SETFD, 0);
    else if (stdoutFd != -1 && dup2(stdoutFd, STDOUT_FILENO) == -1)
        _exit(127);
    ResetSignals();
    CloseInheritedDescriptors(-1);
    execv("/bin/sh", const_cast<char* const*>(argv));
    _exit(127);
}

// The shell's raw wait status for `command`, -1 when it could not run.
int RunShellCommand(const std::string& command)
{
    pid_t pid = SpawnShell(command, -1);
    if (pid == -1)
        return -1;
    return WaitForExit(pid);
}

// What the launcher child reports back to the caller through the pipe.
enum class ELaunchStage : int32_t
{
    Started,
    ChangeDirectory,
    StatusPipe,
    ForkGrandchild,
    Exec,
};

struct LaunchReport_t
{
    int32_t pid;
    ELaunchStage stage;
    int32_t error;
};

// The intermediate child of a detached launch: starts the grandchild that
// becomes argv[0], reports its id (or what failed) to `reportFd` and exits.
[[noreturn]] void RunLauncherChild(const char* workingDirectory, const char* const* argv, int reportFd)
{
    LaunchReport_t report = {-1, ELaunchStage::Started, 0};
    setsid();
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);

    if (workingDirectory && *workingDirectory && chdir(workingDirectory) != 0)
    {
        report = {-1, ELaunchStage::ChangeDirectory, errno};
        WriteAll(reportFd, &report, sizeof(report));
        _exit(0);
    }

    // The grandchild writes errno here if exec fails; the close-on-exec flag
    // makes a successful exec show up as end of file.
    int execStatus[2];
    if (pipe2(execStatus, O_CLOEXEC) != 0)
    {
        report = {-1, ELaunchStage::StatusPipe, errno};
        WriteAll(reportFd, &report, sizeof(report));
        _exit(0);
    }

    pid_t grandchild = fork();
    if (grandchild == 0)
    {
        ResetSignals();
        CloseInheritedDescriptors(execStatus[1]);
        execvp(argv[0], const_cast<char* const*>(argv));
        int32_t error = errno;
        WriteAll(execStatus[1], &error, sizeof(error));
        _exit(0);
    }
    if (grandchild < 0)
    {
        report = {-1, ELaunchStage::ForkGrandchild, errno};
        WriteAll(reportFd, &report, sizeof(report));
        _exit(0);
    }

    close(execStatus[1]);
    int32_t execError = 0;
    if (ReadFull(execStatus[0], &execError, sizeof(execError)) == sizeof(execError))
    {
        WaitForExit(grandchild);
        report = {-1, ELaunchStage::Exec, execError};
    }
    else
    {
        report = {static_cast<int32_t>(grandchild), ELaunchStage::Started, 0};
    }
    WriteAll(reportFd, &report, sizeof(report));
    _exit(0);
}

// The directory part of `path`, or empty when it names none (the caller's
// working directory is kept then, rather than changing into the file name).
std::string DirectoryOfPath(const std::string& path)
{
    const std::string fixed = Path_FixSlashes(path);
    const std::string directory = Path_StripFilename(fixed);
    if (directory == fixed)
        return std::string();
    return directory.empty() ? std::string("/") : directory;
}

// Ids that name one process: 0 and anything that turns into a negative pid_t
// would address a process group or every process.
bool BSingleProcessId(uint32_t pid)
{
    return pid != 0 && pid <= static_cast<uint32_t>(INT32_MAX);
}

// `name` with the characters of an extended regular expression escaped, so
// that the kill matches it literally.
std::string EscapeRegex(const char* name)
{
    std::string escaped;
    for (const char* p = name; *p; ++p)
    {
        if (strchr("\\.[](){}*+?^$|", *p))
            escaped += '\\';
        escaped += *p;
    }
    return escaped;
}
} // namespace

std::string QuoteForShell(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
    {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

namespace processtools_detail
{
std::string ProcessRunningCommand(const char* name)
{
    if (!name || !*name)
        return std::string();
    return std::string(kClearRuntimeEnvironment) + "pidof -- " + QuoteForShell(name) + " > /dev/null";
}

std::string KillProcessCommand(const char* name)
{
    if (!name || !*name)
        return std::string();
    return std::string(kClearRuntimeEnvironment) + "/usr/bin/pkill -9 -x -- " +
           QuoteForShell(EscapeRegex(name));
}

std::string OpenURLCommand(const char* url)
{
    if (!url || !*url || *url == '-')
        return std::string();
    return std::string(kClearRuntimeEnvironment) + "xdg-open " + QuoteForShell(url) + " &";
}
} // namespace processtools_detail

bool BCreateProcess(const char* workingDirectory, const char** argv, uint32_t* pid)
{
    if (pid)
        *pid = 0;
    const uint32_t kNoProcess = static_cast<uint32_t>(-1);
    if (!argv || !argv[0] || !*argv[0])
    {
        Log("Unable to start a process without a program name\n");
        if (pid)
            *pid = kNoProcess;
        return false;
    }

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
    {
        Log("Failed to create PID pipe\n");
        if (pid)
            *pid = kNoProcess;
        return false;
    }

    pid_t child = fork();
    if (child == 0)
    {
        close(report[0]);
        RunLauncherChild(workingDirectory, argv, report[1]);
    }
    close(report[1]);
    if (child < 0)
    {
        close(report[0]);
        Log("Unable to fork child to start process: %s\n", argv[0]);
        if (pid)
            *pid = kNoProcess;
        return false;
    }

    LaunchReport_t result = {-1, ELaunchStage::Started, 0};
    bool bReported = ReadFull(report[0], &result, sizeof(result)) == sizeof(result);
    close(report[0]);
    WaitForExit(child);

    if (!bReported)
    {
        Log("Unable to start process '%s': the launcher exited without reporting\n", argv[0]);
        result.pid = -1;
    }
    else
    {
        switch (result.stage)
        {
        case ELaunchStage::Started:
            break;
        case ELaunchStage::ChangeDirectory:
            Log("Failed to change directory to '%s' when launching process '%s': %d\n", workingDirectory,
                argv[0], result.error);
            break;
        case ELaunchStage::StatusPipe:
            Log("Unable to create status pipe to start process '%s': %s\n", argv[0], strerror(result.error));
            break;
        case ELaunchStage::ForkGrandchild:
            Log("Unable to fork grandchild to start process: %s\n", argv[0]);
            break;
        case ELaunchStage::Exec:
            Log("Unable to execute '%s': %s\n", argv[0], strerror(result.error));
            break;
        }
        if (result.stage != ELaunchStage::Started)
            result.pid = -1;
    }
    if (pid)
        *pid = static_cast<uint32_t>(result.pid);
    return result.pid > 0;
}

bool BCreateProcess(const std::string& path, const std::vector<std::string>& argv,
                    const std::string& workingDirectory, uint32_t* pid, bool /*bUnused*/,
                    std::string* /*pUnused*/)
{
    std::vector<const char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv)
        args.push_back(arg.c_str());
    args.push_back(nullptr);
    const std::string directory = workingDirectory.empty() ? DirectoryOfPath(path) : workingDirectory;
    return BCreateProcess(directory.c_str(), args.data(), pid);
}

bool BCreateProcess(const std::string& path, const std::string& commandLine,
                    const std::string& workingDirectory, uint32_t* pid, bool bUnused, std::string* pUnused)
{
    return BCreateProcess(path, TokenizeString(commandLine, ' '), workingDirectory, pid, bUnused, pUnused);
}

int GetCommandOutput(const std::string& command, std::string* output, std::string* error)
{
    int pipeFds[2];
    pid_t pid = -1;
    if (pipe2(pipeFds, O_CLOEXEC) == 0)
    {
        pid = SpawnShell(command, pipeFds[1]);
        int forkErrno = errno;
        close(pipeFds[1]);
        if (pid == -1)
        {
            close(pipeFds[0]);
            errno = forkErrno;
        }
    }
    if (pid == -1)
    {
        if (error)
        {
            char message[256];
            snprintf(message, sizeof(message), "Command failed with %d: ", errno);
            *error = message + command;
        }
        return 2;
    }

    std::string text;
    char chunk[255];
    for (;;)
    {
        ssize_t n = RetryOnEintr([&] { return read(pipeFds[0], chunk, sizeof(chunk)); });
        if (n <= 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    if (output)
        *output = std::move(text);
    return WaitForExit(pid);
}

bool BProcessRunning(uint32_t pid)
{
    if (!BSingleProcessId(pid))
    {
        Log("BProcessRunning: %u is not a single process id\n", pid);
        return false;
    }
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool BProcessRunning(const char* name)
{
    std::string command = processtools_detail::ProcessRunningCommand(name);
    if (command.empty())
    {
        Log("BProcessRunning: refusing an empty process name\n");
        return false;
    }
    return RunShellCommand(command) == 0;
}

bool BKillProcess(uint32_t pid)
{
    if (!BSingleProcessId(pid))
    {
        Log("BKillProcess: refusing to signal %u, which is not a single process id\n", pid);
        return false;
    }
    if (kill(static_cast<pid_t>(pid), 0) != 0)
    {
        if (errno == ESRCH)
            return true;
        Log("BKillProcess: cannot signal process %u: %s\n", pid, strerror(errno));
        return false;
    }
    if (kill(static_cast<pid_t>(pid), SIGKILL) != 0)
    {
        if (errno == ESRCH)
            return true;
        Log("BKillProcess: failed to kill process %u: %s\n", pid, strerror(errno));
        return false;
    }
    return true;
}

bool BKillProcess(const char* name)
{
    std::string command = processtools_detail::KillProcessCommand(name);
    if (command.empty())
    {
        Log("BKillProcess: refusing an empty process name\n");
        return false;
    }
    return RunShellCommand(command) == 0;
}

void OpenURL(const char* url)
{
    if (!url || !*url)
        return;
    std::string command = processtools_detail::OpenURLCommand(url);
    if (command.empty())
    {
        Log("OpenURL: refusing '%s', which the opener would read as an option\n", url);
        return;
    }
    if (RunShellCommand(command) == -1)
        fprintf(stderr, "Failed to execute '%s'\n", command.c_str());
}

bool GetCommandLineArguments(std::vector<std::string>& out)
{
    int fd = RetryOnEintr([] { return open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC); });
    if (fd == -1)
        return false;
    std::string content;
    char chunk[4096];
    for (;;)
    {
        ssize_t n = RetryOnEintr([&] { return read(fd, chunk, sizeof(chunk)); });
        if (n == 0)
            break;
        if (n < 0)
        {
            Log("Failed to read /proc/self/cmdline: %s\n", strerror(errno));
            close(fd);
            return false;
        }
        content.append(chunk, static_cast<size_t>(n));
    }
    close(fd);

    // Each argument ends in a NUL; a last one without it still counts.
    size_t start = 0;
    while (start < content.size())
    {
        size_t end = content.find('\0', start);
        if (end == std::string::npos)
            end = content.size();
        out.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

int RunWithAdminPrompt(const char* /*command*/, const char* /*arguments*/)
{
    return -1;
}
