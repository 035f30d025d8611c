/*
 * Tests the platform queries. They check debugger detection from process status text and the live
 * process, including a forked child traced with ptrace; container detection from an os-release
 * file; loading shared libraries and looking up symbols; the dynamically loaded SDL binding and
 * laptop detection through its power-info pointer; and queries whose results are fixed on this
 * platform. Log output is collected through a CLogCallback so tests can count error messages.
 */
#include "platformqueries.h"

#include "logrouter.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
// Collects every logged line; Count reports how many lines contain a given substring. The lambda
// captures this, so the object must stay in place.
struct LogRecorder
{
    std::vector<std::string> lines;
    CLogCallback callback;
    LogRecorder()
    {
        callback.Initialize([this](ELogLevel, const char* text, void*) { lines.push_back(text); }, nullptr);
    }
    size_t Count(const std::string& text) const
    {
        size_t n = 0;
        for (const auto& line : lines)
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
};

std::string MakeTempDir()
{
    // An empty TMPDIR is treated like an unset one.
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pq_XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable NUL-terminated copy. On failure
    // the result is an empty string.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char* dir = mkdtemp(buffer.data());
    return dir != nullptr ? dir : "";
}

void WriteFile(const std::string& path, const std::string& content)
{
    FILE* file = fopen(path.c_str(), "w");
    // ASSERT_NE leaves only this helper, not the test that called it.
    ASSERT_NE(file, nullptr);
    fputs(content.c_str(), file);
    fclose(file);
}

// Exit status of a reaped child, resuming it from any stop its tracer (us) sees.
int WaitTracedChild(pid_t pid)
{
    for (;;)
    {
        int status = 0;
        // Returns -1 if the wait fails, the exit code on a normal exit, and 128 plus the signal
        // number on a kill.
        if (waitpid(pid, &status, 0) != pid)
            return -1;
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        if (WIFSIGNALED(status))
            return 128 + WTERMSIG(status);
        if (WIFSTOPPED(status))
        {
            const int sig = WSTOPSIG(status);
            // SIGTRAP stops are tracing events and are resumed with no signal. Any other stop
            // signal is passed back to the child so that it still arrives.
            ptrace(PTRACE_CONT, pid, nullptr,
                   reinterpret_cast<void*>(static_cast<long>(sig == SIGTRAP ? 0 : sig)));
        }
    }
}
} // namespace

TEST(DebugSession, StatusTextTracerLine)
{
    struct Case
    {
        const char* text;
        bool traced;
    } cases[] = {
        {"Name:\tx\nTracerPid:\t0\nUid:\t0\n", false},
        {"Name:\tx\nTracerPid:\t4242\n", true},
        {"tracerpid:\t17\n", true},                // the key in any case
        {"TracerPid: 5\n", true},                  // a space as separator
        {"Name:\tx\nUid:\t0\n", false},            // no such line
        {"", false},                               //
        {"XTracerPid:\t9\n", false},               // key must start the line
        {"TracerPid:\t0\nTracerPid:\t8\n", false}, // first line decides
    };
    for (const Case& c : cases)
        EXPECT_EQ(Plat_StatusTextShowsTracer(c.text), c.traced) << c.text;
}

TEST(DebugSession, NotTracedAndDescriptorNotInherited)
{
    ASSERT_FALSE(Plat_IsInDebugSession()); // tests do not run under a tracer
    // The kept status descriptor must be close-on-exec.
    const std::string self = "/proc/" + std::to_string(getpid()) + "/status";
    DIR* dir = opendir("/proc/self/fd");
    ASSERT_NE(dir, nullptr);
    int found = 0;
    while (dirent* entry = readdir(dir))
    {
        // readlink does not NUL-terminate. The zeroed buffer and the size minus one keep target a
        // valid C string.
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof(target) - 1) <= 0 || self != target)
            continue;
        ++found;
        const int flags = fcntl(atoi(entry->d_name), F_GETFD);
        EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0);
    }
    closedir(dir);
    // Plat_IsInDebugSession was just called, so exactly one kept descriptor is expected to point
    // at the status file.
    EXPECT_EQ(found, 1);
}

