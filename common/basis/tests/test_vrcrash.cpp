// Crash handling over the stand-in platform client library: the disable
// switch, requested dumps and their comments, and crashes of child processes.
#include "vrcrash.h"

#include "logbuffer.h"
#include "logrouter.h"
#include "quarn_api.h"
#include "vrpathregistry.h"

#include "forkedchild.h"
#include "tempfiles.h"

#include <gtest/gtest.h>

#include <cctype>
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
using testsupport::RunInChild;

// Every dump comment in these tests begins with this prefix.
const std::string kPrefix = "<non-buildbot build>\n";

// Reads each file in dir whose name starts with "dump_" as a whole string. A directory that cannot
// be opened gives an empty list. The order follows readdir, which is why later checks accept
// either dump as the new one.
std::vector<std::string> ReadDumps(const std::string& dir)
{
    std::vector<std::string> dumps;
    if (DIR* d = opendir(dir.c_str()))
    {
        while (dirent* entry = readdir(d))
        {
            if (std::string(entry->d_name).rfind("dump_", 0) != 0)
                continue;
            dumps.push_back(testsupport::ReadFile(dir + "/" + entry->d_name));
        }
        closedir(d);
    }
    return dumps;
}

// The comment of a dump record: "Comment-Bytes: N" and the N bytes after it.
std::string CommentOf(const std::string& record)
{
    const std::string header = "Comment-Bytes: ";
    size_t at = record.find(header);
    if (at == std::string::npos)
        return "<no comment header>";
    size_t digits = at + header.size();
    size_t end = record.find('\n', digits);
    // The count after the header is the comment's length, and the comment starts just after that
    // header line's newline. For example, "Comment-Bytes: 6\nplain\n..." yields the 6 bytes
    // "plain\n".
    return record.substr(end + 1, std::stoul(record.substr(digits, end - digits)));
}

// The value of a "Key: value" header line, or "<missing>".
std::string HeaderValue(const std::string& record, const std::string& key)
{
    // The leading newline anchors the key at the start of a line, so a key inside another value
    // cannot match. A key on the record's very first line is not found.
    size_t at = record.find("\n" + key + ": ");
    if (at == std::string::npos)
        return "<missing>";
    // Skips the newline, the key and ": ", three characters besides the key. For "Version" that is
    // at + 10.
    size_t start = at + key.size() + 3;
    // A value on the last line, with no newline after it, runs to the end of the record.
    return record.substr(start, record.find('\n', start) - start);
}

// Ends the process by the given signal: SIGSEGV by a store into an inaccessible page, and SIGABRT
// through abort(). raise() covers any other signal.
void CrashWith(int sig)
{
    if (sig == SIGSEGV)
    {
        // The page is mapped with no access rights, so the store below faults.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
    }
    else if (sig == SIGABRT)
    {
        abort();
    }
    raise(sig);
}

// Debugger queries for VRCrashSetDebuggerQuery, reporting no debugger or an attached one.
bool NoDebugger()
{
    return false;
}
bool Debugger()
{
    return true;
}

TEST(CrashReportingSwitch, ReadsTheEnvironmentAsAnUnsignedNumber)
{
    // A value disables reporting when it reads as a nonzero unsigned number from its leading
    // characters, with base prefixes honoured. So "7abc", "0x1" and "010" disable, while "0x0",
    // "00", "true" and an empty or unset variable do not.
    const std::pair<const char*, bool> cases[] = {
        {nullptr, false}, {"", false}, {"0", false},  {"00", false},  {"true", false}, {"yes", false},
        {"1", true},      {"2", true}, {"0x1", true}, {"7abc", true}, {"010", true},   {"0x0", false},
    };
    for (const auto& [value, disabled] : cases)
    {
        // Each case runs in a child process because the decision, once taken, holds for the whole
        // process (see the next test).
        int status = RunInChild(
            [value = value]
            {
                VRCrashSetDebuggerQuery(NoDebugger);
                if (value)
                    setenv("DIVIDIV_DISABLE_CRASH_REPORTING", value, 1);
                else
                    unsetenv("DIVIDIV_DISABLE_CRASH_REPORTING");
                // The answer comes back to the parent as the exit status.
                return BIsCrashReportingDisabled() ? 1 : 0;
            });
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), disabled ? 1 : 0) << (value ? value : "(unset)");
    }
}

