#include "systemtime.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <sys/time.h>

namespace
{
constexpr uint64_t kTicksPerSecond = 1000000000ull;
constexpr double kSecondsPerTick = 1e-9;
// Ticks are nanoseconds: the tick-to-nanosecond ratio is 1/1.
constexpr uint64_t kTicksToNanosecondNum = 1;
constexpr uint64_t kTicksToNanosecondDenum = 1;

// Relaxed atomics: the same cost as plain variables on this platform, but two
// threads racing through the lazy initialisation stay well defined (they write
// two nearly equal bases; either one wins).
std::atomic<bool> s_bSystemTimeInitialized{false};
std::atomic<uint64_t> s_nSystemBaseTicks{0};

void EnsureInitialized()
{
    if (!s_bSystemTimeInitialized.load(std::memory_order_relaxed))
        InitSystemBaseTimeTicks(0);
}

uint64_t BaseTicks()
{
    EnsureInitialized();
    return s_nSystemBaseTicks.load(std::memory_order_relaxed);
}

// Seconds × ticks per second, truncated toward zero and clamped to the signed
// range (NaN gives 0), so that no conversion is undefined.
int64_t SignedTicksFromSeconds(double seconds)
{
    double ticks = std::trunc(seconds * static_cast<double>(kTicksPerSecond));
    if (std::isnan(ticks))
        return 0;
    if (ticks >= 9223372036854775807.0)
        return std::numeric_limits<int64_t>::max();
    if (ticks <= -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(ticks);
}

// The one place that deals with EINTR: sleep the whole duration, resuming
// with the remaining time after a signal; any other failure returns at once.
void SleepFor(timespec duration)
{
    timespec remaining{};
    while (nanosleep(&duration, &remaining) != 0)
    {
        if (errno != EINTR)
            return;
        duration = remaining;
    }
}

void SleepForTicks(uint64_t ticks)
{
    timespec duration{};
    duration.tv_sec = static_cast<time_t>(ticks / kTicksPerSecond);
    duration.tv_nsec = static_cast<long>(ticks % kTicksPerSecond);
    SleepFor(duration);
}

std::string FormatLocalTime(uint64_t unixTime, const char* format, size_t bufferSize)
{
    time_t t = static_cast<time_t>(unixTime);
    tm local{};
    if (!localtime_r(&t, &local))
        return {};
    char buffer[128];
    size_t n = strftime(buffer, std::min(bufferSize, sizeof(buffer)), format, &local);
    return std::string(buffer, n);
}

// The calendar part of a log time stamp for one second, per thread. Keyed on
// the second and on the time zone as tzset() last set it, so a zone change or
// a daylight-saving transition (which happens on a second boundary) is seen at
// once.
struct LogTimeCache
{
    time_t second = -1;
    long zoneOffset = 0;
    int daylight = 0;
    const char* zoneName0 = nullptr;
    const char* zoneName1 = nullptr;
    size_t length = 0;
    char prefix[96] = {};
};

void WriteSixDigits(char* dest, unsigned value)
{
    for (int i = 5; i >= 0; --i)
    {
        dest[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}
} // namespace

void InitSystemBaseTimeTicks(uint64_t baseTicks)
{
    if (baseTicks == 0)
        baseTicks = GetSystemTimeInTicks();
    s_nSystemBaseTicks.store(baseTicks, std::memory_order_relaxed);
    s_bSystemTimeInitialized.store(true, std::memory_order_relaxed);
}

uint64_t GetSystemBaseTicks()
{
    return s_nSystemBaseTicks.load(std::memory_order_relaxed);
}

uint64_t GetSystemTimeInTicks()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kTicksPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

double GetSystemTime()
{
    uint64_t base = BaseTicks();
    return static_cast<double>(GetSystemTimeInTicks() - base) * kSecondsPerTick;
}

double GetSystemTimeFromTicks(uint64_t ticks)
{
    uint64_t base = BaseTicks();
    return static_cast<double>(static_cast<int64_t>(ticks - base)) * kSecondsPerTick;
}

double SystemTicksToSeconds(uint64_t ticks)
{
    EnsureInitialized();
    return static_cast<double>(ticks) * kSecondsPerTick;
}

uint64_t SecondsToSystemTicks(double seconds)
{
    EnsureInitialized();
    double ticks = std::trunc(seconds * static_cast<double>(kTicksPerSecond));
    if (!(ticks > 0.0))
        return 0;
    if (ticks >= 18446744073709551615.0)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(ticks);
}

uint64_t GetSystemTicksFromTime(double seconds)
{
    uint64_t base = BaseTicks();
    return static_cast<uint64_t>(SignedTicksFromSeconds(seconds)) + base;
}

uint64_t GetSystemTimeFrequency()
{
    EnsureInitialized();
    return kTicksPerSecond;
}

uint64_t NanosecondsFromSystemTicks(uint64_t ticks)
{
    return ticks * kTicksToNanosecondNum / kTicksToNanosecondDenum;
}

uint64_t SystemTicksFromNanoseconds(uint64_t nanoseconds)
{
    return nanoseconds * kTicksToNanosecondDenum / kTicksToNanosecondNum;
}

uint32_t MillisecondsFromNanoseconds(uint64_t nanoseconds)
{
    uint64_t ms = nanoseconds / 1000000;
    return ms > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                     : static_cast<uint32_t>(ms);
}

double GetClockRealtime()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * kTicksPerSecond + static_cast<uint64_t>(ts.tv_nsec);
    return static_cast<double>(ns) * 1e-9;
}

uint64_t GetGMUnixTime()
{
    return static_cast<uint64_t>(time(nullptr));
}

void SystemTimeSleep(uint32_t ms)
{
    timespec duration{};
    duration.tv_sec = static_cast<time_t>(ms / 1000);
    duration.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    SleepFor(duration);
}

void SystemTimeSleepUntil(double seconds)
{
    uint64_t target = GetSystemTicksFromTime(seconds);
    uint64_t now = GetSystemTimeInTicks();
    if (now >= target)
        return;
    SleepForTicks(target - now);
}

std::string UnixTimeToDateString(uint64_t unixTime)
{
    return FormatLocalTime(unixTime, "%Y-%m-%d", 20);
}

std::string UnixTimeToDateAndTimeString(uint64_t unixTime)
{
    return FormatLocalTime(unixTime, "%Y-%m-%d %I:%M:%S %p", 128);
}

std::string GetFilenameTimeString()
{
    return FormatLocalTime(GetGMUnixTime(), "%F-%H-%M-%S", 128);
}

size_t V_FormatVRLogTimeString(char* dest, size_t destSize, const timeval& now, bool withMicroseconds)
{
    if (!dest || destSize == 0)
        return 0;
    dest[0] = '\0';
    time_t second = now.tv_sec;

    if (!withMicroseconds)
    {
        tm local{};
        if (!localtime_r(&second, &local))
            return 0;
        return strftime(dest, destSize, "%a %b %d %H:%M:%S %Y", &local);
    }

    thread_local LogTimeCache tl_LogTimeCache;
    LogTimeCache& cache = tl_LogTimeCache;
    if (cache.second != second || cache.zoneOffset != ::timezone || cache.daylight != ::daylight ||
        cache.zoneName0 != ::tzname[0] || cache.zoneName1 != ::tzname[1])
    {
        tm local{};
        cache.second = -1;
        if (!localtime_r(&second, &local))
            return 0;
        // The calendar text up to the dot; the microseconds are appended
        // below rather than by using this text as a format, so nothing in a
        // locale's names can be taken for a conversion.
        size_t n = strftime(cache.prefix, sizeof(cache.prefix), "%a %b %d %Y %H:%M:%S.", &local);
        if (n == 0)
            return 0;
        cache.length = n;
        cache.second = second;
        // localtime_r runs tzset() on first use, so read the zone afterwards.
        cache.zoneOffset = ::timezone;
        cache.daylight = ::daylight;
        cache.zoneName0 = ::tzname[0];
        cache.zoneName1 = ::tzname[1];
    }

    size_t total = cache.length + 6;
    if (total + 1 > destSize)
        return 0;
    memcpy(dest, cache.prefix, cache.length);
    // A negative or oversized tv_usec cannot come from gettimeofday; keep the
    // field six digits wide regardless.
    unsigned micros = static_cast<unsigned>(now.tv_usec) % 1000000u;
    WriteSixDigits(dest + cache.length, micros);
    dest[total] = '\0';
    return total;
}

std::string GetVRLogTimeString(bool withMicroseconds)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    char buffer[128];
    size_t n = V_FormatVRLogTimeString(buffer, sizeof(buffer), now, withMicroseconds);
    return std::string(buffer, n);
}

uint64_t GetGMUnixTimeAtNextLocalTime(uint64_t now, int hour, int minute, int second)
{
    time_t t = static_cast<time_t>(now);
    tm local{};
    if (!localtime_r(&t, &local))
        return now;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    time_t next = mktime(&local);
    if (next == static_cast<time_t>(-1))
        return now;
    uint64_t result = static_cast<uint64_t>(next);
    if (next < t)
        result += 86400;
    return result;
}

void CStopwatch::Reset()
{
    m_bRunning = false;
    m_flStart = 0.0f;
    m_flAccumulated = 0.0f;
}

void CStopwatch::Start()
{
    if (m_bRunning)
        return;
    m_bRunning = true;
    m_flStart = static_cast<float>(GetSystemTime());
}

void CStopwatch::Stop()
{
    if (!m_bRunning)
        return;
    m_bRunning = false;
    float now = static_cast<float>(GetSystemTime());
    m_flAccumulated = (m_flAccumulated - m_flStart) + now;
}

float CStopwatch::GetElapsedSeconds() const
{
    if (!m_bRunning)
        return m_flAccumulated;
    float now = static_cast<float>(GetSystemTime());
    return (m_flAccumulated - m_flStart) + now;
}

int64_t CStopwatch::GetElapsedMs() const
{
    return static_cast<int64_t>(GetElapsedSeconds() * 1000.0f);
}
