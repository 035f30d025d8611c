// Starting programs as runtime system processes and reporting how their
// start-up went. A launched program gets the sandbox's environment, and the
// hub waits on its start-up event (a manual-reset named event in the
// namespace, "<program>_startup" unless named otherwise). Once the event is
// set, the start-up result is read from the shared state block
// "CompositionState" (int32 at byte 8, zero meaning success): the hub holds
// the block for its whole life, so a result written by a process that exits
// right away is not lost, and it clears the result before each launch, so a
// stale failure never passes for the new program's. After start-up the hub
// keeps watching the program and reports its exit code.
#pragma once

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace IPC
{
class ISharedMem;
class IMutex;
} // namespace IPC

namespace hub
{
// The start-up result block the hub reads.
constexpr char k_szStartupStateName[] = "CompositionState";
constexpr char k_szStartupStateMutexName[] = "CompositionStateMutex";
constexpr uint32_t k_unStartupStateSize = 36788;
constexpr uint32_t k_unStartupResultOffset = 8;

struct LaunchRequest
{
    std::string program;
    std::vector<std::string> args;
    // Empty: "<program file name>_startup".
    std::string startupEvent;
    uint32_t startupTimeoutMs = 30000;
};

// Reports go to this callback as JSON objects: {"launch": id, "program",
// "event": "launched" | "launchFailed" | "started" | "startupFailed" |
// "startupTimedOut" | "exitedDuringStartup" | "exited", plus "pid",
// "result", "exitCode", "signal" or "reason" as they apply}.
using LaunchReportFn = std::function<void(uint64_t requesterId, const Json::Value& report)>;

class CHubLauncher
{
public:
    explicit CHubLauncher(LaunchReportFn report);
    ~CHubLauncher();
    CHubLauncher(const CHubLauncher&) = delete;
    CHubLauncher& operator=(const CHubLauncher&) = delete;

    // Starts the launch on a thread of its own and returns its id (0 when
    // the request is unusable, with the reason in `*error`).
    uint64_t Launch(const LaunchRequest& request, uint64_t requesterId, std::string* error);
    // One entry per launch: id, program, pid, state, result, exit code.
    Json::Value Status();
    // Pids of launched programs still running.
    std::vector<uint32_t> RunningPids();
    // Waits up to `timeoutMs` for every launched program to end, then kills
    // the rest and joins the launch threads.
    void Shutdown(uint32_t timeoutMs);

    // The program's path: as given when it holds a '/', else the runtime's
    // bin directory when the file is there, else the PATH search.
    static std::string ResolveProgram(const std::string& program);

private:
    struct LaunchRecord;
    void RunLaunch(const std::shared_ptr<LaunchRecord>& launch);
    bool OpenStateBlock();
    bool ClearStartupResult();
    bool ReadStartupResult(int32_t* result);
    std::vector<uint32_t> RunningPidsLocked() const;

    LaunchReportFn m_report;
    std::mutex m_mutex;
    std::map<uint64_t, std::shared_ptr<LaunchRecord>> m_launches;
    uint64_t m_unNextId = 1;
    std::atomic<bool> m_bStop{false};
    // Readable once Shutdown has begun; polled by launches in start-up.
    int m_nStopFd = -1;
    // Notified whenever a launch changes state (under m_mutex).
    std::condition_variable m_cvStateChanged;
    // One program at a time goes through start-up, since they share the
    // result block.
    std::mutex m_startupMutex;
    IPC::ISharedMem* m_pStateBlock = nullptr;
    IPC::IMutex* m_pStateMutex = nullptr;
};
} // namespace hub
