/*
 * Checks that assertion reports reach the log router at Error level and the registered assert
 * callback, both through AssertMsgImpl directly and through the VR_ASSERT macro. A log callback
 * and an assert callback are registered first. Four failing reports and one holding assertion
 * follow, and the recorded log texts and callback arguments are then compared in order.
 */
#include "logrouter.h"
#include "vrassert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
struct Seen
{
    std::string message;
    std::string file;
    unsigned line;
    bool flag;
};
} // namespace

TEST(Assert, LogsAtErrorAndCallsCallbacks)
{
    std::vector<std::pair<ELogLevel, std::string>> logged;
    CLogCallback logCallback;
    ASSERT_TRUE(logCallback.Initialize(
        [&](ELogLevel level, const char* text, void*) { logged.emplace_back(level, text); }, nullptr));
    std::vector<Seen> seen;
    CAssertCallback assertCallback;
    // An assert callback cannot be initialised without a function.
    EXPECT_FALSE(CAssertCallback().Initialize(nullptr, nullptr));
    ASSERT_TRUE(assertCallback.Initialize(
        [&](const char* message, const char* file, unsigned line, bool flag, void*, bool* breakRequest)
        {
            // The callback is always entered with the break request cleared.
            EXPECT_FALSE(*breakRequest);
            seen.push_back({message, file, line, flag});
        },
        nullptr));

    CAssert* facility = CAssert::GetInstance();
    // Without a format, the message becomes "<unknown>".
    facility->AssertMsgImpl("a.cpp", 1, false, 0);
    // A format given with no arguments is kept literally: its "%s" and "%d" are not expanded,
    // either in the log text or in the callback's message.
    facility->AssertMsgImpl("b.cpp", 2, false, 1, "100%s literal %d");
    facility->AssertMsgImpl("c.cpp", 3, true, 3, "value %d of %s", 7, "seven");
    int one = 1;
    VR_ASSERT(one == 2);
    VR_ASSERT(one == 1); // holds: nothing happens

    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[0].first, ELogLevel::Error);
    EXPECT_EQ(logged[0].second, "ASSERT: \"<unknown>\" at a.cpp:1.\n");
    EXPECT_EQ(logged[1].second, "ASSERT: \"100%s literal %d\" at b.cpp:2.\n");
    EXPECT_EQ(logged[2].second, "ASSERT: \"value 7 of seven\" at c.cpp:3.\n");
    // The macro supplies this source's own file and line, so only the start of the text is
    // checked.
    EXPECT_NE(logged[3].second.find("ASSERT: \"one == 2\" at "), std::string::npos);

    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].message, "100%s literal %d");
    EXPECT_EQ(seen[2].file, "c.cpp");
    EXPECT_EQ(seen[2].line, 3u);
    EXPECT_TRUE(seen[2].flag);
    EXPECT_FALSE(seen[1].flag);
}
