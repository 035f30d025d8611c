// Starting and controlling other processes: detached launches that outlive
// the caller, running a shell command for its output, checking and killing
// processes by id or by name, opening a URL with the desktop's handler and
// reading the process's own command line. Commands that go through the shell
// first clear the runtime's environment overrides, so that desktop tools
// started from inside the runtime's container see the system's libraries.
// Every child starts with only standard input, output and error open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Launches argv[0] (looked up on PATH) with the null-terminated `argv` as a
// detached process: a new session, not the caller's child, never reaped by
// the caller. `workingDirectory` null or empty keeps the caller's. `pid` (may
// be null) is 0 on entry and receives the new process's id, or uint32_t(-1)
// when no process was started. True only when the program was executed;
// a program that starts and then fails still counts as launched.
bool BCreateProcess(const char* workingDirectory, const char** argv, uint32_t* pid);

// As above with argv taken unchanged. An empty `workingDirectory` means the
// directory part of `path`; a `path` without a directory keeps the caller's.
// The flag and the string have no effect on this platform.
bool BCreateProcess(const std::string& path, const std::vector<std::string>& argv,
                    const std::string& workingDirectory, uint32_t* pid, bool bUnused = false,
                    std::string* pUnused = nullptr);

// As above with `commandLine` split at every space (no quoting; adjacent
// spaces give empty arguments).
bool BCreateProcess(const std::string& path, const std::string& commandLine,
                    const std::string& workingDirectory, uint32_t* pid, bool bUnused = false,
                    std::string* pUnused = nullptr);

// Runs `command` through /bin/sh, collects its standard output into `output`
// (may be null) and returns the raw wait status (0 for a command that exited
// with 0). When the command cannot be started, `error` (may be null) receives
// "Command failed with <errno>: <command>" and the result is 2; -1 when the
// status could not be collected.
int GetCommandOutput(const std::string& command, std::string* output, std::string* error);

// True when a process with this id exists, whoever owns it. Ids that are no
// single process (0, or above INT32_MAX) give false.
bool BProcessRunning(uint32_t pid);

// True when a process of exactly this name runs. An empty name gives false.
bool BProcessRunning(const char* name);

// True when the process is gone or SIGKILL was delivered to it. False for a
// process the caller may not signal and for ids that are no single process
// (0, or above INT32_MAX), which are never signalled.
bool BKillProcess(uint32_t pid);

// Sends SIGKILL to every process whose name is exactly `name` (taken
// literally, not as a pattern); true when at least one was signalled. An
// empty name is refused.
bool BKillProcess(const char* name);

// Hands `url` to the desktop's URL opener in the background. Null or empty:
// nothing happens. The URL reaches the opener unchanged, whatever quotes or
// shell syntax it holds; a URL starting with '-' is refused, since the opener
// would read it as an option.
void OpenURL(const char* url);

// Appends each argument of this process's command line; false when
// /proc/self/cmdline cannot be read.
bool GetCommandLineArguments(std::vector<std::string>& out);

// Elevated launches are not supported on this platform: always -1.
int RunWithAdminPrompt(const char* command, const char* arguments);

// `text` as one single-quoted shell word that the shell turns back into
// exactly `text` (single quotes inside become '\'').
std::string QuoteForShell(const std::string& text);

namespace processtools_detail
{
// The shell commands the name-based check, the name-based kill and the URL
// opener run; empty when the input is refused.
std::string ProcessRunningCommand(const char* name);
std::string KillProcessCommand(const char* name);
std::string OpenURLCommand(const char* url);
} // namespace processtools_detail
