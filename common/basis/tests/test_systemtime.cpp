#include "systemtime.h"

#include "textshape.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <sys/time.h>

namespace
{
void SetTimeZone(const char* zone)
{
    setenv("TZ", zone, 1);
    tzset();
}

// The log time stamp computed the plain way: strftime expands the format,
// whose result is then used as the format for the microseconds.
std::string PlainLogTime(const timeval& tv)
{
    time_t t = tv.tv_sec;
    tm local{};
    localtime_r(&t, &local);
    char format[128];
    strftime(format, sizeof(format), "%a %b %d %Y %H:%M:%S.%%06u", &local);
    char out[128];
    snprintf(out, sizeof(out), format, static_cast<unsigned>(tv.tv_usec));
    return out;
}

std::string CachedLogTime(const timeval& tv)
{
    char out[128];
    size_t n = V_FormatVRLogTimeString(out, sizeof(out), tv, true);
    EXPECT_EQ(n, strlen(out));
    return out;
}

using testsupport::BHasShape;

std::atomic<int> s_nAlarms{0};
void OnAlarm(int)
{
    ++s_nAlarms;
}
} // namespace

TEST(SystemTime, BaseIsAdoptedOrTakenLazily)
{
    EXPECT_EQ(GetSystemBaseTicks(), 0u);
    double first = GetSystemTime(); // lazy initialisation
    EXPECT_NE(GetSystemBaseTicks(), 0u);
    EXPECT_GE(first, 0.0);
    EXPECT_LT(first, 1.0);

    uint64_t base = GetSystemTimeInTicks() - 5 * GetSystemTimeFrequency();
    InitSystemBaseTimeTicks(base);
    EXPECT_EQ(GetSystemBaseTicks(), base);
    EXPECT_EQ(GetSystemTimeFromTicks(base), 0.0);
    EXPECT_EQ(GetSystemTimeFromTicks(base - 1500000000ull), -1.5);
    EXPECT_EQ(GetSystemTimeFromTicks(base + 250000000ull), 0.25);
    EXPECT_GE(GetSystemTime(), 5.0);
    EXPECT_EQ(GetSystemTicksFromTime(2.0), base + 2000000000ull);
    EXPECT_EQ(GetSystemTicksFromTime(-1.0), base - 1000000000ull);

    InitSystemBaseTimeTicks(0);
    EXPECT_LT(GetSystemTime(), 1.0);
}

