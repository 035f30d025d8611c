#include "ambrixtools.h"

#include "dividiv_version.h"
#include "logrouter.h"
#include "vrassert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{
struct LoggedLine
{
    ELogLevel level;
    std::string text;
};

struct RaisedAssert
{
    std::string message;
    std::string file;
};

// Records what reaches the log router and the assertion callbacks.
class CRecorder
{
public:
    CRecorder()
    {
        m_log.Initialize(
            [this](ELogLevel level, const char* text, void*) {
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
    const std::string expected = std::to_string(DIVIDIV_VERSION_MAJOR) + "." +
                                 std::to_string(DIVIDIV_VERSION_MINOR) + "." +
                                 std::to_string(DIVIDIV_VERSION_BUILD);
    EXPECT_EQ(DividIVVersionAsString(), expected);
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
    GetBacktraceStrings(frames);
    ASSERT_GT(frames.size(), 2u);
    EXPECT_EQ(frames[0], "kept");
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_FALSE(frames[i].empty());
}

TEST(AmbrixTools, HapticDebugLogsOnlyWhenSwitchedOn)
{
    for (const char* value : {static_cast<const char*>(nullptr), "0", "no"})
    {
        if (value)
            setenv("DIVIDIV_VERBOSE_HAPTIC_LOG", value, 1);
        else
            unsetenv("DIVIDIV_VERBOSE_HAPTIC_LOG");
        CRecorder rec;
        LogHapticDebugIfEnabled("pulse %d", 1);
        EXPECT_TRUE(rec.m_lines.empty()) << (value ? value : "unset");
        EXPECT_TRUE(rec.m_asserts.empty()) << (value ? value : "unset");
    }

    setenv("DIVIDIV_VERBOSE_HAPTIC_LOG", "true", 1);
    CRecorder rec;
    LogHapticDebugIfEnabled("pulse %d on %s", 3, "left");
    ASSERT_GE(rec.m_lines.size(), 3u);
    EXPECT_EQ(rec.m_lines[0].text, "pulse 3 on left\n");
    for (const LoggedLine& line : rec.m_lines)
    {
        if (line.text.rfind("ASSERT:", 0) != 0)
        {
            EXPECT_EQ(line.level, ELogLevel::Info) << line.text;
        }
    }
    ASSERT_EQ(rec.m_asserts.size(), 1u);
    EXPECT_EQ(rec.m_asserts[0].message, "false");
    EXPECT_NE(rec.m_asserts[0].file.find("common/toolkit/ambrixtools"), std::string::npos);
    unsetenv("DIVIDIV_VERBOSE_HAPTIC_LOG");
}
