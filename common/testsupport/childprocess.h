// A program started by a test: its standard output and error are collected on a thread
// so a test can wait for a line (a "ready" message, a report) without
// blocking forever, and the process is stopped and reaped at the end.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport
{
class CChildProcess
{
public:
    CChildProcess() = default;
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // Starts `argv[0]` (a path) with extra environment entries "NAME=value".
    // The child gets SIGTERM when the thread that started it ends (so a
    // crashed test leaves nothing running): start children from the test's
    // main thread.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {});
    // True once the collected output contains `text`.
    bool WaitForOutput(const std::string& text, unsigned timeoutMs = 10000);
    std::string Output();
    pid_t Pid() const { return m_pid; }
    // Waits for the end and returns the exit code (128 + signal when
    // killed); -1 when it did not end in time. Output written before the
    // end is collected by then.
    int Wait(unsigned timeoutMs = 10000);
    // SIGTERM, then the exit code; SIGKILL when it does not end in time.
    int Stop(unsigned timeoutMs = 10000);

private:
    void Collect(int fd);

    pid_t m_pid = 0;
    int m_nExitCode = -1;
    bool m_bReaped = false;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_output;
    bool m_bOutputClosed = false;
};
} // namespace testsupport