TEST(CrashReportingSwitch, DecidedOnceAtTheFirstQuery)
{
    // A debugger at the first query disables for good; a later debugger or
    // environment change is not seen either way.
    int status = RunInChild(
        []
        {
            unsetenv("DIVIDIV_DISABLE_CRASH_REPORTING");
            VRCrashSetDebuggerQuery(Debugger);
            bool first = BIsCrashReportingDisabled();
            VRCrashSetDebuggerQuery(NoDebugger);
            // Both queries must report disabled, even though the debugger query changed between
            // them.
            return first && BIsCrashReportingDisabled() ? 0 : 1;
        });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    status = RunInChild(
        []
        {
            unsetenv("DIVIDIV_DISABLE_CRASH_REPORTING");
            VRCrashSetDebuggerQuery(NoDebugger);
            bool first = BIsCrashReportingDisabled();
            setenv("DIVIDIV_DISABLE_CRASH_REPORTING", "1", 1);
            VRCrashSetDebuggerQuery(Debugger);
            // Neither the environment change nor the debugger after the first query alters the
            // earlier "enabled" answer.
            return !first && !BIsCrashReportingDisabled() ? 0 : 1;
        });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Each test writes dumps into its own temporary directory through QUARN_DUMP_DIR. The disable
// switch is cleared and no debugger is reported.
class VRCrashTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An empty path means the temporary directory could not be made.
        ASSERT_FALSE(m_dumps.Path().empty());
        setenv("QUARN_DUMP_DIR", m_dumps.Path().c_str(), 1);
        unsetenv("DIVIDIV_DISABLE_CRASH_REPORTING");
        VRCrashSetDebuggerQuery(NoDebugger);
    }

    CTempDir m_dumps;
};

TEST_F(VRCrashTest, RequestedDumpCarriesCommentIdentifierAndLogTailThenResets)
{
    std::vector<bool> fatalArgs;
    // The callback records the fatal argument of each dump.
    VRCrashHandlingInit([&](bool fatal) { fatalArgs.push_back(fatal); });
    // Initialisation exports the application id through the QuarnAppId environment variable.
    EXPECT_EQ(std::string(getenv("QuarnAppId") ? getenv("QuarnAppId") : ""),
              std::to_string(CREVaraZizistry_Public::GetQuarnAppId()));
    VRSetProcessCrashIdentifier("vrnerinhost");
    // The log buffer exists before the lines are logged, and its contents appear as the log tail
    // of the comment.
    CLogBuffer::GetInstance();
    Log("first line");
    // A message's own trailing newline is not doubled in the tail.
    Log(ELogLevel::Warning, "second line\n");

    // A requested dump with fatal false passes false to the callback.
    VRWriteMiniDump("X", false);

    std::vector<std::string> dumps = ReadDumps(m_dumps.Path());
    ASSERT_EQ(dumps.size(), 1u);
    const std::string tail = "first line\nsecond line\n";
    // The comment consists of the prefix, the caller's text and a newline, the "Executable:" line
    // with the identifier, and then the log tail.
    EXPECT_EQ(CommentOf(dumps[0]), kPrefix + "X\nExecutable: vrnerinhost\n" + tail);
    // A requested dump records reason "requested" and exception code 0.
    EXPECT_NE(dumps[0].find("Reason: requested\nException-Code: 0x0\n"), std::string::npos) << dumps[0];
    EXPECT_EQ(HeaderValue(dumps[0], "Version"), "2.14.5");
    EXPECT_EQ(HeaderValue(dumps[0], "App-Id"), std::to_string(CREVaraZizistry_Public::GetQuarnAppId()));
    // The compiler's formats, e.g. "Dec 22 2025" and "08:42:34".
    std::string date = HeaderValue(dumps[0], "Build-Date");
    std::string time = HeaderValue(dumps[0], "Build-Time");
    ASSERT_EQ(date.size(), 11u) << date;
    // Checks the fixed positions: a capital month initial, spaces at offsets 3 and 6, and a year
    // digit at offset 7.
    EXPECT_TRUE(isupper(date[0]) && date[3] == ' ' && date[6] == ' ' && isdigit(date[7])) << date;
    ASSERT_EQ(time.size(), 8u) << time;
    EXPECT_TRUE(time[2] == ':' && time[5] == ':' && isdigit(time[0]) && isdigit(time[7])) << time;
    EXPECT_EQ(fatalArgs, std::vector<bool>{false});

    // A dump the library writes on its own afterwards (as for a crash) sees
    // the comment cleared and the fatal flag back to true: the comment is
    // rebuilt without the caller's text.
    QuarnAPI_WriteMiniDump(0, nullptr, 0);
    dumps = ReadDumps(m_dumps.Path());
    ASSERT_EQ(dumps.size(), 2u);
    const std::string rebuilt = kPrefix + "\nExecutable: vrnerinhost\n" + tail;
    // The order on disk is not fixed, so either file may be the rebuilt one.
    EXPECT_TRUE(CommentOf(dumps[0]) == rebuilt || CommentOf(dumps[1]) == rebuilt);
    EXPECT_EQ(fatalArgs, (std::vector<bool>{false, true}));
}

