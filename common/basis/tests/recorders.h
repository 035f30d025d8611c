// Keeps the log lines written and the assertions raised while a test runs,
// so the test can check what the code under test reported. Shared by the
// platform layer's tests so each of them does not carry its own copy.
#pragma once

#include "logrouter.h"
#include "vrassert.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace basistest
{
// Every log line while it lives.
class CLogRecorder
{
public:
    CLogRecorder()
    {
        EXPECT_TRUE(m_callback.Initialize(
            [this](ELogLevel level, const char* text, void*)
            {
                std::lock_guard lock(m_mutex);
                m_lines.push_back({level, text});
            },
            nullptr));
    }
    // How many lines contain `text`.
    size_t Count(const std::string& text)
    {
        std::lock_guard lock(m_mutex);
        size_t n = 0;
        for (const auto& line : m_lines)
            n += line.second.find(text) != std::string::npos;
        return n;
    }
    bool Contains(const std::string& text) { return Count(text) > 0; }
    // The lines that contain `text`, in the order they were written.
    std::vector<std::string> Containing(const std::string& text)
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> found;
        for (const auto& line : m_lines)
            if (line.second.find(text) != std::string::npos)
                found.push_back(line.second);
        return found;
    }
    size_t Size()
    {
        std::lock_guard lock(m_mutex);
        return m_lines.size();
    }
    bool Has(const std::string& text, ELogLevel level)
    {
        std::lock_guard lock(m_mutex);
        for (const auto& line : m_lines)
            if (line.first == level && line.second.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<ELogLevel, std::string>> m_lines;
    CLogCallback m_callback;
};

// Counts the assertions raised while it lives and keeps their texts.
class CAssertCounter
{
public:
    CAssertCounter()
    {
        EXPECT_TRUE(m_callback.Initialize(
            [this](const char* message, const char*, unsigned, bool, void*, bool*)
            {
                std::lock_guard lock(m_mutex);
                m_messages.emplace_back(message);
            },
            nullptr));
    }
    size_t Count()
    {
        std::lock_guard lock(m_mutex);
        return m_messages.size();
    }
    std::vector<std::string> Messages()
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
    CAssertCallback m_callback;
};
} // namespace basistest
