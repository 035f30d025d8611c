/*
 * Tests the environment helpers: setting, reading and removing a variable, refusing bad names, and
 * the text-to-bool parser. The parser falls back to the default for values it cannot read, with
 * one line on standard error. Each test uses its own variable name, so runs do not collide.
 */
#include "envvartools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{
// A variable name no one else uses.
std::string VarName(const char* tag)
{
    // The process id keeps parallel test processes apart, e.g. ENVVARTOOLS_TEST_SET_1234.
    return std::string("ENVVARTOOLS_TEST_") + tag + "_" + std::to_string(getpid());
}
} // namespace

TEST(EnvVarTools, SetGetAndRemove)
{
    const std::string name = VarName("SET");
    EXPECT_EQ(GetEnvironmentVariable(name.c_str()), "");

    ASSERT_TRUE(SetEnvironmentVariable(name.c_str(), "first"));
    EXPECT_EQ(GetEnvironmentVariable(name.c_str()), "first");
    ASSERT_TRUE(SetEnvironmentVariable(name.c_str(), "second"));
    EXPECT_EQ(GetEnvironmentVariable(name.c_str()), "second");

    // A null value removes the variable rather than setting it empty; getenv confirms it is gone.
    ASSERT_TRUE(SetEnvironmentVariable(name.c_str(), nullptr));
    EXPECT_EQ(getenv(name.c_str()), nullptr);
    EXPECT_EQ(GetEnvironmentVariable(name.c_str()), "");
}

TEST(EnvVarTools, BadNamesFailWithoutCrashing)
{
    EXPECT_FALSE(SetEnvironmentVariable("A=B", "x"));
    EXPECT_FALSE(SetEnvironmentVariable("", "x"));
    EXPECT_FALSE(SetEnvironmentVariable(nullptr, "x"));
    EXPECT_EQ(GetEnvironmentVariable(nullptr), "");
}

TEST(EnvVarTools, BoolParsing)
{
    struct Case
    {
        const char* value;
        bool expected;
        bool logged;
    };
    // The default is the opposite of every non-logged answer where it matters.
    const Case cases[] = {
        {"YES", true, false},  {"y", true, false},   {"True", true, false}, {"False", false, false},
        {"N", false, false},   {"no", false, false}, {"0", false, false},   {"17", true, false},
        {"2abc", true, false}, {"00", false, false}, {"on", true, true},    {" yes", true, true},
        {"yes ", true, true},  {"-1", true, true},
    };
    const std::string name = VarName("BOOL");
    for (const auto& c : cases)
    {
        ASSERT_TRUE(SetEnvironmentVariable(name.c_str(), c.value));
        // For a parsed value the default is the opposite of the answer, so returning the default
        // by mistake fails; for an unparsed one the default is the answer. E.g. "17" runs with
        // default false and must give true.
        const bool defaultValue = c.logged ? c.expected : !c.expected;
        testing::internal::CaptureStderr();
        EXPECT_EQ(GetEnvironmentVariableAsBool(name.c_str(), defaultValue), c.expected) << c.value;
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.logged)
        {
            std::string lowered = c.value;
            for (char& ch : lowered)
                ch = static_cast<char>(tolower(ch));
            // The message quotes the value lowercased, e.g. 'yes ' for "yes ", and prints the
            // default as 1 or 0.
            EXPECT_EQ(err, "GetEnvironmentVariableAsBool(" + name + "): Unable to parse value '" + lowered +
                               "', using default " + (defaultValue ? "1" : "0") + "\n");
        }
        else
        {
            EXPECT_EQ(err, "") << c.value;
        }
    }
}

TEST(EnvVarTools, UnsetOrEmptyGivesTheDefaultSilently)
{
    const std::string name = VarName("EMPTY");
    // Both an unset and an empty variable must return whichever default is passed and write
    // nothing.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(GetEnvironmentVariableAsBool(name.c_str(), true));
    EXPECT_FALSE(GetEnvironmentVariableAsBool(name.c_str(), false));
    ASSERT_TRUE(SetEnvironmentVariable(name.c_str(), ""));
    EXPECT_TRUE(GetEnvironmentVariableAsBool(name.c_str(), true));
    EXPECT_FALSE(GetEnvironmentVariableAsBool(name.c_str(), false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
