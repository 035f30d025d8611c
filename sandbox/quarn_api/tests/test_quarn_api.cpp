// The stand-in platform client library: dump records for requested dumps and
// for crashes in child processes, the dumps directory and the presence query.
#include "quarn_api.h"

#include "tempfiles.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
using testsupport::CTempDir;
using testsupport::ReadFile;

// Collects the full paths of the entries in `dir` whose names start with "dump_" (rfind at
// position 0 is a prefix test); a directory that cannot be opened gives an empty list, so a
// missing dumps directory reads as zero dumps.
std::vector<std::string> ListDumps(const std::string& dir)
{
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str()))
    {
        while (dirent* entry = readdir(d))
        {
            std::string name = entry->d_name;
            if (name.rfind("dump_", 0) == 0)
                files.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    return files;
}

// Passed as the callback context, so each test can see how many times the pre-minidump callback
// ran.
struct CallbackProbe
{
    int calls = 0;
};

// Sets a comment that names how often it was called, as crash handling does
// from its own pre-minidump callback.
void ProbeCallback(void* context)
{
    auto* probe = static_cast<CallbackProbe*>(context);
    // The comment carries the count, so a record holding "callback ran 1" shows that the callback
    // ran once and before the record was written.
    ++probe->calls;
    std::string comment = "callback ran " + std::to_string(probe->calls);
    QuarnAPI_SetMiniDumpComment(comment.c_str());
}

// Points QUARN_DUMP_DIR at a fresh temporary directory for each test, so ListDumps sees only that
// test's dumps.
class QuarnApiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Stops the test before setenv: an empty path would make QUARN_DUMP_DIR count as unset and
        // send dumps to the default directory.
        ASSERT_FALSE(m_dir.Path().empty());
        setenv("QUARN_DUMP_DIR", m_dir.Path().c_str(), 1);
    }
    CTempDir m_dir;
};

// The callback sets the comment, so the expected "Comment-Bytes: 14" is the length of "callback
// ran 1" (8 + 1 + 3 + 1 + 1 = 14).
TEST_F(QuarnApiTest, RequestedDumpCallsCallbackFirstAndRecordsCause)
{
    CallbackProbe probe;
    QuarnAPI_UseBreakpadCrashHandler("2.14.5", "Dec 22 2025", "08:42:34", false, &probe, ProbeCallback);
    QuarnAPI_SetBreakpadAppID(4242);
    QuarnAPI_WriteMiniDump(0x1234, nullptr, 7);

    EXPECT_EQ(probe.calls, 1);
    std::vector<std::string> dumps = ListDumps(m_dir.Path());
    ASSERT_EQ(dumps.size(), 1u);
    std::string record = ReadFile(dumps[0]);
    // The exception code is expected in hex, the build id, app id and pid in decimal.
    for (const std::string& expected :
         {std::string("Reason: requested\n"), std::string("Exception-Code: 0x1234\n"),
          std::string("Build-Id: 7\n"), "Process: " + std::to_string(getpid()) + "\n",
          std::string("App-Id: 4242\n"), std::string("Version: 2.14.5\n"),
          std::string("Build-Date: Dec 22 2025\n"), std::string("Build-Time: 08:42:34\n"),
          std::string("Comment-Bytes: 14\ncallback ran 1\n"), std::string("\nBacktrace:\n"),
          std::string("End of dump\n")})
    {
        EXPECT_NE(record.find(expected), std::string::npos) << expected << " missing from\n" << record;
    }
}

// A null callback and context are accepted; 13 is the length of "first comment", and a cleared
// comment gives 0 bytes followed by an empty comment line.
TEST_F(QuarnApiTest, EveryRequestedDumpGetsItsOwnFileAndNullClearsTheComment)
{
    QuarnAPI_UseBreakpadCrashHandler("v", "d", "t", false, nullptr, nullptr);
    QuarnAPI_SetMiniDumpComment("first comment");
    QuarnAPI_WriteMiniDump(0, nullptr, 0);
    QuarnAPI_SetMiniDumpComment(nullptr);
    QuarnAPI_WriteMiniDump(0, nullptr, 0);

    std::vector<std::string> dumps = ListDumps(m_dir.Path());
    ASSERT_EQ(dumps.size(), 2u);
    // readdir gives no order, so both records are searched together instead of assuming which file
    // came first.
    std::string both = ReadFile(dumps[0]) + ReadFile(dumps[1]);
    EXPECT_NE(both.find("Comment-Bytes: 13\nfirst comment\n"), std::string::npos) << both;
    EXPECT_NE(both.find("Comment-Bytes: 0\n\nBacktrace:"), std::string::npos) << both;
}

// A 100000-byte comment is expected to come out as 32767 bytes, with the record still ending
// normally.
TEST_F(QuarnApiTest, CommentLongerThanTheStoreIsCut)
{
    QuarnAPI_UseBreakpadCrashHandler("v", "d", "t", false, nullptr, nullptr);
    std::string huge(100000, 'x');
    QuarnAPI_SetMiniDumpComment(huge.c_str());
    QuarnAPI_WriteMiniDump(0, nullptr, 0);
    std::vector<std::string> dumps = ListDumps(m_dir.Path());
    ASSERT_EQ(dumps.size(), 1u);
    std::string record = ReadFile(dumps[0]);
    EXPECT_NE(record.find("Comment-Bytes: 32767\n"), std::string::npos);
    EXPECT_NE(record.find("End of dump\n"), std::string::npos);
}