TEST_F(VRCrashTest, CommentWithoutIdentifierOrLogAndOverlongComments)
{
    // An empty callback is accepted.
    VRCrashHandlingInit({});
    VRWriteMiniDump("plain", true);
    std::vector<std::string> dumps = ReadDumps(m_dumps.Path());
    ASSERT_EQ(dumps.size(), 1u);
    // With no identifier and no log buffer, the comment is only the prefix, the text and a
    // newline.
    EXPECT_EQ(CommentOf(dumps[0]), kPrefix + "plain\n");

    // Cut at the buffer's end; the later pieces get no room.
    VRSetProcessCrashIdentifier("later piece");
    // The whole comment, prefix included, is kept to 16383 characters. The text is therefore cut
    // to 16383 minus the prefix length, and neither its newline nor the "Executable:" line
    // survives.
    std::string huge(20000, 'x');
    VRWriteMiniDump(huge.c_str(), true);
    dumps = ReadDumps(m_dumps.Path());
    ASSERT_EQ(dumps.size(), 2u);
    // The first dump's comment is far under 100 characters, so this picks the long one in either
    // order.
    std::string longComment = CommentOf(dumps[0]).size() > 100 ? CommentOf(dumps[0]) : CommentOf(dumps[1]);
    EXPECT_EQ(longComment, kPrefix + huge.substr(0, 16383 - kPrefix.size()));
}

TEST_F(VRCrashTest, IdentifierIsCutAt127Characters)
{
    VRCrashHandlingInit({});
    VRSetProcessCrashIdentifier(std::string(300, 'i').c_str());
    // An empty text still leaves the newline before "Executable:".
    VRWriteMiniDump("", true);
    std::vector<std::string> dumps = ReadDumps(m_dumps.Path());
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(CommentOf(dumps[0]), kPrefix + "\nExecutable: " + std::string(127, 'i') + "\n");
}

