#include "tracemarkers.h"

#include "systemtime.h"
#include "threadtools.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace
{
constexpr double kRetryIntervalSeconds = 5.0;

// The marker descriptor (-1 while closed) and the last failed open attempt.
// Atomics, so that the common cases (open, or closed and not yet due for
// another attempt) take no lock.
std::atomic<int> s_markerFd{-1};
std::atomic<bool> s_bOpenAttempted{false};
std::atomic<double> s_lastOpenAttempt{0.0};

// Serialises open attempts; the files to try. Never destroyed, so markers
// written from other units' static destructors stay safe.
struct MarkerFiles_t
{
    CThreadMutex mutex;
    std::string paths[2] = {"/sys/kernel/debug/tracing/trace_marker", "/sys/kernel/tracing/trace_marker"};
};

MarkerFiles_t& MarkerFiles()
{
    static MarkerFiles_t* s_pFiles = new MarkerFiles_t;
    return *s_pFiles;
}

// The first attempt happens at once; later ones once the interval has passed
// since the previous failure. A time that went backwards (the time base was
// moved) also allows an attempt rather than blocking markers until it
// catches up.
bool BOpenAttemptDue()
{
    if (!s_bOpenAttempted.load(std::memory_order_acquire))
        return true;
    double elapsed = GetSystemTime() - s_lastOpenAttempt.load(std::memory_order_relaxed);
    return elapsed >= kRetryIntervalSeconds || elapsed < 0.0;
}

// The marker descriptor, opening it when an attempt is due; -1 when markers
// cannot be written now.
int AcquireMarkerFd()
{
    int fd = s_markerFd.load(std::memory_order_acquire);
    if (fd != -1 || !BOpenAttemptDue())
        return fd;

    MarkerFiles_t& files = MarkerFiles();
    std::lock_guard lock(files.mutex);
    fd = s_markerFd.load(std::memory_order_acquire);
    if (fd != -1 || !BOpenAttemptDue())
        return fd;

    for (const std::string& path : files.paths)
    {
        if (path.empty())
            continue;
        do
        {
            fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        } while (fd == -1 && errno == EINTR);
        if (fd != -1)
            break;
    }
    if (fd != -1)
        s_markerFd.store(fd, std::memory_order_release);
    // Recorded only now: a thread that found the descriptor closed while
    // this open was under way must wait for its outcome on the lock, not
    // take the attempt for a failed one and drop its marker.
    s_lastOpenAttempt.store(GetSystemTime(), std::memory_order_relaxed);
    s_bOpenAttempted.store(true, std::memory_order_release);
    return fd;
}

// Writes all of `text`, continuing after partial writes, until done or a
// write fails.
void WriteMarker(int fd, const char* text, size_t length)
{
    while (length > 0)
    {
        ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

const char* OrEmpty(const char* text)
{
    return text ? text : "";
}

std::atomic<uint64_t> s_nextEventId{1};
} // namespace

void EventWriteString(const char* text, EVRTraceEvent /*event*/)
{
    int fd = AcquireMarkerFd();
    if (fd == -1 || !text)
        return;
    WriteMarker(fd, text, strlen(text));
}

void EventWriteStringF(const char* format, ...)
{
    int fd = AcquireMarkerFd();
    if (fd == -1 || !format)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n < 0)
        return;
    WriteMarker(fd, text, strlen(text));
}

void EventWriteStringBeginEnd(bool begin, const char* name, const char* file, const char* text, uint64_t id)
{
    int fd = AcquireMarkerFd();
    if (fd == -1)
        return;
    char line[512];
    int n = snprintf(line, sizeof(line), "[%s] %s=%" PRIu64 " tgid=%d file=%s %s", OrEmpty(name),
                     begin ? "begin_ctx" : "end_ctx", id, ThreadGetCurrentProcessId(), OrEmpty(file),
                     OrEmpty(text));
    if (n < 0)
        return;
    WriteMarker(fd, line, strlen(line));
}

void EventWriteStringBegin(const char* name, const char* file, const char* text, uint64_t id)
{
    EventWriteStringBeginEnd(true, name, file, text, id);
}

void EventWriteStringEnd(const char* name, const char* file, const char* text, uint64_t id)
{
    EventWriteStringBeginEnd(false, name, file, text, id);
}

uint64_t GetNextEventId()
{
    return s_nextEventId.fetch_add(1, std::memory_order_relaxed);
}

CScopedEventDuration::CScopedEventDuration(const char* name, const char* file, const char* format, ...)
    : m_pchName(name), m_pchFile(file), m_unId(0)
{
    m_szText[0] = '\0';
    if (!format)
        return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(m_szText, sizeof(m_szText), format, args);
    va_end(args);
    if (n < 0)
        m_szText[0] = '\0';
    m_unId = GetNextEventId();
    EventWriteStringBegin(m_pchName, m_pchFile, m_szText, m_unId);
}

CScopedEventDuration::~CScopedEventDuration()
{
    if (m_unId != 0)
        EventWriteStringEnd(m_pchName, m_pchFile, m_szText, m_unId);
}

const char* ALBasename(const char* path)
{
    if (!path)
        return "";
    int separators = 0;
    for (const char* p = path + strlen(path); p != path;)
    {
        --p;
        if (*p == '/' || *p == '\\')
        {
            if (++separators == 3)
                return p + 1;
        }
    }
    return path;
}

bool VrInitGpuProfiling()
{
    return true;
}

namespace tracemarkers_detail
{
void SetMarkerPathsForTesting(const char* primary, const char* fallback)
{
    MarkerFiles_t& files = MarkerFiles();
    std::lock_guard lock(files.mutex);
    files.paths[0] = OrEmpty(primary);
    files.paths[1] = OrEmpty(fallback);
    int fd = s_markerFd.exchange(-1, std::memory_order_acq_rel);
    if (fd != -1)
        close(fd);
    s_bOpenAttempted.store(false, std::memory_order_release);
}
} // namespace tracemarkers_detail
