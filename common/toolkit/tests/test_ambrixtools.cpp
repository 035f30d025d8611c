/*
 * Tests the toolkit's version, backtrace, haptic-debug and logging helpers through what each call
 * leaves behind. CRecorder hooks the log router and assertion callbacks so a test can inspect what
 * a call emitted. CScratchRuntime builds a temporary directory tree, points the path registry
 * override at a file there that is never written, and unsets the other VR_* overrides, so each
 * test opts in to a runtime, config or log path explicitly. The once-per-process version check
 * runs inside forked children, so whatever the first read stores stays in the child and does not
 * reach later tests. Environment variables set by a test are cleared again when the next
 * CScratchRuntime is built.
 */
#include "ambrixtools.h"

#include "dividiv_version.h"
#include "logbuffer.h"
#include "logrouter.h"
#include "pathtools.h"
#include "vrassert.h"
#include "vrlog.h"
#include "vrpathregistry.h"

#include "forkedchild.h"
#include "tempfiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// One line delivered to the log callback, kept as its level and an owned copy of the text.
struct LoggedLine
{
    ELogLevel level;
    std::string text;
};

// One assertion as delivered to the assert callback; the line number and the remaining arguments
// are not kept.
struct RaisedAssert
{
    std::string message;
    std::string file;
};

// Records what reaches the log router and the assertion callbacks.
class CRecorder
{
public:
    // Both callbacks capture this, so a recorder must stay at its address for as long as it is
    // registered.
    CRecorder()
    {
        m_log.Initialize(
            [this](ELogLevel level, const char* text, void*) {
                // Copying into std::string means the record does not depend on how long the
                // caller's buffer lives.
                m_lines.push_back({level, text});
            },
            nullptr);
        m_assert.Initialize(
            [this](const char* message, const char* file, unsigned, bool, void*, bool*) {
                m_asserts.push_back({message, file});
            },
            nullptr);
    }

    std::vector<LoggedLine> m_lines;
    std::vector<RaisedAssert> m_asserts;

private:
    CLogCallback m_log;
    CAssertCallback m_assert;
};
} // namespace

TEST(AmbrixTools, VersionStringComesFromTheBuild)
{
    // The expected text joins the three build numbers with dots, e.g. major 2, minor 14, build 5
    // gives "2.14.5".
    const std::string expected = std::to_string(DIVIDIV_VERSION_MAJOR) + "." +
                                 std::to_string(DIVIDIV_VERSION_MINOR) + "." +
                                 std::to_string(DIVIDIV_VERSION_BUILD);
    EXPECT_EQ(DividIVVersionAsString(), expected);
    // Two calls must return equal strings, so the result does not change between calls.
    EXPECT_EQ(DividIVVersionAsString(), DividIVVersionAsString());
}

