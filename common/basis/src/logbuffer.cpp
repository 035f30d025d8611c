#include "logbuffer.h"

#include "systemtime.h"
#include "vrassert.h"

#include <atomic>
#include <cstring>

namespace
{
// Set once the ring exists, for readers that must not create it.
std::atomic<CLogBuffer*> s_pCreatedInstance{nullptr};
} // namespace

uint32_t GetLogTimestampMs()
{
    double ms = GetSystemTime() * 1000.0;
    return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

CLogBuffer* CLogBuffer::GetInstance()
{
    // Thread-safe creation of exactly one ring. Never destroyed, so logging
    // from static destructors of other units cannot reach a dead ring.
    static CLogBuffer* s_pInstance = []
    {
        CLogBuffer* instance = new CLogBuffer();
        s_pCreatedInstance.store(instance);
        return instance;
    }();
    return s_pInstance;
}

CLogBuffer* CLogBuffer::GetExistingInstance()
{
    return s_pCreatedInstance.load();
}

CLogBuffer::CLogBuffer(CLog* router) : m_callback(router)
{
    m_callback.Initialize([this](ELogLevel level, const char* text, void*) { OnMessage(level, text); },
                          nullptr);
}

CLogBuffer::~CLogBuffer()
{
    // Unregister before the members go: a message routed meanwhile on another
    // thread must not reach a half-destroyed ring.
    if (m_callback.Owner())
        m_callback.Owner()->RemoveCallback(&m_callback);
}

void CLogBuffer::OnMessage(ELogLevel level, const char* text)
{
    bool report;
    {
        std::lock_guard lock(m_mutex);
        if (level > m_eMaxLevel)
            return;
        BufferedLogMessage_t& message = m_messages.emplace_back();
        message.m_unTimestampMs = GetLogTimestampMs();
        message.m_eLevel = level;
        message.m_sText = text;
        m_nBufferedSize += message.m_sText.size() + 1;
        report = DiscardExcessLocked();
    }
    if (report)
        ReportZeroLimit();
}

bool CLogBuffer::DiscardExcessLocked()
{
    if (m_nBufferedSize <= m_nMaxLogBufferingSize)
        return false;
    if (m_nMaxLogBufferingSize == 0)
    {
        // Keep nothing. Report once: the report itself is routed back into
        // this ring and must be dropped silently rather than reported again.
        m_messages.clear();
        m_nBufferedSize = 0;
        bool report = !m_bZeroLimitReported;
        m_bZeroLimitReported = true;
        return report;
    }
    size_t excess = m_nBufferedSize - m_nMaxLogBufferingSize;
    while (!m_messages.empty())
    {
        size_t size = m_messages.front().m_sText.size() + 1;
        if (size > excess)
            break;
        excess -= size;
        m_nBufferedSize -= size;
        m_messages.pop_front();
    }
    return false;
}

void CLogBuffer::ReportZeroLimit()
{
    size_t limit = GetBufferLimit();
    VR_ASSERT_MSG(limit > 0, "m_nMaxLogBufferingSize > 0");
}

void CLogBuffer::DiscardExcessLogBuffering()
{
    bool report;
    {
        std::lock_guard lock(m_mutex);
        report = DiscardExcessLocked();
    }
    if (report)
        ReportZeroLimit();
}

void CLogBuffer::SetBufferLimit(size_t limit)
{
    bool report;
    {
        std::lock_guard lock(m_mutex);
        m_nMaxLogBufferingSize = limit;
        m_bZeroLimitReported = false;
        report = DiscardExcessLocked();
    }
    if (report)
        ReportZeroLimit();
}

std::vector<BufferedLogMessage_t> CLogBuffer::CopyLogBuffer()
{
    std::lock_guard lock(m_mutex);
    return std::vector<BufferedLogMessage_t>(m_messages.begin(), m_messages.end());
}

size_t CLogBuffer::DumpLogBufferToBuffer(char* buffer, size_t size)
{
    std::lock_guard lock(m_mutex);
    if (!buffer || size == 0 || m_messages.empty())
        return 0;
    // Walk back from the newest message while each fits in what remains,
    // keeping one byte for the terminating zero.
    size_t space = size - 1;
    size_t first = m_messages.size();
    while (first > 0)
    {
        size_t length = m_messages[first - 1].m_sText.size();
        if (length >= space)
            break;
        space -= length;
        --first;
    }
    size_t written = 0;
    for (size_t i = first; i < m_messages.size(); ++i)
    {
        const std::string& text = m_messages[i].m_sText;
        memcpy(buffer + written, text.data(), text.size());
        written += text.size();
        buffer[written] = '\0';
    }
    return written;
}

void CLogBuffer::SetMaxLogLevel(ELogLevel level)
{
    std::lock_guard lock(m_mutex);
    m_eMaxLevel = level;
}

ELogLevel CLogBuffer::GetMaxLogLevel()
{
    std::lock_guard lock(m_mutex);
    return m_eMaxLevel;
}

size_t CLogBuffer::GetBufferedSize()
{
    std::lock_guard lock(m_mutex);
    return m_nBufferedSize;
}

size_t CLogBuffer::GetBufferLimit()
{
    std::lock_guard lock(m_mutex);
    return m_nMaxLogBufferingSize;
}
