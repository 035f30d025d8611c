#include "hublauncher.h"

#include "ipcposix.h"
#include "logrouter.h"
#include "pathtools.h"
#include "threadtools.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace hub
{
namespace
{
constexpr unsigned k_unPollMs = 20;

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
    pid_t r;
    do
        r = waitpid(pid, status, WNOHANG);
    while (r < 0 && errno == EINTR);
    return r == pid || (r < 0 && errno == ECHILD);
}
} // namespace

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

CHubLauncher::CHubLauncher(LaunchReportFn report) : m_report(std::move(report)) {}

CHubLauncher::~CHubLauncher()
{
    Shutdown(0);
    delete m_pStateBlock;
    delete m_pStateMutex;
}

std::string CHubLauncher::ResolveProgram(const std::string& program)
{
    if (program.empty() || program.find('/') != std::string::npos)
        return program;
    const std::string local = Path_Join(Path_StripFilename(Path_GetExecutablePath()), program, '/');
    if (access(local.c_str(), X_OK) == 0)
        return local;
    const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    size_t start = 0;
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
    if (launch->request.startupEvent.empty())
        launch->request.startupEvent = Path_StripDirectory(path) + "_startup";
    std::lock_guard lock(m_mutex);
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
        m_report(launch->requesterId, r);
    };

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
    pEvent->ResetEvent();

    std::vector<std::string> argvText;
    argvText.push_back(launch->path);
    argvText.insert(argvText.end(), launch->request.args.begin(), launch->request.args.end());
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

    // Start-up: the event, the program's end or the time limit, whichever
    // comes first.
    int status = 0;
    bool bEnded = false;
    const uint64_t deadline = NowMs() + launch->request.startupTimeoutMs;
    for (;;)
    {
        if (pEvent->Wait(k_unPollMs))
        {
            int32_t result = 0;
            Json::Value extra;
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
        if (NowMs() >= deadline || m_bStop)
        {
            report("startupTimedOut", Json::Value());
            break;
        }
    }
    delete pEvent;
    startupLock.unlock();

    while (!bEnded)
    {
        if (BChildEnded(pid, &status))
            bEnded = true;
        else
            ThreadSleep(k_unPollMs);
    }
    if (launch->state == "exitedDuringStartup")
    {
        std::lock_guard lock(m_mutex);
        launch->state = "exited";
        launch->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        launch->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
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
    std::vector<uint32_t> pids;
    for (const auto& [id, launch] : m_launches)
        if (launch->pid && launch->state != "exited" && launch->state != "launchFailed")
            pids.push_back(static_cast<uint32_t>(launch->pid));
    return pids;
}

void CHubLauncher::Shutdown(uint32_t timeoutMs)
{
    m_bStop = true;
    const uint64_t deadline = NowMs() + timeoutMs;
    while (!RunningPids().empty() && NowMs() < deadline)
        ThreadSleep(k_unPollMs);
    for (uint32_t pid : RunningPids())
    {
        Log(ELogLevel::Warning, "vrhub: launched process %u did not quit; killing it\n", pid);
        kill(static_cast<pid_t>(pid), SIGKILL);
    }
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
