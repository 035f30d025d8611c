// Timing annotations for system-wide tracing. Each marker is a line of text
// written to the kernel's ftrace marker file, so that it shows up in a kernel
// trace next to scheduler and GPU events. Begin/end pairs carry an id that is
// unique within the process; CScopedEventDuration writes such a pair around a
// block. Without tracing (no tracefs, no permission) a marker costs one check
// of an atomic descriptor, and the file is tried again at most every 5 s.
#pragma once

#include <cstdint>

// Passed with each marker; it does not change what is written.
enum EVRTraceEvent : int32_t
{
    VRTraceEvent_Generic = 0,
};

// Writes `text` as one marker (no newline is added; the kernel ends the line).
void EventWriteString(const char* text, EVRTraceEvent event = VRTraceEvent_Generic);

// Formats into 512 bytes (longer text is cut) and writes that.
void EventWriteStringF(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes "[name] begin_ctx=id tgid=pid file=file text", or end_ctx when
// `begin` is false. Null strings are written as empty ones.
void EventWriteStringBeginEnd(bool begin, const char* name, const char* file, const char* text, uint64_t id);
void EventWriteStringBegin(const char* name, const char* file, const char* text, uint64_t id);
void EventWriteStringEnd(const char* name, const char* file, const char* text, uint64_t id);

// 1, 2, 3, ... across all threads of the process.
uint64_t GetNextEventId();

// Writes the begin marker on construction and the matching end marker on
// destruction, with one new id. A null format writes neither.
class CScopedEventDuration
{
public:
    CScopedEventDuration(const char* name, const char* file, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    ~CScopedEventDuration();
    CScopedEventDuration(const CScopedEventDuration&) = delete;
    CScopedEventDuration& operator=(const CScopedEventDuration&) = delete;

private:
    char m_szText[512];
    const char* m_pchName;
    const char* m_pchFile;
    uint64_t m_unId;
};

// The last three components of `path` ("/" or "\\" separated), pointing into
// `path`; the whole path when it has fewer than three separators. Null gives "".
const char* ALBasename(const char* path);

// Nothing to set up on this platform: true.
bool VrInitGpuProfiling();

namespace tracemarkers_detail
{
// Replaces the two marker files tried in order (null: not tried), closes the
// current descriptor and forgets earlier attempts, so that the next marker
// tries to open at once. For tests.
void SetMarkerPathsForTesting(const char* primary, const char* fallback);
} // namespace tracemarkers_detail
