/*
 * Starts programs for the hub and follows each through start-up to its exit. Launch resolves the
 * program, records a LaunchRecord and gives it a thread running RunLaunch; that thread clears the
 * shared start-up result block, spawns the program and waits for its named start-up event, its
 * end, the deadline or shutdown, then reads the result and keeps waiting for the exit. Every step
 * changes the record's state under m_mutex and goes to the report callback with the requester's
 * id. Start-ups are run one at a time under m_startupMutex; Shutdown sets the stop flag and the
 * stop descriptor, waits for programs to end, kills the rest and joins every launch thread.
 */
#include "hublauncher.h"

#include "ipcposix.h"
#include "logrouter.h"
#include "pathtools.h"
#include "threadtools.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <climits>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace hub
{
namespace
{
// Wait slice when no pidfd is available and the start-up event is waited on directly.
constexpr unsigned k_unPollMs = 20;
// How soon the start-up event's watcher notices that start-up is decided.
// Launches wait for it (so each event has one watching handle at most),
// never a report.
constexpr unsigned k_unWatchSliceMs = 5;

// memcpy reads the value from the shared block without assuming its alignment.
int32_t LoadI32(const void* base, uint32_t offset)
{
    int32_t value;
    memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof(value));
    return value;
}

uint64_t NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Collects the child's status without waiting. True once it has ended.
bool BChildEnded(pid_t pid, int* status)
{
    // ECHILD also counts as ended, so a child already collected elsewhere cannot keep a launch
    // waiting forever; `status` is then left as it was.
    pid_t r;
    do
        r = waitpid(pid, status, WNOHANG);
    while (r < 0 && errno == EINTR);
    return r == pid || (r < 0 && errno == ECHILD);
}

// Waits until the child has ended and collects its status.
void WaitForChild(pid_t pid, int* status)
{
    pid_t r;
    do
        r = waitpid(pid, status, 0);
    while (r < 0 && errno == EINTR);
}

// A descriptor that becomes readable when the child ends; -1 where the
// kernel has none.
int OpenPidFd(pid_t pid)
{
    // Returns -1 on kernels without pidfd_open, which sends RunLaunch to its polling path.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int PollRetry(pollfd* fds, nfds_t count, int timeoutMs)
{
    int r;
    do
        r = poll(fds, count, timeoutMs);
    while (r < 0 && errno == EINTR);
    return r;
}

void SignalFd(int fd)
{
    // Adds 1 to the eventfd counter; nothing reads it back, so the descriptor stays readable.
    const uint64_t one = 1;
    ssize_t r;
    do
        r = write(fd, &one, sizeof(one));
    while (r < 0 && errno == EINTR);
}

// Whether the named event is set now, through a handle opened for the look.
bool BEventSet(const std::string& name)
{
    // A handle that cannot be opened counts as not set; Wait(0) only looks and never blocks.
    IPC::IEvent* pEvent = IPC::CreateEventWithNamespace(name, true, false, nullptr);
    const bool bSet = pEvent && pEvent->Wait(0);
    delete pEvent;
    return bSet;
}

void CloseFd(int fd)
{
    if (fd >= 0)
        close(fd);
}
} // namespace

// `state` holds the name of the last reported event; `exitCode` stays -1 unless the program exited
// normally, and `pid` stays 0 until the spawn succeeds.
struct CHubLauncher::LaunchRecord
{
    uint64_t id = 0;
    uint64_t requesterId = 0;
    LaunchRequest request;
    std::string path;
    std::atomic<pid_t> pid{0};
    std::string state = "pending";
    int32_t startupResult = 0;
    int exitCode = -1;
    int signal = 0;
    std::thread thread;
};

// If eventfd fails, m_nStopFd is -1 and start-ups use the polling path, which still checks m_bStop
// after each slice.
CHubLauncher::CHubLauncher(LaunchReportFn report)
    : m_report(std::move(report)), m_nStopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

CHubLauncher::~CHubLauncher()
{
    // Shutdown(0) kills any still-running program at once and joins all launch threads before the
    // state block and mutex are deleted.
    Shutdown(0);
    CloseFd(m_nStopFd);
    delete m_pStateBlock;
    delete m_pStateMutex;
}

// A name with a slash is used as given; otherwise the directory of the hub's own executable is
// tried, then each PATH entry in order (or "/usr/bin:/bin" when PATH is unset). An empty result
// means nothing was found.
std::string CHubLauncher::ResolveProgram(const std::string& program)
{
    if (program.empty() || program.find('/') != std::string::npos)
        return program;
    const std::string local = Path_Join(Path_StripFilename(Path_GetExecutablePath()), program, '/');
    if (access(local.c_str(), X_OK) == 0)
        return local;
    const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    size_t start = 0;
    // The `<=` lets a trailing colon be seen: for "/a:" the second pass has start == size, an
    // empty entry that is skipped, and then end is npos.
    while (start <= path.size())
    {
        const size_t end = path.find(':', start);
        const std::string dir =
            path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty())
        {
            const std::string candidate = Path_Join(dir, program, '/');
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return std::string();
}

uint64_t CHubLauncher::Launch(const LaunchRequest& request, uint64_t requesterId, std::string* error)
{
    const std::string path = ResolveProgram(request.program);
    if (path.empty() || access(path.c_str(), X_OK) != 0)
    {
        if (error)
            *error = "no executable program \"" + request.program + "\"";
        return 0;
    }
    auto launch = std::make_shared<LaunchRecord>();
    launch->requesterId = requesterId;
    launch->request = request;
    launch->path = path;
    // With no event named, the default is the program's file name plus "_startup": "/opt/x/game"
    // gives "game_startup".
    if (launch->request.startupEvent.empty())
        launch->request.startupEvent = Path_StripDirectory(path) + "_startup";
    std::lock_guard lock(m_mutex);
    // Checked under m_mutex, so a launch either is in m_launches before Shutdown copies it or is
    // refused.
    if (m_bStop)
    {
        if (error)
            *error = "the hub is shutting down";
        return 0;
    }
    launch->id = m_unNextId++;
    m_launches[launch->id] = launch;
    launch->thread = std::thread([this, launch] { RunLaunch(launch); });
    return launch->id;
}

bool CHubLauncher::OpenStateBlock()
{
    // Handles that did open are kept, and later calls retry only the missing one.
    if (m_pStateBlock && m_pStateMutex)
        return true;
    if (!m_pStateBlock)
        m_pStateBlock = IPC::CreateSharedMemWithNamespace(k_szStartupStateName, k_unStartupStateSize,
                                                          IPC::ISharedMem::ReadWrite, nullptr);
    if (!m_pStateMutex)
        m_pStateMutex = IPC::CreateMutexWithNamespace(k_szStartupStateMutexName, false, nullptr);
    if (!m_pStateBlock || !m_pStateBlock->IsValid() || !m_pStateMutex)
    {
        Log(ELogLevel::Error, "vrhub: cannot open the start-up result block %s (mutex %s)\n",
            k_szStartupStateName, k_szStartupStateMutexName);
        return false;
    }
    return true;
}

bool CHubLauncher::ClearStartupResult()
{
    if (!OpenStateBlock())
        return false;
    m_pStateMutex->Wait(IPC::kInfiniteTimeout); // a takeover from a dead writer still holds it
    const int32_t zero = 0;
    // Zeroed before the spawn, so a result left by an earlier program is not read as this one's.
    memcpy(static_cast<uint8_t*>(m_pStateBlock->Pointer()) + k_unStartupResultOffset, &zero, sizeof(zero));
    m_pStateMutex->Release();
    return true;
}

bool CHubLauncher::ReadStartupResult(int32_t* result)
{
    if (!OpenStateBlock())
        return false;
    m_pStateMutex->Wait(IPC::kInfiniteTimeout);
    *result = LoadI32(m_pStateBlock->Pointer(), k_unStartupResultOffset);
    m_pStateMutex->Release();
    return true;
}

void CHubLauncher::RunLaunch(const std::shared_ptr<LaunchRecord>& launch)
{
    ThreadSetDebugName("HubLaunch");
    // The state changes under m_mutex and the waiters in Shutdown are woken; the report itself is
    // made without m_mutex held.
    auto report = [&](const char* event, Json::Value extra)
    {
        Json::Value r = extra.isObject() ? extra : Json::Value(Json::objectValue);
        r["launch"] = static_cast<Json::UInt64>(launch->id);
        r["program"] = launch->request.program;
        r["event"] = event;
        if (launch->pid)
            r["pid"] = static_cast<int>(launch->pid);
        {
            std::lock_guard lock(m_mutex);
            launch->state = event;
        }
        m_cvStateChanged.notify_all();
        m_report(launch->requesterId, r);
    };

    // Held for the start-up phase only: every launch shares one result block, so start-ups run one
    // after another.
    std::unique_lock startupLock(m_startupMutex);
    IPC::IEvent* pEvent = IPC::CreateEventWithNamespace(launch->request.startupEvent, true, false, nullptr);
    if (!pEvent || !ClearStartupResult())
    {
        Json::Value extra;
        extra["reason"] =
            "cannot create the start-up event \"" + launch->request.startupEvent + "\" or the result block";
        delete pEvent;
        report("launchFailed", extra);
        return;
    }
    // A set event left over from an earlier run would otherwise count as this program's start at
    // once.
    pEvent->ResetEvent();

    std::vector<std::string> argvText;
    argvText.push_back(launch->path);
    argvText.insert(argvText.end(), launch->request.args.begin(), launch->request.args.end());
    // Points into the strings of argvText, which must stay alive until posix_spawn returns.
    std::vector<char*> argv;
    for (auto& arg : argvText)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawnError = posix_spawn(&pid, launch->path.c_str(), nullptr, nullptr, argv.data(), environ);
    if (spawnError != 0)
    {
        Json::Value extra;
        extra["reason"] = std::string("cannot start ") + launch->path + ": " + strerror(spawnError);
        delete pEvent;
        report("launchFailed", extra);
        return;
    }
    launch->pid = pid;
    report("launched", Json::Value());

    // Start-up: the event, the program's end, the time limit or the hub's
    // shutdown, whichever comes first. The named event cannot be polled, so
    // a helper waits on it and wakes this thread through a descriptor, which
    // is polled together with the program's pid descriptor and the stop one.
    const int pidFd = OpenPidFd(pid);
    // The eventfd is made only with a pidfd; the helper below also needs the stop descriptor, and
    // without all three the loop polls the event in 20 ms slices.
    const int eventFd = pidFd >= 0 ? eventfd(0, EFD_CLOEXEC) : -1;
    std::atomic<bool> bWatchEvent{true};
    std::thread eventWatcher;
    if (eventFd >= 0 && m_nStopFd >= 0)
    {
        // The helper has `pEvent` to itself until it is joined.
        eventWatcher = std::thread(
            [&bWatchEvent, pEvent, eventFd]
            {
                // Sliced only so that it ends soon after start-up is decided.
                while (bWatchEvent.load())
                {
                    if (pEvent->Wait(k_unWatchSliceMs))
                    {
                        SignalFd(eventFd);
                        return;
                    }
                }
            });
    }
    int status = 0;
    bool bEnded = false;
    // A startupTimeoutMs of 0 still allows one wait before the deadline check.
    const uint64_t deadline = NowMs() + launch->request.startupTimeoutMs;
    for (;;)
    {
        bool bSignalled = false;
        if (eventWatcher.joinable())
        {
            const uint64_t now = NowMs();
            const int timeoutMs =
                now >= deadline ? 0 : static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX));
            pollfd fds[3] = {{eventFd, POLLIN, 0}, {pidFd, POLLIN, 0}, {m_nStopFd, POLLIN, 0}};
            PollRetry(fds, 3, timeoutMs);
            // A program that set the event and ended at once has started:
            // ask the event itself (through a handle of this thread's own)
            // rather than trust which wake came first.
            bSignalled =
                fds[0].revents != 0 || (fds[1].revents != 0 && BEventSet(launch->request.startupEvent));
        }
        else
        {
            bSignalled = pEvent->Wait(k_unPollMs);
        }
        if (bSignalled)
        {
            int32_t result = 0;
            Json::Value extra;
            // A nonzero result means the program reported a failed start-up; a block that cannot
            // be read counts as a start with result 0.
            if (ReadStartupResult(&result) && result != 0)
            {
                launch->startupResult = result;
                extra["result"] = result;
                report("startupFailed", extra);
            }
            else
            {
                extra["result"] = 0;
                report("started", extra);
            }
            break;
        }
        // Checked after the event, so a program that started and then ended is reported as started
        // first.
        if (BChildEnded(pid, &status))
        {
            bEnded = true;
            Json::Value extra;
            if (WIFEXITED(status))
                extra["exitCode"] = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                extra["signal"] = WTERMSIG(status);
            report("exitedDuringStartup", extra);
            break;
        }
        // Shutdown also ends start-up, reported as "startupTimedOut".
        if (NowMs() >= deadline || m_bStop)
        {
            report("startupTimedOut", Json::Value());
            break;
        }
    }
    // The helper may still sit in its current slice; the event handle and its
    // descriptors stay until it has ended.
    bWatchEvent.store(false);
    if (eventWatcher.joinable())
        eventWatcher.join();
    // Closed only after the helper is joined, as it writes to eventFd.
    CloseFd(eventFd);
    CloseFd(pidFd);
    delete pEvent;
    // Released before waiting for the exit, so the next launch's start-up need not wait for this
    // program to end.
    startupLock.unlock();

    if (!bEnded)
        WaitForChild(pid, &status);

    // The exit was already reported as exitedDuringStartup, so only the final state is stored,
    // without a second report.
    if (launch->state == "exitedDuringStartup")
    {
        {
            std::lock_guard lock(m_mutex);
            launch->state = "exited";
            launch->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            launch->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        }
        m_cvStateChanged.notify_all();
        return;
    }
    Json::Value extra;
    {
        std::lock_guard lock(m_mutex);
        launch->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        launch->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    if (WIFEXITED(status))
        extra["exitCode"] = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        extra["signal"] = WTERMSIG(status);
    report("exited", extra);
}

// Lists every launch ever made, ended ones included; pid is 0 before a successful spawn, and
// exitCode appears only for normal exits.
Json::Value CHubLauncher::Status()
{
    std::lock_guard lock(m_mutex);
    Json::Value list(Json::arrayValue);
    for (const auto& [id, launch] : m_launches)
    {
        Json::Value entry;
        entry["launch"] = static_cast<Json::UInt64>(id);
        entry["program"] = launch->request.program;
        entry["pid"] = static_cast<int>(launch->pid);
        entry["state"] = launch->state;
        entry["startupResult"] = launch->startupResult;
        if (launch->exitCode >= 0)
            entry["exitCode"] = launch->exitCode;
        if (launch->signal)
            entry["signal"] = launch->signal;
        list.append(entry);
    }
    return list;
}

std::vector<uint32_t> CHubLauncher::RunningPids()
{
    std::lock_guard lock(m_mutex);
    return RunningPidsLocked();
}

// Needs m_mutex held; launches with a pid in any state other than "exited" or "launchFailed"
// count, including "exitedDuringStartup" until its thread records "exited".
std::vector<uint32_t> CHubLauncher::RunningPidsLocked() const
{
    std::vector<uint32_t> pids;
    for (const auto& [id, launch] : m_launches)
        if (launch->pid && launch->state != "exited" && launch->state != "launchFailed")
            pids.push_back(static_cast<uint32_t>(launch->pid));
    return pids;
}

void CHubLauncher::Shutdown(uint32_t timeoutMs)
{
    m_bStop = true;
    if (m_nStopFd >= 0)
        SignalFd(m_nStopFd); // stays readable: wakes every start-up wait
    {
        std::unique_lock lock(m_mutex);
        // Woken by each state change; returns early once no launch is running.
        m_cvStateChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [this] { return RunningPidsLocked().empty(); });
    }
    // Takes m_mutex again; a program may have ended since the wait, in which case its pid still
    // gets SIGKILL.
    for (uint32_t pid : RunningPids())
    {
        Log(ELogLevel::Warning, "vrhub: launched process %u did not quit; killing it\n", pid);
        kill(static_cast<pid_t>(pid), SIGKILL);
    }
    // Copied so the joins happen without m_mutex, which the launch threads still need to record
    // their last states.
    std::map<uint64_t, std::shared_ptr<LaunchRecord>> launches;
    {
        std::lock_guard lock(m_mutex);
        launches = m_launches;
    }
    for (auto& [id, launch] : launches)
        if (launch->thread.joinable())
            launch->thread.join();
}
} // namespace hub
