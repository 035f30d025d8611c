// Launch and report: the hub starts the test peer as a system process, waits
// for its start-up event, reads a failed start-up's result from the shared
// state block and reports the exit code.
#include "hubtesthelpers.h"

#include "ambrix_api.h"

using hubtest::HubTest;

namespace
{
// Builds a JSON request naming the test peer and its arguments, serialises it with FastWriter into
// one string in the payload, and returns the hub's status for Msg_Launch. The hub's reply text
// goes to text. A startupTimeoutMs of zero leaves the key out, so the request carries no timeout
// of its own.
uint32_t Launch(hubtest::CControl& control, const std::vector<std::string>& args, std::string* text,
                uint32_t startupTimeoutMs = 0)
{
    Json::Value request;
    request["program"] = "hubtest_peer";
    // args is set to an empty array first, so a launch with no arguments still sends "args": []
    // instead of leaving the key out.
    request["args"] = Json::Value(Json::arrayValue);
    for (const auto& arg : args)
        request["args"].append(arg);
    if (startupTimeoutMs)
        request["startupTimeoutMs"] = startupTimeoutMs;
    hub::CHubWriter payload;
    payload.Str(Json::FastWriter().write(request));
    return control.Request(hub::Msg_Launch, payload, text);
}

// Each case yields two reports in order on the control connection: first the start-up outcome,
// then the exit. The one exception is exitedDuringStartup, whose single report already holds the
// exit code.
TEST_F(HubTest, LaunchedProgramsReportStartUpAndExit)
{
    ASSERT_TRUE(StartHub());
    hubtest::CControl control;
    ASSERT_TRUE(control.Connect());

    struct Case
    {
        std::vector<std::string> args;
        const char* startupEvent;
        int result;   // start-up result, when reported
        int exitCode; // -1: the program waits for the quit event
        uint32_t timeoutMs;
    };
    // In the first case the peer reports start-up result -221 and then exits with 35. The hub
    // reports startupFailed with result -221, then exited with 35. In the last case the peer never
    // signals within the 300 ms given, so the outcome is startupTimedOut. An exitCode of -1 marks
    // a peer that keeps running until this test posts the quit event.
    const Case cases[] = {
        {{"startup", "-221", "35"}, "startupFailed", -221, 35, 0},
        // The block is cleared before each launch: no stale failure.
        {{"startup", "0", "0", "wait"}, "started", 0, -1, 0},
        // Signalled, then ended at once: it still started.
        {{"startup", "0", "7"}, "started", 0, 7, 0},
        {{"silent-exit", "3"}, "exitedDuringStartup", 0, 3, 0},
        {{"events"}, "startupTimedOut", 0, -1, 300},
    };
    for (const Case& c : cases)
    {
        std::string text;
        ASSERT_EQ(Launch(control, c.args, &text, c.timeoutMs), 0u) << text;
        Json::Value report = control.NextReport();
        ASSERT_EQ(report["event"].asString(), c.startupEvent) << c.args[0];
        ASSERT_TRUE(report["pid"].isInt());
        // Only these two events carry a start-up result, so result is checked only for them.
        if (!strcmp(c.startupEvent, "startupFailed") || !strcmp(c.startupEvent, "started"))
        {
            EXPECT_EQ(report["result"].asInt(), c.result);
        }
        // There is no separate exited report after exitedDuringStartup, so the loop moves on
        // without reading another one.
        if (!strcmp(c.startupEvent, "exitedDuringStartup"))
        {
            EXPECT_EQ(report["exitCode"].asInt(), c.exitCode);
            continue;
        }
        if (c.exitCode < 0)
        {
            // It serves until told to quit, once it has connected.
            const uint32_t pid = static_cast<uint32_t>(report["pid"].asInt());
            uint32_t status = hub::HubStatus_NotFound;
            // The start-up report can arrive before the peer has connected. Until it connects,
            // PostEvent answers NotFound, so the event is retried up to 500 times, 10 ms apart,
            // which is about five seconds in all.
            for (int attempt = 0; attempt < 500 && status == hub::HubStatus_NotFound; ++attempt)
            {
                status = control.PostEvent(pid, vr::VREvent_Quit, 0, 0);
                if (status == hub::HubStatus_NotFound)
                    usleep(10000);
            }
            EXPECT_EQ(status, 0u);
        }
        report = control.NextReport();
        EXPECT_EQ(report["event"].asString(), "exited");
        // A peer told to quit exits with 0, so cases marked -1 expect 0 here.
        EXPECT_EQ(report["exitCode"].asInt(), c.exitCode < 0 ? 0 : c.exitCode);
    }

    std::string text;
    hub::CHubWriter missing;
    missing.Str(R"({"program": "no_such_program_here"})");
    // A program that cannot be found fails the request, and the reply text names it.
    EXPECT_EQ(control.Request(hub::Msg_Launch, missing, &text), static_cast<uint32_t>(hub::HubStatus_Failed));
    EXPECT_NE(text.find("no_such_program_here"), std::string::npos);
    // Each payload is malformed in a different way: it is empty, it is not an object, program is
    // not a string, or args is not an array.
    for (const char* request : {"", "[]", R"({"program": 5})", R"({"program": "x", "args": "y"})"})
    {
        hub::CHubWriter payload;
        payload.Str(request);
        EXPECT_EQ(control.Request(hub::Msg_Launch, payload, &text),
                  static_cast<uint32_t>(hub::HubStatus_Failed))
            << request;
    }

    // The status lists every launch with its outcome.
    hub::CHubWriter none;
    ASSERT_EQ(control.Request(hub::Msg_Status, none, &text), 0u);
    Json::Value status;
    ASSERT_TRUE(Json::Reader().parse(text, status));
    // Only the five launches from the cases table are listed. The refused requests above add no
    // entry, and entry 0 is the first case with its start-up result and exit code.
    ASSERT_EQ(status["launched"].size(), 5u);
    EXPECT_EQ(status["launched"][0]["startupResult"].asInt(), -221);
    EXPECT_EQ(status["launched"][0]["exitCode"].asInt(), 35);
}

TEST_F(HubTest, HubCommandLineLaunchEndsWithTheProgramsExitCode)
{
    struct Case
    {
        std::vector<std::string> args;
        int exitCode;
        const char* expected;
    };
    const Case cases[] = {
        {{"startup", "-221", "35"}, 35, "\"event\":\"startupFailed\""},
        {{"silent-exit", "4"}, 4, "\"event\":\"exitedDuringStartup\""},
    };
    for (const Case& c : cases)
    {
        // --launch must come last, because vrhub hands every argument after the program name to
        // that program.
        std::vector<std::string> argv = {hubtest::BinPath("vrhub"),
                                         "--scenario",
                                         hubtest::ScenarioPath("default.json"),
                                         "--home",
                                         m_home,
                                         "--launch",
                                         "hubtest_peer"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testsupport::CChildProcess hub;
        ASSERT_TRUE(hub.Start(argv));
        // The hub's own exit code must equal the exit code of the program it launched.
        EXPECT_EQ(hub.Wait(20000), c.exitCode);
        EXPECT_NE(hub.Output().find(c.expected), std::string::npos) << hub.Output();
        // PrepareHome in vrhub points the config at <home>/config and the registry at
        // <home>/ambrixpaths.vrpath, and the peer prints both after "ready startup".
        if (c.args[0] == "startup")
        {
            // The launched program got the sandbox's own configuration.
            EXPECT_NE(
                hub.Output().find("ready startup " + m_home + "/config " + m_home + "/ambrixpaths.vrpath"),
                std::string::npos)
                << hub.Output();
        }
    }
}
} // namespace
