// The process-wide time base. Intervals everywhere (watchdog, log time stamps,
// mailbox time-outs, pose prediction, trace markers) are measured in ticks of
// one nanosecond of the raw monotonic clock, which time adjustment does not
// slew. Seconds are counted from a base tick value that the host adopts from
// the runtime, so that seconds computed in this process agree with the other
// runtime processes reading the same clock. Also: wall-clock strings for logs
// and file names, and a small float stopwatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct timeval;

// Sets the base to `baseTicks`, or to the current tick value when it is 0.
// May be called again; the last call wins. Values computed on an earlier base
// are not adjusted.
void InitSystemBaseTimeTicks(uint64_t baseTicks);
// The base; 0 before any initialisation.
uint64_t GetSystemBaseTicks();

// The raw monotonic clock in nanoseconds. Needs no initialisation, takes no lock.
uint64_t GetSystemTimeInTicks();

// The conversions below initialise the base with the current tick value when
// nothing has initialised it yet.

// Seconds since the base (unsigned tick difference: never negative in use).
double GetSystemTime();
// Seconds of a tick value relative to the base; earlier ticks give negative seconds.
double GetSystemTimeFromTicks(uint64_t ticks);
// A tick duration in seconds.
double SystemTicksToSeconds(uint64_t ticks);
// A duration in seconds as ticks, truncated toward zero. Negative or NaN
// durations give 0; durations beyond the range saturate.
uint64_t SecondsToSystemTicks(double seconds);
// The tick value of a time on the GetSystemTime() scale (may precede the base).
uint64_t GetSystemTicksFromTime(double seconds);
// Ticks per second: 1000000000.
uint64_t GetSystemTimeFrequency();

// Ticks are nanoseconds; both are the identity, kept so callers state the unit.
uint64_t NanosecondsFromSystemTicks(uint64_t ticks);
uint64_t SystemTicksFromNanoseconds(uint64_t nanoseconds);
// Truncated; saturates at 4294967295.
uint32_t MillisecondsFromNanoseconds(uint64_t nanoseconds);

// Wall-clock seconds since the Unix epoch.
double GetClockRealtime();
// time().
uint64_t GetGMUnixTime();

// Sleeps `ms` milliseconds, resuming after signals with the remaining time.
void SystemTimeSleep(uint32_t ms);
// Sleeps until GetSystemTime() reaches `seconds`; returns at once when it has.
void SystemTimeSleepUntil(double seconds);

// Local calendar strings.
std::string UnixTimeToDateString(uint64_t unixTime);        // "%Y-%m-%d"
std::string UnixTimeToDateAndTimeString(uint64_t unixTime); // "%Y-%m-%d %I:%M:%S %p"
std::string GetFilenameTimeString();                        // now, "%F-%H-%M-%S"

// The time stamp of a log line, now: "%a %b %d %Y %H:%M:%S.uuuuuu" with the
// microseconds as six digits, or "%a %b %d %H:%M:%S %Y" without them.
std::string GetVRLogTimeString(bool withMicroseconds);
// The same into a caller's buffer, for a given time of day. The calendar part
// is remembered per thread for the current second (and time zone), so a line
// costs little more than the clock read. Returns the length written; 0 when
// the text does not fit (the buffer then holds an empty string).
size_t V_FormatVRLogTimeString(char* dest, size_t destSize, const timeval& now, bool withMicroseconds);

// The next occurrence, at or after `now`, of the local time of day
// hour:minute:second, counted from `now`'s local date (a passed time gets
// 86400 seconds added, not a calendar-day step).
uint64_t GetGMUnixTimeAtNextLocalTime(uint64_t now, int hour, int minute, int second);

// Accumulates running time in float seconds of GetSystemTime().
class CStopwatch
{
public:
    CStopwatch() = default;

    void Reset();
    // A second Start while running keeps the first start.
    void Start();
    // A Stop while stopped does nothing.
    void Stop();
    float GetElapsedSeconds() const;
    int64_t GetElapsedMs() const;
    bool BRunning() const { return m_bRunning; }

private:
    bool m_bRunning = false;
    float m_flStart = 0.0f;
    float m_flAccumulated = 0.0f;
};