// Without the fixture, QUARN_DUMP_DIR is unset on purpose so the TMPDIR fallback is taken; the
// dump is expected in a "quarn_dumps" directory under it.
TEST(QuarnApiDumpDir, DefaultsToQuarnDumpsUnderTmpdir)
{
    CTempDir tmp;
    ASSERT_FALSE(tmp.Path().empty());
    unsetenv("QUARN_DUMP_DIR");
    setenv("TMPDIR", tmp.Path().c_str(), 1);
    QuarnAPI_UseBreakpadCrashHandler("v", "d", "t", false, nullptr, nullptr);
    QuarnAPI_WriteMiniDump(0, nullptr, 0);
    EXPECT_EQ(ListDumps(tmp.Path() + "/quarn_dumps").size(), 1u);
}

// Produces each signal the way a real fault would where it can: a write to a PROT_NONE page,
// abort(), a trap instruction; the rest are raised directly.
void CrashBy(int sig)
{
    switch (sig)
    {
    case SIGSEGV:
    {
        // A real access fault, on a page that may not be touched.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
        // Reached only if the write did not fault; the child then returns to _exit(0), which fails
        // the WIFSIGNALED check.
        break;
    }
    case SIGABRT:
        abort();
    case SIGILL:
        __builtin_trap();
    default:
        raise(sig);
    }
}

// Each crash happens in a forked child; the parent expects the child to die by the same signal and
// to leave exactly one crash record.
TEST_F(QuarnApiTest, CrashWritesOneDumpAndEndsWithTheOriginalSignal)
{
    struct Case
    {
        int sig;
        const char* line;
    };
    const Case cases[] = {{SIGSEGV, "Signal: 11 SIGSEGV\n"}, {SIGABRT, "Signal: 6 SIGABRT\n"},
                          {SIGILL, "Signal: 4 SIGILL\n"},    {SIGFPE, "Signal: 8 SIGFPE\n"},
                          {SIGBUS, "Signal: 7 SIGBUS\n"},    {SIGTRAP, "Signal: 5 SIGTRAP\n"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        // A new directory per case, set only in the child, so the records of different signals
        // never mix.
        CTempDir dir;
        ASSERT_FALSE(dir.Path().empty());
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            setenv("QUARN_DUMP_DIR", dir.Path().c_str(), 1);
            static CallbackProbe probe;
            QuarnAPI_UseBreakpadCrashHandler("9.9.9", "Jan  1 2030", "00:00:00", false, &probe,
                                             ProbeCallback);
            CrashBy(c.sig);
            // Runs only if the crash did not happen; _exit skips the atexit work inherited from
            // the parent's test runner.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), c.sig);

        std::vector<std::string> dumps = ListDumps(dir.Path());
        ASSERT_EQ(dumps.size(), 1u);
        std::string record = ReadFile(dumps[0]);
        EXPECT_NE(record.find("Reason: crash\n"), std::string::npos) << record;
        EXPECT_NE(record.find(c.line), std::string::npos) << record;
        EXPECT_NE(record.find("Process: " + std::to_string(child) + "\n"), std::string::npos) << record;
        EXPECT_NE(record.find("callback ran 1\n"), std::string::npos) << record;
        // Frames are looked for only after the "Backtrace:" header, each one starting with "[0x".
        size_t backtrace = record.find("\nBacktrace:\n");
        ASSERT_NE(backtrace, std::string::npos) << record;
        EXPECT_NE(record.find("[0x", backtrace), std::string::npos) << "no frames in\n" << record;
        EXPECT_NE(record.find("End of dump\n", backtrace), std::string::npos) << record;
    }
}

// Deep enough to run into the guard page below the thread's stack.
volatile int g_nRecursionLimit = 1 << 30;
// The volatile 512-byte frame, used again after the call, keeps every level from being merged
// away; at 512 bytes per level, a limit of 1 << 30 levels is far beyond any thread stack.
int Recurse(int depth)
{
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth >= g_nRecursionLimit)
        return 0;
    return Recurse(depth + 1) + frame[0];
}

TEST_F(QuarnApiTest, StackOverflowOnTheInstallingThreadStillGetsItsDump)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // Installs on the very thread that overflows; its dump is expected although that thread's
        // stack is exhausted. _exit(Recurse(0)) is reached only if no overflow happened.
        QuarnAPI_UseBreakpadCrashHandler("v", "d", "t", false, nullptr, nullptr);
        _exit(Recurse(0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::vector<std::string> dumps = ListDumps(m_dir.Path());
    ASSERT_EQ(dumps.size(), 1u);
    std::string record = ReadFile(dumps[0]);
    EXPECT_NE(record.find("Signal: 11 SIGSEGV\n"), std::string::npos) << record;
    EXPECT_NE(record.find("End of dump\n"), std::string::npos) << record;
}

TEST(QuarnApiPresence, ReportsTheClientVariable)
{
    // Unset, "" and "0" must read as no client; any other value, such as "1" or "yes", as running.
    const std::pair<const char*, bool> cases[] = {
        {nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
    for (const auto& [value, expected] : cases)
    {
        if (value)
            setenv("QUARN_CLIENT_RUNNING", value, 1);
        else
            unsetenv("QUARN_CLIENT_RUNNING");
        EXPECT_EQ(QuarnAPI_IsQuarnRunning(), expected) << (value ? value : "(unset)");
    }
}

} // namespace
