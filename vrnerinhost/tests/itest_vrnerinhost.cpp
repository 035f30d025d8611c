// The host as a real process in the sandbox runtime: the hub launches it as
// the runtime would and reports how its start-up went (result from the
// shared state block, exit code); the test talks to it through the hub
// (mailbox, consoles, events). Each test runs in private namespaces with a
// private copy of the runtime tree, so screenshots, logs and the version
// file are its own.
#include "hostcontrol.h"
#include "hubtesthelpers.h"

#include "ambrix_api.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using nerintest::CHostControl;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace
{
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// "YYYY-MM-DD-AM_hh_mm_ss-<id>.png" (or PM), hours 01-12.
bool BIsDumpFileName(const std::string& name)
{
    const char* shape = "dddd-dd-dd-XM_dd_dd_dd-";
    if (name.size() <= strlen(shape) + 4 || name.compare(name.size() - 4, 4, ".png") != 0)
        return false;
    for (size_t i = 0; shape[i]; ++i)
    {
        const char want = shape[i], have = name[i];
        if ((want == 'd' && !isdigit(uint8_t(have))) || (want == 'X' && have != 'A' && have != 'P') ||
            (want != 'd' && want != 'X' && want != have))
            return false;
    }
    const int hour = std::stoi(name.substr(14, 2));
    const std::string id = name.substr(strlen(shape), name.size() - 4 - strlen(shape));
    return hour >= 1 && hour <= 12 && !id.empty() &&
           std::all_of(id.begin(), id.end(), [](char c) { return isdigit(uint8_t(c)) != 0; });
}

// Exit statuses are the low byte of the start-up result.
int ExitStatusOf(int result)
{
    return result & 0xff;
}

class VRNerinHostProcess : public hubtest::HubTest
{
protected:
    void SetUp() override
    {
        HubTest::SetUp();
        m_runtime = m_home + "/runtime";
        m_bin = m_runtime + "/bin/linux64";
        m_scenario = m_home + "/scenario.json";
        m_journal = m_home + "/journal.txt";
    }

    // A private runtime tree: the hub, the host and their libraries,
    // optionally without the frame-pipeline library or the version file.
    void CopyRuntime(bool withNerin = true, bool withVersion = true)
    {
        fs::create_directories(m_bin);
        for (const char* file :
             {"vrhub", "vrnerinhost", "libambrix_api.so", "libquarn_api.so", "libnerin.so"})
        {
            if (!withNerin && std::string(file) == "libnerin.so")
                continue;
            fs::copy_file(std::string(DIVIDIV_BIN_DIR) + "/" + file, m_bin + "/" + file);
        }
        if (withVersion)
            fs::copy_file(std::string(DIVIDIV_BIN_DIR) + "/../version.txt", m_runtime + "/bin/version.txt");
    }

    // The default scenario with `dividiv` settings and top-level keys
    // changed, and a "nerin" section for the library (journal added).
    void WriteScenario(const Json::Value& changes, Json::Value nerin = Json::Value(Json::objectValue))
    {
        Json::Value scenario;
        ASSERT_TRUE(Json::Reader().parse(
            ReadFile(std::string(DIVIDIV_SOURCE_DIR) + "/sandbox/scenarios/default.json"), scenario));
        for (const std::string& key : changes.getMemberNames())
        {
            if (key == "dividiv")
                for (const std::string& setting : changes[key].getMemberNames())
                    scenario["settings"]["dividiv"][setting] = changes[key][setting];
            else
                scenario[key] = changes[key];
        }
        nerin["journal"] = m_journal;
        scenario["nerin"] = nerin;
        std::ofstream(m_scenario) << scenario.toStyledString();
    }

    void StartSandbox(const Json::Value& changes = Json::Value(Json::objectValue),
                      const Json::Value& nerin = Json::Value(Json::objectValue), bool withNerin = true,
                      bool withVersion = true)
    {
        CopyRuntime(withNerin, withVersion);
        WriteScenario(changes, nerin);
        ASSERT_TRUE(m_hub.Start({m_bin + "/vrhub", "--scenario", m_scenario, "--home", m_home + "/home"},
                                {"NERIN_SCENARIO=" + m_scenario,
                                 // The address sanitizer's dlopen hides the host's
                                 // own run path; the library path stands in.
                                 "LD_LIBRARY_PATH=" + m_bin}));
        ASSERT_TRUE(m_hub.WaitForOutput("vrhub: ready")) << m_hub.Output();
        ASSERT_TRUE(m_control.Connect());
    }

    // Launches the host; the first report after the launch.
    Json::Value LaunchHost()
    {
        std::string text;
        EXPECT_EQ(m_control.Launch(m_bin + "/vrnerinhost", &text), 0u) << text;
        return m_control.NextReport();
    }

    std::string HostLog() const { return ReadFile(m_home + "/home/logs/vrnerinhost.txt"); }
    std::string Journal() const { return ReadFile(m_journal); }

    // Posts `type` to the process once it is connected.
    void PostTo(uint32_t pid, uint32_t type, uint64_t data = 0)
    {
        uint32_t status = hub::HubStatus_NotFound;
        for (int attempt = 0; attempt < 500 && status == hub::HubStatus_NotFound; ++attempt)
        {
            status = m_control.PostEvent(pid, type, data);
            if (status == hub::HubStatus_NotFound)
                usleep(10000);
        }
        EXPECT_EQ(status, 0u);
    }

    std::vector<std::string> Screenshots() const
    {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(m_runtime + "/screenshots", ignored))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string m_runtime, m_bin, m_scenario, m_journal;
    CHostControl m_control;
};

Json::Value Object(const char* text)
{
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

// ---------------------------------------------------------------------------
// Start-up failures: result in the block when the event is signalled, exit
// code, log lines.

struct FailureCase_t
{
    const char* name;
    const char* changes;
    const char* nerin;
    bool withNerin;
    int result;
    std::vector<std::string> logged;
    std::vector<std::string> notLogged; // "NERIN_..." entries: not in the library's journal
};

void PrintTo(const FailureCase_t& c, std::ostream* out)
{
    *out << c.name;
}

class VRNerinHostFailure : public VRNerinHostProcess, public ::testing::WithParamInterface<FailureCase_t>
{
};

TEST_P(VRNerinHostFailure, ReportsTheResultAndExitsWithIt)
{
    const FailureCase_t& c = GetParam();
    StartSandbox(Object(c.changes), Object(c.nerin), c.withNerin);
    Json::Value report = LaunchHost();
    ASSERT_EQ(report["event"].asString(), "startupFailed") << report.toStyledString() << m_hub.Output();
    EXPECT_EQ(report["result"].asInt(), c.result);
    report = m_control.NextReport();
    EXPECT_EQ(report["event"].asString(), "exited");
    EXPECT_EQ(report["exitCode"].asInt(), ExitStatusOf(c.result));
    const std::string log = HostLog();
    EXPECT_THAT(log, HasSubstr("VR nerin host (v2.14.5 ("));
    for (const auto& line : c.logged)
        EXPECT_THAT(log, HasSubstr(line));
    // Library entries are looked for in the library's journal, the rest in the log.
    for (const auto& line : c.notLogged)
        EXPECT_THAT(line.rfind("NERIN_", 0) == 0 ? Journal() : log, Not(HasSubstr(line)));
    // Failed start-ups neither stop nor shut the library down.
    EXPECT_THAT(Journal(), Not(HasSubstr("NERIN_Shutdown")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, VRNerinHostFailure,
    ::testing::Values(
        FailureCase_t{
            "Disabled",
            R"({"dividiv": {"useNerin": false}})",
            "{}",
            true,
            -221,
            {"[Error] - vrnerinhost started, but it's disabled. Exiting before starting nerin itself"},
            {"Initialization failed with", "NERIN_CreateInstance"}},
        FailureCase_t{"NoSystemInterface",
                      R"({"missingInterfaces": ["IVRSystem_023"]})",
                      "{}",
                      true,
                      105,
                      {"[Error] - VR_Init failed with VRInitError_Init_InterfaceNotFound"},
                      {"Initialization failed with"}},
        // Interfaces the host uses without further checks: refused like a missing system interface.
        FailureCase_t{"NoSettingsInterface",
                      R"({"missingInterfaces": ["IVRSettings_003"]})",
                      "{}",
                      true,
                      105,
                      {"[Error] - Runtime does not offer the required interface IVRSettings_003",
                       "[Error] - VR_Init failed with VRInitError_Init_InterfaceNotFound"},
                      {"NERIN_CreateInstance"}},
        FailureCase_t{"RuntimeConnectionFails",
                      R"({"initError": 108})",
                      "{}",
                      true,
                      108,
                      {"[Error] - VR_Init failed with VRInitError_Init_HmdNotFound"},
                      {}},
        FailureCase_t{
            "LibraryMissing", "{}", "{}", false, -1, {"[Error] - Initialization failed with: Failure"}, {}},
        FailureCase_t{"LibraryInitializeFails",
                      "{}",
                      R"({"results": {"NERIN_Initialize": -212}})",
                      true,
                      -212,
                      {"[Error] - Initialization failed with: VulkanCreateInstanceFailed"},
                      {}},
        FailureCase_t{"UnknownLibraryResult",
                      "{}",
                      R"({"results": {"NERIN_CreateInstance": -5}})",
                      true,
                      -5,
                      {"[Error] - Initialization failed with: <unknown>"},
                      {}},
        FailureCase_t{"RunFails",
                      "{}",
                      R"({"results": {"NERIN_Run": -1}})",
                      true,
                      -220,
                      {},
                      {"Initialization failed with"}},
        FailureCase_t{"NoDisplay",
                      "{}",
                      R"({"displaySubsystems": []})",
                      true,
                      -210,
                      {"[Error] - Initialization failed with: NoValidDisplays"},
                      {}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(VRNerinHostProcess, MissingVersionFileStillGivesTheBanner)
{
    StartSandbox(Object(R"({"dividiv": {"useNerin": false}})"), Object("{}"), true, false);
    Json::Value report = LaunchHost();
    ASSERT_EQ(report["event"].asString(), "startupFailed");
    const std::string log = HostLog();
    EXPECT_THAT(log, HasSubstr("[Warning] - Unable to read version file."));
    EXPECT_THAT(log, HasSubstr("VR nerin host (v2.14.5 (1)) starting up"));
}

// ---------------------------------------------------------------------------
// A successful start, debug commands, a dump, consoles and the quit event.

TEST_F(VRNerinHostProcess, RunsServesAndQuitsCleanly)
{
    StartSandbox();
    Json::Value report = LaunchHost();
    ASSERT_EQ(report["event"].asString(), "started") << report.toStyledString() << m_hub.Output();
    EXPECT_EQ(report["result"].asInt(), 0);
    // The event came only after the library was running.
    EXPECT_THAT(Journal(), HasSubstr("NERIN_Run 0"));
    EXPECT_THAT(Journal(), HasSubstr("panelMask=1 vignette=0.500"));
    const uint32_t pid = uint32_t(report["pid"].asInt());

    // A second copy leaves at once with 0 and touches nothing.
    {
        const std::string logBefore = HostLog();
        testsupport::CChildProcess second;
        ASSERT_TRUE(second.Start({m_bin + "/vrnerinhost"}));
        EXPECT_EQ(second.Wait(10000), 0);
        EXPECT_EQ(HostLog().find("startup with PID=", logBefore.size()), std::string::npos);
        EXPECT_THAT(Journal(), Not(HasSubstr("NERIN_Initialize 0 display=Sandbox HMD estimator=0")));
    }

    // Debug commands.
    Json::Value request;
    request["type"] = "get_debug_commands";
    request["message_id"] = 41;
    ASSERT_EQ(m_control.SendToHost(request), 0u);
    Json::Value answer = m_control.NextMessage();
    EXPECT_EQ(answer["type"].asString(), "get_debug_commands_response") << answer.toStyledString();
    EXPECT_EQ(answer["message_id"].asInt(), 41);
    ASSERT_EQ(answer["commands"].size(), 1u);
    EXPECT_EQ(answer["commands"][0]["command"].asString(), "nerin_dump_history");

    // A dump: one PNG per recorded frame, "<stamp>-<frame>.png".
    usleep(300 * 1000); // let the frame thread record some frames
    request = Json::Value();
    request["type"] = "nerin_dump_history";
    ASSERT_EQ(m_control.SendToHost(request), 0u);
    // Encoding the images may take a while in a sanitizer build.
    std::string dumpLine;
    for (int i = 0; i < 3000 && dumpLine.empty(); ++i)
    {
        const std::string journal = Journal();
        const size_t at = journal.find("NERIN_DumpHistory wrote ");
        if (at != std::string::npos)
            dumpLine = journal.substr(at, journal.find('\n', at) - at);
        else
            usleep(10000);
    }
    ASSERT_FALSE(dumpLine.empty()) << Journal();
    const size_t written = std::stoul(dumpLine.substr(strlen("NERIN_DumpHistory wrote ")));
    EXPECT_GT(written, 0u);
    const auto files = Screenshots();
    EXPECT_EQ(files.size(), written);
    for (const auto& file : files)
    {
        EXPECT_TRUE(BIsDumpFileName(file)) << file;
        EXPECT_EQ(ReadFile(m_runtime + "/screenshots/" + file).substr(1, 3), "PNG");
    }

    // A console gets the buffered lines, then live ones.
    hub::CHubWriter open;
    open.U32(pid);
    std::string consoleText;
    ASSERT_EQ(m_control.Request(hub::Msg_ConsoleOpen, open, &consoleText), 0u);
    EXPECT_TRUE(m_control.WaitForConsoleLine("VR nerin host (v2.14.5")) << "replay";
    PostTo(pid, vr::VREvent_TrackedDeviceActivated);
    EXPECT_TRUE(m_control.WaitForConsoleLine("nerin: headset activated")) << "live line";
    hub::CHubWriter close;
    close.U64(std::stoull(consoleText));
    EXPECT_EQ(m_control.Request(hub::Msg_ConsoleClose, close), 0u);

    // Quit: exit code 0 after stopping and shutting the library down in order.
    PostTo(pid, vr::VREvent_Quit);
    report = m_control.NextReport();
    EXPECT_EQ(report["event"].asString(), "exited");
    EXPECT_EQ(report["exitCode"].asInt(), 0);
    EXPECT_THAT(HostLog(), HasSubstr("Received quit message."));
    const std::string journal = Journal();
    size_t previous = journal.find("NERIN_Run 0");
    for (const char* step :
         {"NERIN_Stop 0", "NERIN_Shutdown 0", "NERIN_DestroyMotionEstimator 0", "NERIN_ReleaseDisplay 0",
          "NERIN_DestroyDisplayFactory 0", "NERIN_DestroyInstance 0"})
    {
        const size_t at = journal.find(step, previous);
        EXPECT_NE(at, std::string::npos) << step << "\n" << journal;
        previous = at;
    }
}
} // namespace
