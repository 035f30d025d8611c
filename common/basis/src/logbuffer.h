// The in-memory ring of recent log messages. It is one of the router's sinks
// and keeps the newest routed messages up to a byte limit, so that a console
// opened late or a crash report can still show what was logged before.
#pragma once

#include "logrouter.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// Milliseconds since the system time base, low 32 bits: the time stamp of
// buffered messages and of log-file listeners.
uint32_t GetLogTimestampMs();

struct BufferedLogMessage_t
{
    uint32_t m_unTimestampMs = 0;
    ELogLevel m_eLevel = ELogLevel::Info;
    std::string m_sText; // as routed, so ending in a newline
};

class CLogBuffer
{
public:
    // The ring, created and registered with the process-wide router on first
    // call; it lives until the process ends.
    static CLogBuffer* GetInstance();
    // The ring if it was created, else null; never creates it (usable on a
    // crashing thread, which must not allocate or register callbacks).
    static CLogBuffer* GetExistingInstance();

    // Sets the byte limit and discards what exceeds it. A limit of 0 keeps
    // nothing; it is reported once as an assertion.
    void SetBufferLimit(size_t limit);
    // Drops the oldest messages while the buffered size exceeds the limit by
    // at least the oldest message's size; the ring may stay above the limit by
    // less than one message.
    void DiscardExcessLogBuffering();
    std::vector<BufferedLogMessage_t> CopyLogBuffer();
    // Writes the newest messages that fit, oldest first, zero-terminated.
    // Returns the number of characters written (0 when not even the newest
    // message fits).
    size_t DumpLogBufferToBuffer(char* buffer, size_t size);

    // Messages above this level are not kept.
    void SetMaxLogLevel(ELogLevel level);
    ELogLevel GetMaxLogLevel();
    // Sum over the messages of text length + 1.
    size_t GetBufferedSize();
    size_t GetBufferLimit();

    // A size of 64 KiB, level Info; registers with `router` (null: the
    // process-wide one). Separate instances exist for tests.
    explicit CLogBuffer(CLog* router = nullptr);
    ~CLogBuffer();
    CLogBuffer(const CLogBuffer&) = delete;
    CLogBuffer& operator=(const CLogBuffer&) = delete;

    static constexpr size_t kDefaultLimit = 0x10000;

private:
    void OnMessage(ELogLevel level, const char* text);
    // Under m_mutex. True when a zero limit must now be reported, which the
    // caller does after releasing m_mutex: the report is routed back into this
    // ring, and taking the router's lock while holding the ring's would invert
    // the order in which routing takes them.
    bool DiscardExcessLocked();
    void ReportZeroLimit();

    CLogCallback m_callback;
    std::recursive_mutex m_mutex;
    std::deque<BufferedLogMessage_t> m_messages;
    size_t m_nMaxLogBufferingSize = kDefaultLimit;
    size_t m_nBufferedSize = 0;
    ELogLevel m_eMaxLevel = ELogLevel::Info;
    bool m_bZeroLimitReported = false;
};