// A traced process sees its tracer; a child it forks afterwards is not traced
// and must answer for itself, not from the parent's kept status file.
TEST(DebugSession, TracedProcessAndItsUntracedChild)
{
    // Two pipes form a handshake. The child reports its untraced state, then waits for 'g'
    // (traced) or 's' (skip) from the parent.
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // A traced process stops for every delivered signal; keep SIGCHLD pending.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        // Checked before the parent attaches, so the parent can expect 'F'.
        const char before = Plat_IsInDebugSession() ? 'T' : 'F';
        if (write(fromChild[1], &before, 1) != 1)
            _exit(10);
        char go = 0;
        if (read(toChild[0], &go, 1) != 1)
            _exit(11);
        if (go == 's')
            _exit(0);
        if (!Plat_IsInDebugSession())
            _exit(12);
        const pid_t grandchild = fork();
        if (grandchild == 0)
            _exit(Plat_IsInDebugSession() ? 13 : 0);
        int status = 0;
        if (waitpid(grandchild, &status, 0) != grandchild || !WIFEXITED(status))
            _exit(14);
        // The grandchild's exit code is passed up as the child's own.
        _exit(WEXITSTATUS(status));
    }
    char before = 0;
    ASSERT_EQ(read(fromChild[0], &before, 1), 1);
    EXPECT_EQ(before, 'F');
    const bool seized = ptrace(PTRACE_SEIZE, child, nullptr, nullptr) == 0;
    const char go = seized ? 'g' : 's';
    ASSERT_EQ(write(toChild[1], &go, 1), 1);
    // If the seize failed, the child is only reaped and the test is skipped below.
    const int code = seized ? WaitTracedChild(child)
                            : (
                                  [&]
                                  {
                                      int status = 0;
                                      waitpid(child, &status, 0);
                                      return 0;
                                  })();
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
        close(fd);
    if (!seized)
        GTEST_SKIP() << "ptrace is not permitted here";
    // 12: tracer not seen, 13: the child answered from its parent's status.
    EXPECT_EQ(code, 0);
}

TEST(AppContainer, OsReleaseIdLine)
{
    const std::string dir = MakeTempDir();
    ASSERT_FALSE(dir.empty());
    struct Case
    {
        const char* content;
        bool container;
    } cases[] = {
        {"NAME=\"X\"\nID=rezurad\nVERSION=1\n", true},
        {"ID=rezurad", true}, // no final newline
        {"ID=\"rezurad\"\n", false},
        {"ID=Rezurad\n", false},
        {"ID=rezurad=1\n", false},
        {"ID_LIKE=rezurad\n", false},
        {"ID=debian\n", false},
        {"", false},
    };
    // The same file is rewritten for each case, then removed to check the missing-file case.
    const std::string path = dir + "/os-release";
    for (const Case& c : cases)
    {
        WriteFile(path, c.content);
        EXPECT_EQ(BOsReleaseNamesAppContainer(path.c_str()), c.container) << c.content;
    }
    unlink(path.c_str());
    EXPECT_FALSE(BOsReleaseNamesAppContainer(path.c_str())); // missing file
    rmdir(dir.c_str());
    // Only checks that the live query gives the same answer on repeated calls.
    EXPECT_EQ(IsRunningInAppContainer(), IsRunningInAppContainer());
}

