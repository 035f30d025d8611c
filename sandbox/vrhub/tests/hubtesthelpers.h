// Shared pieces of the hub's tests: a private namespace and home for each
// test process, a hub started from the build's runtime tree, the test peer
// program, and a control connection that speaks the hub protocol directly.
#pragma once

#include "childprocess.h"
#include "hubclient.h"
#include "hubcontrolconnect.h"
#include "isolation.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

namespace hubtest
{
inline std::string BinPath(const std::string& name)
{
    return std::string(DIVIDIV_BIN_DIR) + "/" + name;
}

inline std::string ScenarioPath(const std::string& name)
{
    return std::string(DIVIDIV_BIN_DIR) + "/../../scenarios/" + name;
}

inline std::string MakeTempDir()
{
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/hubtest_XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

inline bool WriteText(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// A control connection, as ambrixctl has one; launch reports are kept.
class CControl
{
public:
    bool Connect()
    {
        return ConnectControl(
            m_connection,
            [this](uint32_t type, const std::vector<uint8_t>& payload) { OnPush(type, payload); }, "hubtest");
    }
    uint32_t PostEvent(uint32_t pid, uint32_t type, uint32_t device, uint64_t data,
                       std::string* text = nullptr)
    {
        hub::CHubWriter request;
        request.U32(pid).U32(type).U32(device).U64(data);
        return m_connection.RequestResult(hub::Msg_PostEvent, request, text, hub::HubStatus_Failed);
    }
    uint32_t Request(uint32_t type, const hub::CHubWriter& payload, std::string* text = nullptr)
    {
        return m_connection.RequestResult(type, payload, text, hub::HubStatus_Failed);
    }
    // The next launch report whose "event" is not "launched".
    Json::Value NextReport(unsigned timeoutMs = 20000)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !m_reports.empty(); });
        if (m_reports.empty())
            return Json::Value();
        Json::Value report = m_reports.front();
        m_reports.pop_front();
        return report;
    }
    std::vector<std::string> ConsoleLines()
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    bool WaitForConsoleLines(size_t count, unsigned timeoutMs = 10000)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_lines.size() >= count; });
    }
    hub::CHubConnection& Connection() { return m_connection; }

private:
    void OnPush(uint32_t type, const std::vector<uint8_t>& payload)
    {
        hub::CHubReader reader(payload);
        std::lock_guard lock(m_mutex);
        if (type == hub::Msg_LaunchReport)
        {
            Json::Value report;
            Json::Reader().parse(reader.Str(), report);
            if (report["event"].asString() != "launched")
                m_reports.push_back(report);
        }
        else if (type == hub::Msg_ConsoleLine)
        {
            const uint64_t console = reader.U64();
            const uint32_t pid = reader.U32();
            const std::string logName = reader.Str();
            const uint32_t timeMs = reader.U32();
            const int32_t level = reader.I32();
            const std::string text = reader.Str();
            m_lines.push_back(std::to_string(console) + " " + std::to_string(pid) + " " + logName + " " +
                              std::to_string(timeMs) + " " + std::to_string(level) + " " + text);
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Json::Value> m_reports;
    std::vector<std::string> m_lines;
    // Last, so that it is destroyed first: its receiver thread calls OnPush,
    // which uses the members above.
    hub::CHubConnection m_connection;
};

// Every test moves into private namespaces and gets a home of its own.
class HubTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(testsupport::EnterPrivateNamespaces(&error)) << error;
        m_home = MakeTempDir();
        ASSERT_FALSE(m_home.empty());
    }
    void TearDown() override
    {
        // A hub stopped by SIGTERM ends cleanly (and, under the sanitizers,
        // without leaks).
        const int code = m_hub.Stop();
        if (m_hub.Pid() > 0 && !m_bHubMayDie)
        {
            EXPECT_EQ(code, 0) << m_hub.Output();
        }
        if (!m_home.empty())
            std::system(("rm -rf '" + m_home + "'").c_str());
    }

    bool StartHub(const std::string& scenario = ScenarioPath("default.json"),
                  std::vector<std::string> extra = {})
    {
        std::vector<std::string> argv = {BinPath("vrhub"), "--scenario", scenario, "--home", m_home};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return m_hub.Start(argv) && m_hub.WaitForOutput("vrhub: ready");
    }

    std::string m_home;
    testsupport::CChildProcess m_hub;
    bool m_bHubMayDie = false;
};
} // namespace hubtest
