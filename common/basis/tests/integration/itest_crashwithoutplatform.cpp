// Crash handling in a program that does not carry the platform client
// library: set-up reports it once, and requested dumps do nothing.
#include "vrassert.h"
#include "vrcrash.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>
#include <vector>

namespace
{

// Answers the crash handler's debugger query with "no debugger", so the result does not depend on
// whether one is attached.
bool NoDebugger()
{
    return false;
}

TEST(CrashHandlingWithoutPlatformLibrary, AssertsOnceAndLaterDumpsDoNothing)
{
    // The test only means something when the platform library's dump symbol cannot be found in
    // this process.
    ASSERT_EQ(dlsym(RTLD_DEFAULT, "QuarnAPI_WriteMiniDump"), nullptr)
        << "this program must not load the library";
    // Clears the opt-out variable so the run does not depend on the caller's environment.
    unsetenv("DIVIDIV_DISABLE_CRASH_REPORTING");
    VRCrashSetDebuggerQuery(NoDebugger);

    std::vector<std::string> asserts;
    // Collects each assert message so the test can count them.
    CAssertCallback recorder;
    ASSERT_TRUE(recorder.Initialize([&](const char* message, const char*, unsigned, bool, void*, bool*)
                                    { asserts.emplace_back(message); },
                                    nullptr));
    int calls = 0;
    VRCrashHandlingInit([&](bool) { ++calls; });
    ASSERT_EQ(asserts.size(), 1u);
    EXPECT_EQ(asserts[0], "Cannot initialize crash handling in a project without the Quarn API available");

    // Without the library, these calls must print nothing, raise no second assert and never invoke
    // the set-up callback.
    testing::internal::CaptureStdout();
    VRSetProcessCrashIdentifier("no library");
    VRWriteMiniDump("ignored", true);
    VRWriteMiniDumpIfSetup("ignored", true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(asserts.size(), 1u);
    EXPECT_EQ(calls, 0);
}

} // namespace
