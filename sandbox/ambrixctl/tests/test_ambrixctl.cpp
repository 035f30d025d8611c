// ambrixctl against a real hub and the test peer, and without a hub.
#include "hubtesthelpers.h"

using hubtest::HubTest;

namespace
{
struct CtlRun
{
    int exitCode;
    std::string output;
};

// Runs the built ambrixctl with `args` and waits up to `timeoutMs`, 20 s by default. It returns
// the exit code and everything the process printed. If the process cannot be started, it returns
// -1 and a message that no case expects, so every check on that run fails and shows the message.
CtlRun Ctl(const std::vector<std::string>& args, unsigned timeoutMs = 20000)
{
    std::vector<std::string> argv = {hubtest::BinPath("ambrixctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::CChildProcess ctl;
    if (!ctl.Start(argv))
        return {-1, "cannot start ambrixctl"};
    const int code = ctl.Wait(timeoutMs);
    return {code, ctl.Output()};
}

// Runs with no hub started. Argument errors end with exit code 2 before any hub is needed, and
// commands that need the hub end with 3. Sending mail without a hub also gives 3, but the test
// expects it to say "cannot connect to the hub" rather than "is vrhub running?".
TEST_F(HubTest, CtlReportsBadUsageAndAnAbsentHub)
{
    struct Case
    {
        std::vector<std::string> args;
        int exitCode;
        const char* expected;
    };
    // Each case gives the arguments, the exit code it must end with, and a substring that must
    // appear somewhere in the output, so the wording around it may change.
    const Case cases[] = {
        {{}, 2, "usage"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"device-activated"}, 2, "takes 1 argument"},
        {{"process-quit", "-5"}, 2, "needs a number"},
        {{"quit", "--pid", "many"}, 2, "--pid needs a number"},
        {{"send", "box", "[1, 2]"}, 2, "must be a JSON object"},
        {{"send", "box", "{\"payload\": 1}"}, 2, "--expect"},
        {{"launch"}, 2, "needs a program"},
        {{"status"}, 3, "is vrhub running?"},
        {{"quit"}, 3, "is vrhub running?"},
        {{"console"}, 3, "is vrhub running?"},
        {{"launch", "hubtest_peer"}, 3, "is vrhub running?"},
        {{"send", "box", "{\"type\": \"echo\"}"}, 3, "cannot connect to the hub"},
    };
    for (const Case& c : cases)
    {
        const CtlRun run = Ctl(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
    }
}

// Needs a running hub. The console-mode peer's pid is the target for the --pid events, and the
// peer echoes each event it receives as a line that the test waits for.
TEST_F(HubTest, CtlPostsEventsSendsMailFollowsConsolesAndLaunches)
{
    ASSERT_TRUE(StartHub());
    testsupport::CChildProcess peer;
    ASSERT_TRUE(peer.Start({hubtest::BinPath("hubtest_peer"), "console"}));
    // Events are posted only after the peer has printed that it is ready for events.
    ASSERT_TRUE(peer.WaitForOutput("ready events"));
    const std::string pid = std::to_string(peer.Pid());

    // Events, each with its data where the process reads it.
    struct EventCase
    {
        std::vector<std::string> args;
        const char* printed; // "event TYPE DEVICE DATA64 PID32" as the peer prints it
    };
    // Examples as the peer prints them: process-quit 4242 carries 4242 as both data and pid, with
    // device 4294967295. Console-opened carries 5000000000, which does not fit in 32 bits, so it
    // must arrive whole in the 64-bit data field. That expected line ends after the data and a
    // space, so its pid field is not checked.
    const EventCase events[] = {
        {{"device-activated", "2", "--pid", pid}, "event 100 2 0 0"},
        {{"process-quit", "4242"}, "event 701 4294967295 4242 4242"},
        {{"console-opened", "5000000000", "--pid", pid}, "event 420 4294967295 5000000000 "},
    };
    for (const EventCase& e : events)
    {
        const CtlRun run = Ctl(e.args);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_TRUE(peer.WaitForOutput(e.printed)) << peer.Output();
    }
    // A quit aimed at a pid with no runtime process is a failure (1), not a usage error (2).
    EXPECT_EQ(Ctl({"quit", "--pid", "999999"}).exitCode, 1);

    // A console: the peer answers the opening with a line for that console
    // and a live line; closing is heard too.
    testsupport::CChildProcess console;
    // The console would end by itself after 30 seconds; Stop ends it sooner, and the peer is then
    // expected to report event 421.
    ASSERT_TRUE(console.Start({hubtest::BinPath("ambrixctl"), "console", "--seconds", "30"}));
    EXPECT_TRUE(console.WaitForOutput("hello console")) << console.Output();
    EXPECT_TRUE(console.WaitForOutput("] live line")) << console.Output();
    // Console lines are tagged with the sending process's pid and program name.
    EXPECT_NE(console.Output().find("[" + pid + " hubtest_peer 3] hello console"), std::string::npos);
    EXPECT_EQ(console.Stop(), 0);
    EXPECT_TRUE(peer.WaitForOutput("event 421 ")) << peer.Output();

    // The status names the process.
    CtlRun run = Ctl({"status"});
    EXPECT_EQ(run.exitCode, 0);
    // Status is JSON printed with " : " between keys and values, which is the exact spacing this
    // search depends on.
    EXPECT_NE(run.output.find("\"program\" : \"hubtest_peer\""), std::string::npos) << run.output;

    // Mail: a reply is printed; an unknown mailbox is an error.
    testsupport::CChildProcess box;
    ASSERT_TRUE(box.Start({hubtest::BinPath("hubtest_peer"), "mailbox", "ctl_box"}));
    ASSERT_TRUE(box.WaitForOutput("ready "));
    // The request type is spelled "Echo" here, yet the reply must carry the type "echo_response".
    run = Ctl({"send", "ctl_box", R"({"type": "Echo", "payload": "via ctl"})"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("\"type\" : \"echo_response\""), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("via ctl"), std::string::npos);
    run = Ctl({"send", "nobody", R"({"type": "echo"})"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("unknown address"), std::string::npos) << run.output;
    // The test expects a message that gets no answer to make ctl fail with "timed out".
    run = Ctl({"send", "ctl_box", R"({"type": "silent"})"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("timed out"), std::string::npos) << run.output;

    // Launch and report; with --wait the program's exit code is ctl's.
    run = Ctl({"launch", "--wait", "hubtest_peer", "startup", "-221", "35"});
    EXPECT_EQ(run.exitCode, 35) << run.output;
    EXPECT_NE(run.output.find("\"result\":-221"), std::string::npos) << run.output;
    // Without --wait, a program that exits while starting up makes ctl fail (1) and report
    // "exitedDuringStartup".
    run = Ctl({"launch", "hubtest_peer", "silent-exit", "0"});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("exitedDuringStartup"), std::string::npos) << run.output;
    run = Ctl({"launch", "no_such_program_anywhere"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("no executable program"), std::string::npos) << run.output;

    // Shutdown: every runtime process hears the quit event, the hub ends.
    EXPECT_EQ(Ctl({"shutdown"}).exitCode, 0);
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_EQ(box.Wait(), 0);
    EXPECT_EQ(m_hub.Wait(), 0);
}
} // namespace