TEST(AmbrixTools, VersionIsLessComparesThreeNumericParts)
{
    struct Case
    {
        const char* a;
        const char* b;
        bool less;
    };
    const Case cases[] = {
        {"1.2.3", "1.10.0", true},  {"1.10.0", "1.2.3", false},  {"2.14.5", "2.14.5", false},
        {"2.14.5", "2.14.6", true}, {"2.0.0", "10.0.0", true},   {"3.0.0", "2.99.99", false},
        {"1.2", "1.3", false},      {"1.2.3.4", "2.0.0", false}, {"", "1.0.0", false},
        {"1..3", "1.1.3", true},    {"x.y.z", "0.0.1", true},    {"1.2.3", "1.2", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VersionIsLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(AmbrixTools, BacktraceIsAppended)
{
    std::vector<std::string> frames = {"kept"};
    // The frames are appended: the entry already in the vector stays first, and at least two
    // non-empty frames must follow it.
    GetBacktraceStrings(frames);
    ASSERT_GT(frames.size(), 2u);
    EXPECT_EQ(frames[0], "kept");
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_FALSE(frames[i].empty());
}

TEST(AmbrixTools, HapticDebugLogsOnlyWhenSwitchedOn)
{
    // A null entry stands for the variable being absent. Unset, "0" and "no" must all leave the
    // log and the assertion list empty.
    for (const char* value : {static_cast<const char*>(nullptr), "0", "no"})
    {
        if (value)
            setenv("DIVIDIV_VERBOSE_HAPTIC_LOG", value, 1);
        else
            unsetenv("DIVIDIV_VERBOSE_HAPTIC_LOG");
        // A fresh recorder each round, so every case starts with empty vectors.
        CRecorder rec;
        LogHapticDebugIfEnabled("pulse %d", 1);
        EXPECT_TRUE(rec.m_lines.empty()) << (value ? value : "unset");
        EXPECT_TRUE(rec.m_asserts.empty()) << (value ? value : "unset");
    }

    setenv("DIVIDIV_VERBOSE_HAPTIC_LOG", "true", 1);
    CRecorder rec;
    LogHapticDebugIfEnabled("pulse %d on %s", 3, "left");
    // On the enabled path the first line is the formatted message with a newline added. At least
    // two more lines follow, among them the text of an assertion.
    ASSERT_GE(rec.m_lines.size(), 3u);
    EXPECT_EQ(rec.m_lines[0].text, "pulse 3 on left\n");
    for (const LoggedLine& line : rec.m_lines)
    {
        // Lines beginning with "ASSERT:" come from the assertion and are left out of the level
        // check. Every other line must be logged at Info.
        if (line.text.rfind("ASSERT:", 0) != 0)
        {
            EXPECT_EQ(line.level, ELogLevel::Info) << line.text;
        }
    }
    // The enabled path raises exactly one assertion, whose message is "false", from the
    // ambrixtools source file.
    ASSERT_EQ(rec.m_asserts.size(), 1u);
    EXPECT_EQ(rec.m_asserts[0].message, "false");
    EXPECT_NE(rec.m_asserts[0].file.find("common/toolkit/ambrixtools"), std::string::npos);
    // Cleared so later tests see the switch off.
    unsetenv("DIVIDIV_VERBOSE_HAPTIC_LOG");
}

namespace
{
// A scratch directory, with the path registry and its environment overrides
// pointed away from the user's real ones.
class CScratchRuntime
{
public:
    CScratchRuntime()
    {
        EXPECT_FALSE(m_dir.empty()) << "mkdtemp failed";
        // The override names a file that nothing writes, so registry lookups find nothing unless a
        // test sets VR_OVERRIDE.
        setenv("VR_PATHREG_OVERRIDE", (m_dir + "/no-registry.vrpath").c_str(), 1);
        for (const char* name : {"VR_OVERRIDE", "VR_CONFIG_PATH", "VR_LOG_PATH", "VR_COMBINED_LOGGING"})
            unsetenv(name);
    }

    // Copying is disabled because each instance stands for one scratch directory.
    CScratchRuntime(const CScratchRuntime&) = delete;
    CScratchRuntime& operator=(const CScratchRuntime&) = delete;

    std::string Path(const std::string& relative) const { return m_dir + "/" + relative; }

    // Writes `content` to `relative`, creating the directories on the way.
    void Write(const std::string& relative, const std::string& content) const
    {
        const std::string path = Path(relative);
        // The parent directories are made through the shell. A non-zero exit status fails the
        // test, but the write is still attempted.
        EXPECT_EQ(system(("mkdir -p \"$(dirname '" + path + "')\"").c_str()), 0);
        FILE* f = fopen(path.c_str(), "w");
        // On a null handle the ASSERT returns from Write, so nothing is written.
        ASSERT_NE(f, nullptr) << path;
        fputs(content.c_str(), f);
        fclose(f);
    }

    std::string Read(const std::string& relative) const { return testsupport::ReadFile(Path(relative)); }

    // m_temp is declared before m_dir, so it is built first and m_dir can be initialised from its
    // path; reordering the two would read an unconstructed member.
    testsupport::CTempDir m_temp{"ambrixtools"};
    const std::string m_dir = m_temp.Path();
};

// The messages of a log file, without their time and level prefix.
std::vector<std::string> LogMessages(const std::string& text)
{
    std::vector<std::string> messages;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        // The split is at the first " - ", e.g. "12:00:01 - Info - x" would give "Info - x". A
        // line without the separator is kept whole.
        const size_t dash = line.find(" - ");
        messages.push_back(dash == std::string::npos ? line : line.substr(dash + 3));
        // A final newline moves start to text.size(), so the loop ends without an empty last
        // entry.
        start = end + 1;
    }
    return messages;
}
} // namespace

TEST(AmbrixTools, VersionFileBesideTheRuntimeBinDirectory)
{
    struct Case
    {
        const char* content;
        const char* build;
        uint32_t number;
        bool success;
    };
    // Whitespace anywhere is dropped from the build text ("12 34\n" gives "1234"). The number
    // comes from leading digits only ("7beta" gives 7, "abc" and "-5" give 0) and saturates at
    // UINT32_MAX. Empty or whitespace-only content fails, with an empty build text and 0.
    const Case cases[] = {
        {"1234 \n", "1234", 1234, true},
        {"12 34\n", "1234", 1234, true},
        {"\t56\r\n78", "5678", 5678, true},
        {"abc", "abc", 0, true},
        {"7beta", "7beta", 7, true},
        {"", "", 0, false},
        {" \n\t ", "", 0, false},
        {"99999999999", "99999999999", UINT32_MAX, true},
        {"-5", "-5", 0, true},
    };
    CScratchRuntime rt;
    for (const Case& c : cases)
    {
        rt.Write("runtime/bin/version.txt", c.content);
        // The executable sits in runtime/bin/linux64, and the version file is read from
        // runtime/bin, two directories above it.
        const auto record = ambrixtools_detail::ReadVersionRecord(rt.Path("runtime/bin/linux64/vrnerinhost"));
        EXPECT_EQ(record.sText, DividIVVersionAsString() + " (" + c.build + ")") << c.content;
        EXPECT_EQ(record.unBuildNumber, c.number) << c.content;
        EXPECT_EQ(record.bSuccess, c.success) << c.content;
    }

    // That helper's executable sits one level deeper.
    rt.Write("runtime/bin/version.txt", "77\n");
    // Three levels below runtime/bin, the same runtime/bin/version.txt is still found.
    const auto deeper =
        ambrixtools_detail::ReadVersionRecord(rt.Path("runtime/bin/vrpanelhost/linux64/vrpanelhost"));
    EXPECT_EQ(deeper.unBuildNumber, 77u);
    EXPECT_TRUE(deeper.bSuccess);
}

TEST(AmbrixTools, VersionFileFallsBackToTheRegisteredRuntime)
{
    CScratchRuntime rt;
    // Nothing near this path has a version file, so only the registered runtime can supply one.
    const std::string exe = rt.Path("elsewhere/bin/linux64/tool");
    const std::string version = DividIVVersionAsString();

    // Runtime unknown: no registry, no override.
    auto record = ambrixtools_detail::ReadVersionRecord(exe);
    // With no runtime at all, the record is text "(2)", number 2, and failure.
    EXPECT_EQ(record.sText, version + " (2)");
    EXPECT_EQ(record.unBuildNumber, 2u);
    EXPECT_FALSE(record.bSuccess);

    // Runtime known but without a version file.
    setenv("VR_OVERRIDE", rt.Path("runtime").c_str(), 1);
    // With a runtime but no version file, the record becomes "(1)", number 1, still failure.
    record = ambrixtools_detail::ReadVersionRecord(exe);
    EXPECT_EQ(record.sText, version + " (1)");
    EXPECT_EQ(record.unBuildNumber, 1u);
    EXPECT_FALSE(record.bSuccess);

    rt.Write("runtime/bin/version.txt", "4321\n");
    record = ambrixtools_detail::ReadVersionRecord(exe);
    EXPECT_EQ(record.sText, version + " (4321)");
    EXPECT_EQ(record.unBuildNumber, 4321u);
    EXPECT_TRUE(record.bSuccess);
}

TEST(AmbrixTools, VersionRecordIsReadOncePerProcess)
{
    CScratchRuntime rt;
    // This test's executable has no version file beside its parent
    // directory, so the registered runtime is used.
    ASSERT_FALSE(Path_Exists(
        Path_Join(Path_StripFilename(Path_StripFilename(Path_GetExecutablePath())), "version.txt")));
    setenv("VR_OVERRIDE", rt.Path("runtime").c_str(), 1);

    rt.Write("runtime/bin/version.txt", "0042\n");
    // The number is parsed as 42, but the text keeps the file's digits as written, "(0042)".
    const int status = testsupport::ExitCodeInChild(
        [&rt]
        {
            std::string text;
            uint32_t number = 0;
            if (!Ambrix_ReadVersionFile(text, &number) || number != 42 ||
                text != DividIVVersionAsString() + " (0042)")
                return 1;
            // A numeric build here must not count as IsRunningFromPerforce.
            if (IsRunningFromPerforce())
                return 2;
            // Rewriting the file and reading again must still return "(0042)", which shows the
            // first read is kept for the rest of the process.
            rt.Write("runtime/bin/version.txt", "0\n");
            if (!Ambrix_ReadVersionFile(text, nullptr) || text != DividIVVersionAsString() + " (0042)")
                return 3;
            return 0;
        });
    EXPECT_EQ(status, 0);

    // A version file without digits is a development build.
    rt.Write("runtime/bin/version.txt", "dev\n");
    // A fresh child reads "dev" and must report true.
    EXPECT_EQ(testsupport::ExitCodeInChild([] { return IsRunningFromPerforce() ? 0 : 1; }), 0);
    // The expected value is taken from the public app id rather than fixed, so the test passes
    // either way as long as the two agree.
    EXPECT_EQ(IsOnMainBranch(), CREVaraZizistry_Public::GetQuarnAppId() == 1209600u);
}

TEST(AmbrixTools, SetupLoggingWritesTheBannerOnceThenOnlyExtraLines)
{
    CScratchRuntime rt;
    setenv("VR_OVERRIDE", rt.Path("runtime").c_str(), 1);
    setenv("VR_CONFIG_PATH", rt.Path("config").c_str(), 1);
    setenv("VR_LOG_PATH", rt.Path("logs").c_str(), 1);

    CVRLog log(false);
    std::vector<std::string> lines = {"first extra\n"};
    // The first call opens setuptest.txt under VR_LOG_PATH, writes the banner, and writes the
    // extra lines.
    ASSERT_EQ(Ambrix_SetupLogging(&log, true, "setuptest", &lines, false, 0), 0);
    EXPECT_TRUE(log.IsOpen());
    // After setup the log buffer limit is expected to be 0x10000.
    EXPECT_EQ(CLogBuffer::GetInstance()->GetBufferLimit(), 0x10000u);

    lines = {"second extra\n"};
    // On an already open log, the name is not used and no new banner is written; only the new
    // extra lines are appended.
    ASSERT_EQ(Ambrix_SetupLogging(&log, true, "ignored", &lines, false, 0), 0);
    // A call with no name and no lines on an open log still reports 0.
    EXPECT_EQ(Ambrix_SetupLogging(&log, false, nullptr, nullptr, false, 0), 0);

    // The banner is three rule lines of 96 characters followed by the startup line with PID,
    // config, runtime and arch. The extra lines' newlines disappear when LogMessages splits the
    // text.
    const std::vector<std::string> expected = {
        "//" + std::string(94, '='),
        std::string(96, '='),
        std::string(96, '='),
        Path_GetExecutableName() + " " + DividIVVersionAsString() +
            " startup with PID=" + std::to_string(getpid()) + ", config=" + rt.Path("config") +
            ", runtime=" + rt.Path("runtime") + ", arch=linux64",
        "first extra",
        "second extra",
    };
    EXPECT_EQ(LogMessages(rt.Read("logs/setuptest.txt")), expected);
    log.CloseLog();
}

TEST(AmbrixTools, SetupLoggingFailures)
{
    CScratchRuntime rt;
    std::vector<std::string> lines = {"never written\n"};

    // No registry and no environment overrides.
    CVRLog noRegistry(false);
    // With no registry and no overrides, setup returns 110 and leaves the log closed.
    EXPECT_EQ(Ambrix_SetupLogging(&noRegistry, false, "fails", &lines, false, 0), 110);
    EXPECT_FALSE(noRegistry.IsOpen());

    // A log directory that cannot be created (below a regular file).
    rt.Write("plainfile", "x");
    setenv("VR_OVERRIDE", rt.Path("runtime").c_str(), 1);
    setenv("VR_CONFIG_PATH", rt.Path("config").c_str(), 1);
    setenv("VR_LOG_PATH", rt.Path("plainfile/logs").c_str(), 1);
    CVRLog noDirectory(false);
    // The log path lies under a regular file, so the directory cannot be made, and setup returns
    // 112.
    EXPECT_EQ(Ambrix_SetupLogging(&noDirectory, false, "fails", &lines, false, 0), 112);

    // A null log with the same environment as the case above also gives 112.
    EXPECT_EQ(Ambrix_SetupLogging(nullptr, false, "fails", &lines, false, 0), 112);
}