TEST_F(VRCrashTest, NothingIsWrittenBeforeInitOrWithADebuggerAttachedLater)
{
    // Before VRCrashHandlingInit, neither call writes anything.
    VRWriteMiniDump("before init", true);
    VRWriteMiniDumpIfSetup("before init", true);
    EXPECT_TRUE(ReadDumps(m_dumps.Path()).empty());

    VRCrashHandlingInit({});
    // The debugger query is asked on every dump request, so a debugger reported after
    // initialisation still blocks dumps.
    VRCrashSetDebuggerQuery(Debugger);
    // Each of the two calls prints its refusal once on standard output.
    testing::internal::CaptureStdout();
    VRWriteMiniDump("refused", true);
    VRWriteMiniDumpIfSetup("refused", true);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "!! refusing to trigger minidump with debugger attached\n"
                   "!! refusing to trigger minidump with debugger attached\n");
    EXPECT_TRUE(ReadDumps(m_dumps.Path()).empty());

    VRCrashSetDebuggerQuery(NoDebugger);
    // VRWriteMiniDumpIfSetup writes once setup is done and no debugger is reported.
    VRWriteMiniDumpIfSetup("after", true);
    EXPECT_EQ(ReadDumps(m_dumps.Path()).size(), 1u);
}

TEST_F(VRCrashTest, InitialisingAgainReplacesTheCallback)
{
    int first = 0, second = 0;
    VRCrashHandlingInit([&](bool) { ++first; });
    // The second initialisation replaces the first callback: only the second one runs, and it runs
    // once.
    VRCrashHandlingInit([&](bool) { ++second; });
    VRWriteMiniDump("again", true);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST_F(VRCrashTest, CrashWithTheHostsEmptyCallbackStillGetsCommentAndLogTail)
{
    // Each signal is raised in a child with its own dump directory, so the crash ends only the
    // child.
    for (int sig : {SIGSEGV, SIGABRT})
    {
        SCOPED_TRACE(sig);
        CTempDir dir;
        ASSERT_FALSE(dir.Path().empty());
        int status = RunInChild(
            [&]
            {
                // Overrides the directory inherited from the fixture, for this child only.
                setenv("QUARN_DUMP_DIR", dir.Path().c_str(), 1);
                VRCrashHandlingInit({});
                VRSetProcessCrashIdentifier("crashy");
                CLogBuffer::GetInstance();
                Log("about to crash");
                CrashWith(sig);
                // Not reached, because CrashWith ends the process.
                return 0;
            });
        // After writing the dump, the child must still die of the same signal.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        std::vector<std::string> dumps = ReadDumps(dir.Path());
        ASSERT_EQ(dumps.size(), 1u);
        EXPECT_EQ(CommentOf(dumps[0]), kPrefix + "\nExecutable: crashy\nabout to crash\n");
        EXPECT_NE(dumps[0].find("Reason: crash\nSignal: " + std::to_string(sig)), std::string::npos)
            << dumps[0];
        // The backtrace must list at least one frame address after its header.
        size_t backtrace = dumps[0].find("\nBacktrace:\n");
        ASSERT_NE(backtrace, std::string::npos);
        EXPECT_NE(dumps[0].find("[0x", backtrace), std::string::npos) << dumps[0];
    }
}

TEST_F(VRCrashTest, DisabledReportingWritesNothingEvenOnACrash)
{
    int status = RunInChild(
        []
        {
            setenv("DIVIDIV_DISABLE_CRASH_REPORTING", "1", 1);
            // Cleared so the check below can tell whether initialisation set it.
            unsetenv("QuarnAppId");
            // Exit code 3 would mean the callback ran; exit code 4 would mean the application id
            // was set.
            VRCrashHandlingInit([](bool) { _exit(3); });
            VRWriteMiniDump("requested", true);
            VRWriteMiniDumpIfSetup("requested", true);
            if (getenv("QuarnAppId"))
                return 4; // nothing was set up, not even the application id
            // With reporting disabled, the fault must end the child in the default way.
            CrashWith(SIGSEGV);
            return 0;
        });
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's own fault handler stays in place and exits instead.
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0 &&
                                        WEXITSTATUS(status) != 3 && WEXITSTATUS(status) != 4))
        << status;
#else
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
#endif
    // The child inherited the fixture's QUARN_DUMP_DIR, so any dump would have landed here.
    EXPECT_TRUE(ReadDumps(m_dumps.Path()).empty());
}

} // namespace
