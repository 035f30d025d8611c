#include "processtools.h"

#include "logrouter.h"

#include "tempfiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using testsupport::ReadFile;

constexpr uint32_t kNoProcess = static_cast<uint32_t>(-1);

// A scratch directory, the log lines of the test and the processes it
// launched, all cleaned up at the end.
class CScratch
{
public:
    CScratch()
    {
        EXPECT_FALSE(m_dir.empty()) << "mkdtemp failed";
        m_logCallback.Initialize([this](ELogLevel, const char* text, void*) { m_log += text; }, nullptr);
    }

    ~CScratch()
    {
        // Before the directory goes: the processes may still be using it.
        for (uint32_t pid : m_launched)
            BKillProcess(pid);
    }

    CScratch(const CScratch&) = delete;
    CScratch& operator=(const CScratch&) = delete;

    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    bool Launch(const std::string& workingDirectory, const std::vector<std::string>& argv, uint32_t* pid)
    {
        bool ok = BCreateProcess(std::string(), argv, workingDirectory, pid);
        if (ok)
            m_launched.push_back(*pid);
        return ok;
    }

    testsupport::CTempDir m_temp{"processtools"};
    const std::string m_dir = m_temp.Path();
    std::string m_log;
    std::vector<uint32_t> m_launched;

private:
    CLogCallback m_logCallback;
};

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Waits (bounded, as a guard against hangs) until `path` exists and holds a
// complete line.
std::string WaitForLine(const std::string& path)
{
    for (int i = 0; i < 1000; ++i)
    {
        std::string text = ReadFile(path);
        if (!text.empty() && text.back() == '\n')
            return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::string();
}

// True while the process exists and is not a zombie waiting to be reaped.
bool AliveNotZombie(uint32_t pid)
{
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

bool WaitUntilGone(uint32_t pid)
{
    for (int i = 0; i < 1000 && AliveNotZombie(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !AliveNotZombie(pid);
}

// Hostile text for the shell: quotes, substitutions, separators.
std::vector<std::string> HostileWords(const std::string& marker)
{
    return {
        "plain",
        "",
        "'",
        "''",
        "it's a 'quoted' word",
        "x'; touch " + marker + "; echo '",
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "a\\'b\\",
        "line one\nline two; touch " + marker,
        "\"double\" $HOME * ? ~ & | < >",
        "https://example.invalid/p?q='1'&r=\"2\"#frag",
    };
}
} // namespace

TEST(ProcessTools, QuotedWordsReachTheProgramUnchanged)
{
    CScratch sc;
    EXPECT_EQ(QuoteForShell("abc"), "'abc'");
    EXPECT_EQ(QuoteForShell("a'b"), "'a'\\''b'");
    const std::string marker = sc.Path("pwned");
    for (const std::string& word : HostileWords(marker))
    {
        std::string output;
        int status = GetCommandOutput("printf %s " + QuoteForShell(word), &output, nullptr);
        EXPECT_EQ(status, 0) << word;
        EXPECT_EQ(output, word);
    }
    EXPECT_FALSE(Exists(marker));
}

TEST(ProcessTools, UrlOpenerCommandPassesTheUrlUnchanged)
{
    CScratch sc;
    const std::string marker = sc.Path("pwned");
    const std::string prefix =
        "DIVIDIV_VRENV= QUARN_RUNTIME= LD_LIBRARY_PATH=\"$SYSTEM_LD_LIBRARY_PATH\" QT_PLUGIN_PATH= xdg-open ";
    for (const std::string& url : HostileWords(marker))
    {
        if (url.empty())
            continue;
        std::string command = processtools_detail::OpenURLCommand(url.c_str());
        ASSERT_EQ(command.rfind(prefix, 0), 0u) << command;
        // Run the very command with a harmless stand-in for the opener; the
        // background job still writes into the captured output before EOF.
        command.replace(command.find("xdg-open"), 8, "printf %s");
        std::string output;
        EXPECT_EQ(GetCommandOutput(command, &output, nullptr), 0);
        EXPECT_EQ(output, url);
    }
    EXPECT_FALSE(Exists(marker));

    EXPECT_EQ(processtools_detail::OpenURLCommand(nullptr), "");
    EXPECT_EQ(processtools_detail::OpenURLCommand(""), "");
    EXPECT_EQ(processtools_detail::OpenURLCommand("--help"), "");
    OpenURL("--version");
    EXPECT_NE(sc.m_log.find("OpenURL: refusing '--version'"), std::string::npos) << sc.m_log;
}

TEST(ProcessTools, DetachedLaunchRunsInItsOwnSessionWithOnlyStandardDescriptors)
{
    CScratch sc;
    // A descriptor without close-on-exec must not reach the launched program.
    int leaky = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);

    uint32_t pid = 12345;
    ASSERT_TRUE(sc.Launch(sc.m_dir,
                          {"sh", "-c", "pwd > cwd; echo $$ > pid.tmp; mv pid.tmp pid; exec sleep 30"}, &pid));
    close(leaky);
    ASSERT_NE(pid, 0u);
    ASSERT_NE(pid, kNoProcess);

    EXPECT_EQ(WaitForLine(sc.Path("pid")), std::to_string(pid) + "\n");
    EXPECT_EQ(ReadFile(sc.Path("cwd")), sc.m_dir + "\n");
    const std::string proc = "/proc/" + std::to_string(pid);
    for (int i = 0; i < 1000 && ReadFile(proc + "/comm") != "sleep\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string fds;
    ASSERT_EQ(GetCommandOutput("ls " + proc + "/fd", &fds, nullptr), 0);
    EXPECT_EQ(fds, "0\n1\n2\n");
    EXPECT_NE(getsid(static_cast<pid_t>(pid)), getsid(0));
    // Not our child: the caller never has to reap it.
    EXPECT_EQ(waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    EXPECT_TRUE(BProcessRunning(pid));
    EXPECT_TRUE(BKillProcess(pid));
    EXPECT_TRUE(WaitUntilGone(pid));
}

TEST(ProcessTools, CommandLineAndWorkingDirectoryFromPath)
{
    CScratch sc;
    // Split at spaces; the empty working directory means the directory of
    // the path.
    uint32_t pid = 0;
    ASSERT_TRUE(BCreateProcess(sc.Path("tool"), std::string("sh -c touch${IFS}made-here"), "", &pid));
    sc.m_launched.push_back(pid);
    for (int i = 0; i < 1000 && !Exists(sc.Path("made-here")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Exists(sc.Path("made-here")));

    // A path without a directory keeps the caller's working directory.
    ASSERT_TRUE(BCreateProcess("tool", std::string("true"), "", &pid)) << sc.m_log;
}

TEST(ProcessTools, FailedLaunchesReportNoProcess)
{
    CScratch sc;
    struct Case
    {
        const char* label;
        std::string workingDirectory;
        std::vector<std::string> argv;
        const char* logged;
    };
    const Case cases[] = {
        {"missing directory", sc.Path("does-not-exist"), {"true"}, "Failed to change directory to '"},
        {"missing program", sc.m_dir, {sc.Path("no-such-program")}, "Unable to execute '"},
        {"not executable", sc.m_dir, {"/dev/null"}, "Unable to execute '"},
        {"no program", sc.m_dir, {}, "without a program name"},
        {"empty program", sc.m_dir, {""}, "without a program name"},
    };
    for (const Case& c : cases)
    {
        sc.m_log.clear();
        uint32_t pid = 77;
        EXPECT_FALSE(sc.Launch(c.workingDirectory, c.argv, &pid)) << c.label;
        EXPECT_EQ(pid, kNoProcess) << c.label;
        EXPECT_NE(sc.m_log.find(c.logged), std::string::npos) << c.label << ": " << sc.m_log;
    }
    EXPECT_FALSE(BCreateProcess(sc.m_dir.c_str(), nullptr, nullptr));
}

TEST(ProcessTools, CommandOutputIsCompleteWithRawStatus)
{
    CScratch sc;
    std::string output;
    EXPECT_EQ(GetCommandOutput("head -c 3000 /dev/zero | tr '\\0' x; echo; echo second", &output, nullptr),
              0);
    EXPECT_EQ(output, std::string(3000, 'x') + "\nsecond\n");

    output = "stale";
    int status = GetCommandOutput("echo partial; exit 3", &output, nullptr);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(output, "partial\n");

    // The shell gets no descriptor of ours besides its standard ones.
    int leaky = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    EXPECT_EQ(GetCommandOutput("ls /proc/$$/fd", &output, nullptr), 0);
    close(leaky);
    EXPECT_EQ(output, "0\n1\n2\n");

    EXPECT_EQ(GetCommandOutput("true", nullptr, nullptr), 0);
}

TEST(ProcessTools, ProcessesByNameAreMatchedExactlyAndLiterally)
{
    CScratch sc;
    // A uniquely named copy of sleep, so that nothing else can match.
    const std::string name = "ptk" + std::to_string(getpid()) + "q";
    ASSERT_LE(name.size(), 15u);
    ASSERT_EQ(symlink("/bin/sleep", sc.Path(name).c_str()), 0);
    uint32_t pid = 0;
    ASSERT_TRUE(sc.Launch(sc.m_dir, {sc.Path(name), "30"}, &pid));
    for (int i = 0; i < 1000 && !BProcessRunning(name.c_str()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(BProcessRunning(name.c_str()));

    const std::string marker = sc.Path("pwned");
    const std::string stem = name.substr(0, name.size() - 1);
    const std::string misses[] = {
        stem,                                     // a prefix is not the name
        stem + ".",                               // no pattern: '.' is literal
        stem + "[q]",                             // nor a bracket expression
        name + "'; touch " + marker + "; echo '", // quote break-out
        name + " $(touch " + marker + ")",        // substitution
    };
    for (const std::string& miss : misses)
    {
        EXPECT_FALSE(BProcessRunning(miss.c_str())) << miss;
        EXPECT_FALSE(BKillProcess(miss.c_str())) << miss;
        EXPECT_TRUE(AliveNotZombie(pid)) << "killed by " << miss;
    }
    EXPECT_FALSE(Exists(marker));

    // Empty names are refused outright; a pattern that matches everything
    // must never be built.
    EXPECT_FALSE(BProcessRunning(""));
    EXPECT_FALSE(BProcessRunning(static_cast<const char*>(nullptr)));
    EXPECT_EQ(processtools_detail::KillProcessCommand(""), "");
    EXPECT_EQ(processtools_detail::KillProcessCommand(nullptr), "");
    EXPECT_EQ(processtools_detail::ProcessRunningCommand(""), "");

    EXPECT_TRUE(BKillProcess(name.c_str()));
    EXPECT_TRUE(WaitUntilGone(pid));
}

TEST(ProcessTools, KillByIdSucceedsOnlyWhenTheProcessIsGone)
{
    CScratch sc;
    // An id that was just freed.
    pid_t exited = fork();
    if (exited == 0)
        _exit(0);
    ASSERT_GT(exited, 0);
    ASSERT_EQ(waitpid(exited, nullptr, 0), exited);
    EXPECT_TRUE(BKillProcess(static_cast<uint32_t>(exited)));
    EXPECT_FALSE(BProcessRunning(static_cast<uint32_t>(exited)));

    // Ids that would address a process group or every process.
    for (uint32_t bad : {0u, 0x80000000u, 0xFFFFFFFFu})
        EXPECT_FALSE(BProcessRunning(bad)) << bad;

    // 0 must not signal the caller's process group: run it in a child that
    // leads its own group, so a fault kills only that child.
    pid_t child = fork();
    if (child == 0)
    {
        setpgid(0, 0);
        _exit(BKillProcess(0u) ? 1 : 0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "BKillProcess(0) signalled its own process group";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessTools, ProcessOfAnotherUserIsRunningButCannotBeKilled)
{
    CScratch sc;
    // Check from an unprivileged child against this (privileged) process when
    // running as root, otherwise against init.
    if (geteuid() != 0)
    {
        EXPECT_TRUE(BProcessRunning(1u));
        EXPECT_FALSE(BKillProcess(1u));
        return;
    }
    const pid_t self = getpid();
    pid_t child = fork();
    if (child == 0)
    {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int result = 0;
        if (!BProcessRunning(static_cast<uint32_t>(self)))
            result |= 4;
        if (BKillProcess(static_cast<uint32_t>(self)))
            result |= 8;
        _exit(result);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "a foreign process must count as running";
    EXPECT_EQ(WEXITSTATUS(status) & 8, 0) << "EPERM must not count as killed";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "could not drop privileges";
}

TEST(ProcessTools, CommandLineArgumentsAreAppended)
{
    CScratch sc;
    std::vector<std::string> args = {"kept"};
    ASSERT_TRUE(GetCommandLineArguments(args));
    const std::vector<std::string> expected = ::testing::internal::GetArgvs();
    ASSERT_EQ(args.size(), expected.size() + 1);
    EXPECT_EQ(args[0], "kept");
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(args[i + 1], expected[i]);
    EXPECT_EQ(RunWithAdminPrompt("true", ""), -1);
}