TEST(SystemTime, DurationConversions)
{
    EXPECT_EQ(GetSystemTimeFrequency(), 1000000000u);
    EXPECT_EQ(SystemTicksToSeconds(3000000000ull), 3.0);

    struct
    {
        double seconds;
        uint64_t ticks;
    } cases[] = {
        {2.0, 2000000000ull},
        {1e-10, 0},
        {1.9999999999, 1999999999ull},
        {-1.0, 0},
        {std::nan(""), 0},
        {1e30, std::numeric_limits<uint64_t>::max()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SecondsToSystemTicks(c.seconds), c.ticks) << c.seconds;

    EXPECT_EQ(NanosecondsFromSystemTicks(123456789ull), 123456789ull);
    EXPECT_EQ(SystemTicksFromNanoseconds(987654321ull), 987654321ull);

    struct
    {
        uint64_t ns;
        uint32_t ms;
    } msCases[] = {
        {0, 0},
        {999999, 0},
        {1000000, 1},
        {4294967295999999ull, 4294967295u},
        {4294967296000000ull, 4294967295u},
        {std::numeric_limits<uint64_t>::max(), 4294967295u},
    };
    for (const auto& c : msCases)
        EXPECT_EQ(MillisecondsFromNanoseconds(c.ns), c.ms) << c.ns;
}

TEST(SystemTime, ClocksAdvance)
{
    uint64_t a = GetSystemTimeInTicks();
    uint64_t b = GetSystemTimeInTicks();
    EXPECT_LE(a, b);
    double wall = GetClockRealtime();
    EXPECT_NEAR(wall, static_cast<double>(GetGMUnixTime()), 2.0);
}

TEST(SystemTime, SleepsResumeAfterSignals)
{
    struct sigaction action = {};
    action.sa_handler = OnAlarm; // no SA_RESTART: nanosleep sees EINTR
    sigaction(SIGALRM, &action, nullptr);
    itimerval timer = {};
    timer.it_value.tv_usec = 20000;
    timer.it_interval.tv_usec = 20000;
    setitimer(ITIMER_REAL, &timer, nullptr);

    uint64_t start = GetSystemTimeInTicks();
    SystemTimeSleep(150);
    uint64_t slept = GetSystemTimeInTicks() - start;

    InitSystemBaseTimeTicks(0);
    double target = GetSystemTime() + 0.1;
    SystemTimeSleepUntil(target);
    double reached = GetSystemTime();

    timer = {};
    setitimer(ITIMER_REAL, &timer, nullptr);
    EXPECT_GT(s_nAlarms, 0);
    EXPECT_GE(slept, 150000000ull);
    EXPECT_GE(reached, target);
}

TEST(SystemTime, SleepUntilThePastReturns)
{
    InitSystemBaseTimeTicks(0);
    // Before the base, and long past: either would sleep for ages if the
    // tick difference were taken without the check.
    SystemTimeSleepUntil(-100.0);
    SystemTimeSleepUntil(GetSystemTime() - 1.0);
    SUCCEED();
}

TEST(SystemTime, CalendarStrings)
{
    SetTimeZone("UTC");
    EXPECT_EQ(UnixTimeToDateString(0), "1970-01-01");
    EXPECT_EQ(UnixTimeToDateAndTimeString(0), "1970-01-01 12:00:00 AM");
    EXPECT_EQ(UnixTimeToDateAndTimeString(1798996496), "2027-01-03 05:14:56 PM");
    EXPECT_TRUE(BHasShape(GetFilenameTimeString(), "9999-99-99-99-99-99"));
    EXPECT_TRUE(BHasShape(GetVRLogTimeString(true), "Aaa Aaa 99 9999 99:99:99.999999"))
        << GetVRLogTimeString(true);
    EXPECT_TRUE(BHasShape(GetVRLogTimeString(false), "Aaa Aaa 99 99:99:99 9999"))
        << GetVRLogTimeString(false);
}

TEST(SystemTime, NextLocalTimeOfDay)
{
    // 2026-12-12 16:00:00 UTC.
    const uint64_t now = 1797091200;
    SetTimeZone("UTC");
    EXPECT_EQ(GetGMUnixTimeAtNextLocalTime(now, 18, 30, 0), now + 2 * 3600 + 1800);
    EXPECT_EQ(GetGMUnixTimeAtNextLocalTime(now, 16, 0, 0), now);
    EXPECT_EQ(GetGMUnixTimeAtNextLocalTime(now, 10, 0, 0), now - 6 * 3600 + 86400);

    // The day before clocks go back (Sunday 2026-10-25 03:00 CEST): a passed
    // time gets 86400 seconds, which lands an hour earlier on the wall clock.
    SetTimeZone("CET-1CEST,M3.5.0,M10.5.0/3");
    const uint64_t saturdayNoon = 1792836000; // 2026-10-24 12:00 CEST
    uint64_t todayAtOne = saturdayNoon - 11 * 3600;
    EXPECT_EQ(GetGMUnixTimeAtNextLocalTime(saturdayNoon, 1, 0, 0), todayAtOne + 86400);
}

TEST(SystemTime, LogTimeMatchesThePlainComputation)
{
    struct Zone
    {
        const char* tz;
        time_t start; // a few seconds before a transition, where there is one
    } zones[] = {
        {"UTC", 1797091195},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1792890000 - 3}, // 2026-10-25 01:00 UTC: back to CET
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1774746000 - 3}, // 2026-03-29 01:00 UTC: on to CEST
        {"EST5EDT,M3.2.0,M11.1.0", 1793512800 - 3},     // 2026-11-01 06:00 UTC
        {"<+0545>-5:45", 1797091195},                   // a zone with a quarter-hour offset
        {"America/New_York", 1793512800 - 3},           // from the time-zone database
    };
    for (const Zone& zone : zones)
    {
        SetTimeZone(zone.tz);
        for (time_t s = zone.start; s < zone.start + 6; ++s)
        {
            for (long usec : {0L, 1L, 999999L, 500000L})
            {
                timeval tv{s, usec};
                EXPECT_EQ(CachedLogTime(tv), PlainLogTime(tv)) << zone.tz << " " << s << " " << usec;
            }
        }
        // Going back to an earlier second must not reuse the later one.
        timeval back{zone.start, 42};
        EXPECT_EQ(CachedLogTime(back), PlainLogTime(back)) << zone.tz;
    }

    // A zone change within the same second is seen at once.
    timeval tv{1797091200, 7};
    SetTimeZone("UTC");
    EXPECT_EQ(CachedLogTime(tv), PlainLogTime(tv));
    SetTimeZone("JST-9");
    EXPECT_EQ(CachedLogTime(tv), PlainLogTime(tv));
    EXPECT_NE(CachedLogTime(tv).find(" 01:00:00.000007"), std::string::npos);

    // Too small a buffer: nothing but an empty string.
    char small[20] = "untouched";
    EXPECT_EQ(V_FormatVRLogTimeString(small, sizeof(small), tv, true), 0u);
    EXPECT_STREQ(small, "");
}

TEST(SystemTime, StopwatchKeepsFirstStartAndFirstStop)
{
    InitSystemBaseTimeTicks(0);
    CStopwatch watch;
    EXPECT_EQ(watch.GetElapsedSeconds(), 0.0f);
    watch.Start();
    SystemTimeSleep(30);
    watch.Start(); // ignored
    SystemTimeSleep(30);
    watch.Stop();
    float elapsed = watch.GetElapsedSeconds();
    EXPECT_GE(elapsed, 0.059f);
    SystemTimeSleep(20);
    watch.Stop(); // ignored
    EXPECT_EQ(watch.GetElapsedSeconds(), elapsed);
    EXPECT_EQ(watch.GetElapsedMs(), static_cast<int64_t>(elapsed * 1000.0f));

    // Restarting accumulates on top of what was measured.
    watch.Start();
    SystemTimeSleep(20);
    EXPECT_GE(watch.GetElapsedSeconds(), elapsed + 0.019f);
    watch.Reset();
    EXPECT_FALSE(watch.BRunning());
    EXPECT_EQ(watch.GetElapsedSeconds(), 0.0f);
}