TEST(SharedLib, LoadLookUpAndErrors)
{
    std::string error;
    EXPECT_EQ(SharedLib_Load("libdoes-not-exist-4711.so", &error), nullptr);
    // The error text must name the library. A null error pointer is also accepted.
    EXPECT_NE(error.find("libdoes-not-exist-4711.so"), std::string::npos) << error;
    EXPECT_EQ(SharedLib_Load("libdoes-not-exist-4711.so", nullptr), nullptr);

    void* libc = SharedLib_Load("libc.so.6", &error);
    ASSERT_NE(libc, nullptr);
    EXPECT_NE(SharedLib_GetFunction(libc, "getpid"), nullptr);
    EXPECT_EQ(SharedLib_GetFunction(libc, "no_such_function_4711"), nullptr);
    // A null handle gives a null function, and unloading null is accepted.
    EXPECT_EQ(SharedLib_GetFunction(nullptr, "getpid"), nullptr);
    SharedLib_Unload(libc);
    SharedLib_Unload(nullptr);
}

TEST(SDLBinding, MissingLibraryOrFunctions)
{
    LogRecorder log;
    CSDLDynamic missing;
    EXPECT_FALSE(missing.Init("libSDL2-missing-4711.so.0"));
    // A failed load logs the error exactly once and leaves every function pointer null. Without
    // the power-info pointer, IsOnLaptop is false.
    EXPECT_EQ(log.Count("Error: failed to load dynamic SDL"), 1u);
    EXPECT_EQ(missing.m_pfnGetError, nullptr);
    EXPECT_EQ(missing.m_pfnSetThreadPriority, nullptr);
    EXPECT_EQ(missing.m_pfnGetPowerInfo, nullptr);
    EXPECT_FALSE(IsOnLaptop(missing));

    // A library without the functions: loaded, every pointer null.
    CSDLDynamic wrong;
    // libc loads, so Init succeeds, but none of the SDL symbols are found. No further load error
    // is logged, so the count stays at 1.
    EXPECT_TRUE(wrong.Init("libc.so.6"));
    EXPECT_EQ(wrong.m_pfnSetThreadPriority, nullptr);
    EXPECT_FALSE(IsOnLaptop(wrong));
    EXPECT_EQ(log.Count("Error: failed to load dynamic SDL"), 1u);
}

TEST(SDLBinding, ProcessInstanceFindsInstalledLibrary)
{
    CSDLDynamic* sdl = SDLDynamic();
    // The process instance is the same object on every call.
    ASSERT_EQ(sdl, SDLDynamic());
    void* probe = SharedLib_Load(CSDLDynamic::kLibraryName);
    // Skips when the library named by kLibraryName cannot be loaded on this machine.
    if (probe == nullptr)
        GTEST_SKIP() << "SDL2 is not installed";
    SharedLib_Unload(probe);
    EXPECT_NE(sdl->m_pfnGetError, nullptr);
    EXPECT_NE(sdl->m_pfnSetThreadPriority, nullptr);
    EXPECT_NE(sdl->m_pfnGetPowerInfo, nullptr);
}

namespace
{
// The power state that FakePowerInfo reports, numbered 0 to 4 as in the comment in
// Laptop.PowerStates.
int s_nPowerState = 0;
int FakePowerInfo(int* seconds, int* percent)
{
    // Returns state 0 (unknown) whenever details are requested, so a caller that passes pointers
    // would see false for every state.
    if (seconds != nullptr || percent != nullptr)
        return 0; // the caller must not ask for details
    return s_nPowerState;
}
} // namespace

TEST(Laptop, PowerStates)
{
    CSDLDynamic sdl;
    sdl.m_pfnGetPowerInfo = &FakePowerInfo;
    // unknown, on battery, no battery, charging, charged
    const bool expected[] = {false, true, false, true, true};
    for (int state = 0; state < 5; ++state)
    {
        s_nPowerState = state;
        EXPECT_EQ(IsOnLaptop(sdl), expected[state]) << state;
    }
    sdl.m_pfnGetPowerInfo = nullptr;
}

TEST(ConstantQueries, Values)
{
    // Values fixed for this platform.
    EXPECT_TRUE(IsPosix());
    EXPECT_FALSE(IsWorkstationLocked());
    EXPECT_FALSE(IsRunningAsService());
    EXPECT_TRUE(SetCurrentProcessExplicitAppUserModelID());
}
