/*
 * Drives the process-wide driver log through its life. Calls before set-up are dropped, and only
 * the first non-null log is kept. Routed, formatted, literal and over-long lines reach it. After
 * clean-up nothing reaches it until a log is set again.
 */
#include "driverlog.h"
#include "logrouter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
struct RecordingDriverLog final : vr::IVRDriverLog
{
    std::vector<std::string> lines;
    void Log(const char* logMessage) override { lines.push_back(logMessage); }
};
} // namespace

TEST(DriverLog, ForwardsWhileActiveAndKeepsTheFirstLog)
{
    RecordingDriverLog first, second;
    EXPECT_FALSE(IsDriverLogActive());
    DriverLog("dropped %d", 1);
    EXPECT_FALSE(InitDriverLog(nullptr));

    EXPECT_TRUE(InitDriverLog(&first));
    EXPECT_FALSE(InitDriverLog(&second));
    EXPECT_TRUE(IsDriverLogActive());

    ::Log(ELogLevel::Warning, "routed %s", "text");
    DriverLog("direct %d", 2);
    // The % is passed through as text, not read as a format.
    DriverLogString("100%s literal");
    // Expected not to be forwarded: only four lines arrive.
    DebugDriverLog("never %d", 3);
    std::string longText(3000, 'x');
    DriverLog("%s", longText.c_str());

    ASSERT_EQ(first.lines.size(), 4u);
    EXPECT_EQ(first.lines[0], "routed text\n");
    EXPECT_EQ(first.lines[1], "direct 2");
    EXPECT_EQ(first.lines[2], "100%s literal");
    // The 3000-character line arrives cut to 1023 characters.
    EXPECT_EQ(first.lines[3], std::string(1023, 'x'));
    EXPECT_TRUE(second.lines.empty());

    CleanupDriverLog();
    EXPECT_FALSE(IsDriverLogActive());
    ::Log("after clean-up");
    DriverLogString("after clean-up");
    EXPECT_EQ(first.lines.size(), 4u);

    EXPECT_TRUE(InitDriverLog(&second));
    ::Log("to the second");
    EXPECT_EQ(second.lines.size(), 1u);
    CleanupDriverLog();
}
