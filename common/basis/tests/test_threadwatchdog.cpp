// Watchdog records, the per-thread accessors and the execution phase.
#include "threadwatchdog.h"

#include "systemtime.h"
#include "vrassert.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace
{

using EBehavior = CThreadWatchdog::EWatchdogTimeoutBehavior;

struct AssertRecorder
{
    std::vector<std::string> messages;
    CAssertCallback callback;

    AssertRecorder()
    {
        EXPECT_TRUE(callback.Initialize([this](const char* message, const char*, unsigned, bool, void*, bool*)
                                        { messages.emplace_back(message); },
                                        nullptr));
    }
};

TEST(ThreadWatchdogAccessors, WithoutAWatchdogSettersDoNothingAndGettersGiveDefaults)
{
    CThreadWatchdog::SetDetailString("ignored");
    CThreadWatchdog::SetTimeoutBehavior(CThreadWatchdog::Abort);
    CThreadWatchdog::SetTimeoutDurationSeconds(5.0f);
    CThreadWatchdog::TickParent();
    EXPECT_EQ(CThreadWatchdog::GetDetailString(), nullptr);
    EXPECT_EQ(CThreadWatchdog::GetTimeoutBehavior(), CThreadWatchdog::Disabled);
    EXPECT_EQ(CThreadWatchdog::GetTimeoutDurationInTicks(), 0u);
}

TEST(ThreadWatchdogAccessors, ActOnTheCallingThreadsWatchdogOnly)
{
    CThreadWatchdog watchdog("accessors", 2.0f, CThreadWatchdog::LogOnly);
    EXPECT_EQ(CThreadWatchdog::GetTimeoutBehavior(), CThreadWatchdog::LogOnly);
    EXPECT_EQ(CThreadWatchdog::GetTimeoutDurationInTicks(), 2000000000u);
    EXPECT_EQ(CThreadWatchdog::GetDetailString(), nullptr);

    // The save/set/restore idiom of long operations.
    const char* saved = CThreadWatchdog::GetDetailString();
    CThreadWatchdog::SetDetailString("LongOperation");
    EXPECT_STREQ(CThreadWatchdog::GetDetailString(), "LongOperation");

    std::thread other(
        []
        {
            EXPECT_EQ(CThreadWatchdog::GetDetailString(), nullptr);
            EXPECT_EQ(CThreadWatchdog::GetTimeoutBehavior(), CThreadWatchdog::Disabled);
            CThreadWatchdog::SetDetailString("from another thread");
        });
    other.join();
    EXPECT_STREQ(CThreadWatchdog::GetDetailString(), "LongOperation");
    CThreadWatchdog::SetDetailString(saved);
    EXPECT_EQ(CThreadWatchdog::GetDetailString(), nullptr);

    // Start-up raises the timeout and restores the saved ticks afterwards.
    uint64_t savedTicks = CThreadWatchdog::GetTimeoutDurationInTicks();
    CThreadWatchdog::SetTimeoutDurationSeconds(10.0f);
    EXPECT_EQ(CThreadWatchdog::GetTimeoutDurationInTicks(), 10000000000u);
    CThreadWatchdog::SetTimeoutDurationTicks(savedTicks);
    EXPECT_EQ(CThreadWatchdog::GetTimeoutDurationInTicks(), 2000000000u);

    CThreadWatchdog::SetTimeoutBehavior(CThreadWatchdog::Assert);
    EXPECT_EQ(CThreadWatchdog::GetTimeoutBehavior(), CThreadWatchdog::Assert);
}

TEST(ThreadWatchdogAccessors, DestroyingTheWatchdogLeavesTheThreadWithout)
{
    {
        CThreadWatchdog watchdog("short-lived", 2.0f, CThreadWatchdog::Terminate);
        CThreadWatchdog::SetDetailString("busy");
    }
    EXPECT_EQ(CThreadWatchdog::GetDetailString(), nullptr);
    EXPECT_EQ(CThreadWatchdog::GetTimeoutBehavior(), CThreadWatchdog::Disabled);
}

TEST(ThreadWatchdogConstruction, SmallTimeoutAssertsButStillMakesAWatchdog)
{
    struct Case
    {
        float timeout;
        bool asserts;
    };
    for (const Case& c : {Case{0.05f, true}, Case{0.1f, true}, Case{0.0f, true}, Case{0.2f, false}})
    {
        AssertRecorder asserts;
        CThreadWatchdog watchdog("small", c.timeout, CThreadWatchdog::LogOnly);
        ASSERT_EQ(asserts.messages.size(), c.asserts ? 1u : 0u) << c.timeout;
        if (c.asserts)
        {
            EXPECT_NE(asserts.messages[0].find("Thread watchdog with a small timout"), std::string::npos);
            EXPECT_NE(asserts.messages[0].find("Timeouts should usually be multiple seconds."),
                      std::string::npos);
        }
        EXPECT_EQ(CThreadWatchdog::GetTimeoutBehavior(), CThreadWatchdog::LogOnly);
        EXPECT_EQ(CThreadWatchdog::GetTimeoutDurationInTicks(), SecondsToSystemTicks(c.timeout));
    }
}

} // namespace
