// ambrixctl: a command-line client of the sandbox's hub. It posts events,
// sends a mailbox message and prints the reply, follows a console, shows the
// hub's status and launches programs. Exit codes: 0 success, 1 the request
// failed, 2 bad command line, 3 no hub; `launch --wait` exits with the
// program's exit code.
#include "hubclient.h"

#include "ambrix_api.h"
#include "ambrix_internal.h"
#include "vrmailbox.h"

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{
// Exit codes returned by main and by the commands, with 0 for success. `launch --wait` instead
// returns the launched program's own code, or 128 plus a signal number, which can coincide with
// these values.
constexpr int k_nExitFailed = 1;
constexpr int k_nExitUsage = 2;
constexpr int k_nExitNoHub = 3;

// Set by the SIGINT/SIGTERM handler and polled by CControl::Next and by the console and launch
// loops. An interrupt therefore ends a wait within one polling slice instead of killing the
// process, so the console can still be closed.
std::atomic<bool> g_bInterrupted{false};

// Only stores to the atomic flag; all reaction to the signal happens in the polling loops.
void OnInterrupt(int)
{
    g_bInterrupted = true;
}

void PrintUsage(FILE* out)
{
    fprintf(
        out,
        "usage: ambrixctl COMMAND ...\n"
        "  status                          the hub, its processes, mailboxes, consoles and launches\n"
        "  quit [--pid P]                  the quit event (700) to every runtime process or one\n"
        "  device-activated D [--pid P]    the device-activated event (100) for device D\n"
        "  console-opened ID [--pid P]     the console-opened event (420) with a 64-bit console id\n"
        "  console-closed ID [--pid P]     the console-closed event (421)\n"
        "  process-quit PID [--pid P]      the process-quit event (701) for process PID\n"
        "  send DEST JSON [--expect TYPE]  a mailbox message to DEST (address or name); prints the\n"
        "                                  reply of type TYPE (default: the message's type + \"_response\")\n"
        "  console [--pid P] [--seconds S] open a console and print the lines sent to it until\n"
        "                                  interrupted (or S seconds); closes it on exit\n"
        "  launch [--event NAME] [--timeout MS] [--wait] PROGRAM [ARGS...]\n"
        "                                  start PROGRAM and report its start-up (and, with --wait,\n"
        "                                  its exit, whose code becomes ambrixctl's)\n"
        "  shutdown                        stop the hub\n");
}

// Accepts a whole unsigned number in decimal, hex (0x) or octal (leading 0), because strtoull is
// given base 0. It rejects null, empty, a leading minus, trailing characters, overflow reported
// through errno, and values above max. For example, "0x10" with max UINT32_MAX gives 16 and
// "12abc" fails. out is left untouched on failure.
bool ParseUnsigned(const char* text, uint64_t max, uint64_t* out)
{
    if (!text || !*text || *text == '-')
        return false;
    char* end = nullptr;
    // errno must be cleared first, because strtoull sets it only on overflow and never resets it.
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 0);
    if (*end || errno || value > max)
        return false;
    *out = value;
    return true;
}

std::string Styled(const Json::Value& value)
{
    return Json::StyledWriter().write(value);
}

// A control connection; pushed launch reports and console lines are queued.
class CControl
{
public:
    // Opens the hub connection with OnPush as its push handler, then registers as a "control"
    // client carrying this process id. It prints a reason and fails if the connection cannot be
    // made or the answer to Msg_Hello is not Msg_HelloReply. Request and Next depend on this
    // having succeeded.
    bool Connect()
    {
        std::string error;
        if (!m_connection.Connect([this](uint32_t type, const std::vector<uint8_t>& payload)
                                  { OnPush(type, payload); },
                                  &error))
        {
            fprintf(stderr, "ambrixctl: %s\n", error.c_str());
            return false;
        }
        hub::CHubWriter hello;
        hello.Str("control").U32(static_cast<uint32_t>(getpid())).I32(0).Str("").Str("ambrixctl");
        uint32_t type = 0;
        if (!m_connection.Request(hub::Msg_Hello, hello, &type, nullptr) || type != hub::Msg_HelloReply)
        {
            fprintf(stderr, "ambrixctl: the hub did not answer the registration\n");
            return false;
        }
        return true;
    }

    // Sends one request and returns the hub's status code; the reply text goes to text, which
    // callers print on failure or parse on success.
    uint32_t Request(uint32_t type, const hub::CHubWriter& payload, std::string* text)
    {
        return m_connection.RequestResult(type, payload, text, hub::HubStatus_Failed);
    }

    // Waits for the next pushed item (type and text); false on time-out,
    // interruption or when the hub went away (type 0).
    bool Next(uint32_t* type, std::string* text, unsigned timeoutMs)
    {
        // Waits in 100 ms slices rather than until the deadline, because an interrupt never
        // notifies the condition variable and would otherwise go unnoticed until time-out.
        std::unique_lock lock(m_mutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_items.empty() && !g_bInterrupted && std::chrono::steady_clock::now() < deadline)
            m_changed.wait_for(lock, std::chrono::milliseconds(100));
        // Items are served in arrival order. A type 0 item is consumed and reported as false, so
        // callers then check BGone to see whether the hub left.
        if (m_items.empty())
            return false;
        *type = m_items.front().first;
        *text = std::move(m_items.front().second);
        m_items.erase(m_items.begin());
        return *type != 0;
    }

    // True once the connection reports itself disconnected; the loops check this after Next
    // returns false.
    bool BGone() const { return !m_connection.IsConnected(); }

private:
    // Runs on the connection's receiver thread. Launch reports carry one text. Console lines are
    // rebuilt as "[pid logName level] line", so pid 42, log "app", level 2 and "hi\r\n" become
    // "[42 app 2] hi". Other nonzero types are dropped, and type 0 is queued with empty text.
    void OnPush(uint32_t type, const std::vector<uint8_t>& payload)
    {
        hub::CHubReader reader(payload);
        std::string text;
        if (type == hub::Msg_LaunchReport)
            text = reader.Str();
        else if (type == hub::Msg_ConsoleLine)
        {
            // Fields are read in their wire order even when unused, so the id and the time are
            // read and discarded.
            reader.U64(); // console id
            const uint32_t pid = reader.U32();
            const std::string logName = reader.Str();
            reader.U32(); // time
            const int32_t level = reader.I32();
            std::string line = reader.Str();
            // Trailing CR/LF are stripped because the printing loop adds its own newline.
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            text = "[" + std::to_string(pid) + " " + logName + " " + std::to_string(level) + "] " + line;
        }
        else if (type != 0)
            return;
        // Queueing and notifying under the mutex keeps Next from missing the wake-up between its
        // empty check and its wait.
        std::lock_guard lock(m_mutex);
        m_items.emplace_back(type, std::move(text));
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Pushed items waiting for Next, as (message type, text) pairs.
    std::vector<std::pair<uint32_t, std::string>> m_items;
    // Last, so that it is destroyed first: its receiver thread calls OnPush,
    // which uses the members above.
    hub::CHubConnection m_connection;
};

// Parses the hub's status reply as JSON and prints it re-emitted in styled form. A non-Ok status
// or unparsable text yields exit code 1.
int CommandStatus(CControl& control)
{
    std::string text;
    if (control.Request(hub::Msg_Status, hub::CHubWriter(), &text) != hub::HubStatus_Ok)
    {
        fprintf(stderr, "ambrixctl: status failed: %s\n", text.c_str());
        return k_nExitFailed;
    }
    Json::Value status;
    if (!Json::Reader().parse(text, status))
    {
        fprintf(stderr, "ambrixctl: the hub sent an unreadable status\n");
        return k_nExitFailed;
    }
    printf("%s", Styled(status).c_str());
    return 0;
}

// Posts one event through the hub. pid is 0 when --pid is absent, which the usage text describes
// as every runtime process. On success the reply text is printed as the number of processes
// reached.
int CommandEvent(CControl& control, uint32_t type, uint32_t device, uint64_t data, uint32_t pid)
{
    hub::CHubWriter request;
    request.U32(pid).U32(type).U32(device).U64(data);
    std::string text;
    const uint32_t status = control.Request(hub::Msg_PostEvent, request, &text);
    if (status != hub::HubStatus_Ok)
    {
        fprintf(stderr, "ambrixctl: event %u not posted: %s\n", type, text.c_str());
        return k_nExitFailed;
    }
    printf("event %u posted to %s process(es)\n", type, text.c_str());
    return 0;
}

// Unlike the other commands, this one goes through the runtime client library rather than the
// control connection. It initialises the runtime, opens a reply mailbox named "ambrixctl", then
// sends the message and waits for the reply. Bad JSON or a missing type is a usage error (2), a
// failed init means no hub (3), and any other failure gives 1.
int CommandSend(const std::string& destination, const std::string& text, std::string expected)
{
    Json::Value request;
    std::string error;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &request, &error) || !request.isObject())
    {
        fprintf(stderr, "ambrixctl: the message must be a JSON object: %s\n",
                error.empty() ? "not an object" : error.c_str());
        return k_nExitUsage;
    }
    // The expected reply type is the message's type lowercased with "_response" appended, so
    // "GetInfo" expects "getinfo_response".
    if (expected.empty())
    {
        if (!request["type"].isString())
        {
            fprintf(stderr, "ambrixctl: the message has no \"type\" text; give --expect TYPE\n");
            return k_nExitUsage;
        }
        std::string type = request["type"].asString();
        for (char& c : type)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        expected = type + "_response";
    }

    vr::EVRInitError initError = vr::VRInitError_None;
    // Passes "{}" as the init's configuration text; any init error is reported as "no hub".
    VR_InitInternal2(&initError, vr::VRApplication_Other, "{}");
    if (initError != vr::VRInitError_None)
    {
        fprintf(stderr, "ambrixctl: cannot connect to the hub (init error %d)\n",
                static_cast<int>(initError));
        return k_nExitNoHub;
    }
    // The internal interfaces are resolved through VR_GetGenericInterface, which is only usable
    // once init has succeeded.
    vr_internal::InitInternalInterfaces(
        [](const char* version) { return VR_GetGenericInterface(version, nullptr); }, false);
    int result = 0;
    {
        CVRReplyMailbox mailbox;
        vr::EVRMailboxError status = mailbox.Open("ambrixctl");
        if (status != vr::VRMailboxError_None)
        {
            fprintf(stderr, "ambrixctl: cannot open a reply mailbox (status %u)\n",
                    static_cast<unsigned>(status));
            result = k_nExitFailed;
        }
        else
        {
            Json::Value reply;
            status = mailbox.SendMailboxMessageAndWaitForResponse(destination, std::move(request), expected,
                                                                  &reply);
            if (status == vr::VRMailboxError_None)
                printf("%s", Styled(reply).c_str());
            else
            {
                // Indexed by status code; a status beyond the table's end is printed as "runtime
                // error".
                static const char* const s_reasons[] = {"ok",
                                                        "no message",
                                                        "buffer too small",
                                                        "mailbox not open",
                                                        "unknown address",
                                                        "no mailbox interface",
                                                        "name in use",
                                                        "name not allowed",
                                                        "no return address",
                                                        "IPC failed",
                                                        "timed out waiting for the reply",
                                                        "the reply is not valid JSON",
                                                        "reply rejected (wrong id or type)"};
                fprintf(stderr, "ambrixctl: send to %s failed with status %u (%s)\n", destination.c_str(),
                        static_cast<unsigned>(status),
                        status < sizeof(s_reasons) / sizeof(s_reasons[0]) ? s_reasons[status]
                                                                          : "runtime error");
                result = k_nExitFailed;
            }
        }
    }
    VR_ShutdownInternal();
    return result;
}

// Opens a console on process pid and prints each console line pushed to the control connection. It
// stops on interrupt, on hub loss, or after seconds when seconds is nonzero; with seconds 0 it
// runs until interrupted or the hub goes. If the hub disappeared it returns 1 without sending a
// close request.
int CommandConsole(CControl& control, uint32_t pid, uint64_t seconds)
{
    hub::CHubWriter open;
    open.U32(pid);
    std::string text;
    if (control.Request(hub::Msg_ConsoleOpen, open, &text) != hub::HubStatus_Ok)
    {
        fprintf(stderr, "ambrixctl: cannot open a console: %s\n", text.c_str());
        return k_nExitFailed;
    }
    uint64_t id = 0;
    // The open reply's text is the console id, which the close request needs later.
    ParseUnsigned(text.c_str(), UINT64_MAX, &id);
    fprintf(stderr, "ambrixctl: console %llu open\n", static_cast<unsigned long long>(id));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds ? seconds : 0);
    // Next returns at least every 200 ms, so interrupt, hub loss and the deadline are all checked
    // at least that often. Any launch reports arriving in the meantime are discarded.
    while (!g_bInterrupted && !control.BGone() && (!seconds || std::chrono::steady_clock::now() < end))
    {
        uint32_t type = 0;
        std::string line;
        if (control.Next(&type, &line, 200) && type == hub::Msg_ConsoleLine)
        {
            printf("%s\n", line.c_str());
            fflush(stdout);
        }
    }
    if (control.BGone())
    {
        fprintf(stderr, "ambrixctl: the hub went away\n");
        return k_nExitFailed;
    }
    hub::CHubWriter close;
    close.U64(id);
    // The close reply is not checked; the command succeeds once the loop has ended with the hub
    // still present.
    control.Request(hub::Msg_ConsoleClose, close, &text);
    return 0;
}

// Sends the request as one JSON text, then prints each pushed launch report. "launched" is only
// shown, and "started" sets the result to 0. Without --wait, the first report other than
// "launched" decides: 0 for "started", 1 otherwise. With --wait, it keeps going until an exit-type
// event and returns its exitCode, or 128 plus its signal, so signal 9 gives 137. An interrupt
// gives 1.
int CommandLaunch(CControl& control, const Json::Value& request, bool bWait)
{
    hub::CHubWriter payload;
    payload.Str(Json::FastWriter().write(request));
    std::string text;
    if (control.Request(hub::Msg_Launch, payload, &text) != hub::HubStatus_Ok)
    {
        fprintf(stderr, "ambrixctl: cannot launch: %s\n", text.c_str());
        return k_nExitFailed;
    }
    int result = k_nExitFailed;
    while (!g_bInterrupted)
    {
        uint32_t type = 0;
        std::string line;
        // A quiet second does not end the command; the loop keeps waiting unless the hub went
        // away.
        if (!control.Next(&type, &line, 1000))
        {
            if (control.BGone())
            {
                fprintf(stderr, "ambrixctl: the hub went away\n");
                return k_nExitFailed;
            }
            continue;
        }
        if (type != hub::Msg_LaunchReport)
            continue;
        printf("%s", line.c_str());
        fflush(stdout);
        Json::Value report;
        Json::Reader().parse(line, report);
        const std::string event = report["event"].asString();
        if (event == "launched")
            continue;
        if (event == "started")
            result = 0;
        if (event == "exited" || event == "exitedDuringStartup" || event == "launchFailed")
        {
            if (report["exitCode"].isInt())
                return bWait ? report["exitCode"].asInt() : k_nExitFailed;
            if (report["signal"].isInt())
                return bWait ? 128 + report["signal"].asInt() : k_nExitFailed;
            return k_nExitFailed;
        }
        if (!bWait)
            return result;
    }
    return k_nExitFailed;
}
} // namespace

// Checks argument counts for each command before connecting, installs signal handling, then
// dispatches. send is handled before any control connection is made.
int main(int argc, char** argv)
{
    if (argc < 2 || !strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))
    {
        PrintUsage(argc < 2 ? stderr : stdout);
        return argc < 2 ? k_nExitUsage : 0;
    }
    const std::string command = argv[1];
    std::vector<std::string> positional;
    uint64_t pid = 0, seconds = 0, timeoutMs = 0;
    bool bWait = false;
    std::string expect, event;
    std::vector<std::string> programArgs;
    // Options may appear anywhere before launch's program. Once launch has its first positional,
    // every later argument belongs to the program, options included, so "launch --wait app --pid
    // 3" passes "--pid 3" to app.
    for (int i = 2; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // Consumes the next argument as a number no greater than max and advances i past it. On
        // failure it prints a message and main returns 2.
        auto number = [&](uint64_t max, uint64_t* out) -> bool
        {
            if (i + 1 >= argc || !ParseUnsigned(argv[i + 1], max, out))
            {
                fprintf(stderr, "ambrixctl: %s needs a number\n", arg.c_str());
                return false;
            }
            ++i;
            return true;
        };
        if (command == "launch" && !positional.empty())
            programArgs.push_back(arg);
        else if (arg == "--pid")
        {
            // --pid, --seconds and --timeout are all limited to 32-bit values.
            if (!number(UINT32_MAX, &pid))
                return k_nExitUsage;
        }
        else if (arg == "--seconds")
        {
            if (!number(UINT32_MAX, &seconds))
                return k_nExitUsage;
        }
        else if (arg == "--timeout")
        {
            if (!number(UINT32_MAX, &timeoutMs))
                return k_nExitUsage;
        }
        else if (arg == "--expect" || arg == "--event")
        {
            if (i + 1 >= argc)
            {
                fprintf(stderr, "ambrixctl: %s needs a value\n", arg.c_str());
                return k_nExitUsage;
            }
            (arg == "--expect" ? expect : event) = argv[++i];
        }
        else if (arg == "--wait")
            bWait = true;
        else if (arg.rfind("--", 0) == 0)
        {
            fprintf(stderr, "ambrixctl: unknown option %s\n", arg.c_str());
            return k_nExitUsage;
        }
        else
            positional.push_back(arg);
    }

    // SIGINT and SIGTERM only set the flag, so the loops can close the console or finish reporting
    // before exiting. SIGPIPE is ignored so that writing to a closed pipe fails instead of ending
    // the process.
    struct sigaction action
    {
    };
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Requires exactly count positional arguments and prints the expected count when they do not
    // match.
    auto needs = [&](size_t count) -> bool
    {
        if (positional.size() == count)
            return true;
        fprintf(stderr, "ambrixctl: %s takes %zu argument(s)\n", command.c_str(), count);
        return false;
    };

    if (command == "send")
    {
        if (!needs(2))
            return k_nExitUsage;
        return CommandSend(positional[0], positional[1], expect);
    }

    // Every other command works through a control connection.
    struct EventCommand
    {
        const char* name;
        uint32_t type;
        bool bArgIsDevice;
    };
    // Maps each event command to a runtime event type. For device-activated the argument is a
    // device index; for the other commands it is event data.
    static const EventCommand s_events[] = {
        {"quit", vr::VREvent_Quit, false},
        {"device-activated", vr::VREvent_TrackedDeviceActivated, true},
        {"console-opened", vr::VREvent_ConsoleOpened, false},
        {"console-closed", vr::VREvent_ConsoleClosed, false},
        {"process-quit", vr::VREvent_ProcessDisconnected, false},
    };
    const EventCommand* pEvent = nullptr;
    for (const auto& e : s_events)
        if (command == e.name)
            pEvent = &e;
    uint64_t argument = 0;
    if (pEvent)
    {
        // quit takes no argument. Console ids may be 64-bit, while the other arguments are limited
        // to 32 bits.
        const size_t count = pEvent->type == vr::VREvent_Quit ? 0 : 1;
        if (!needs(count))
            return k_nExitUsage;
        const uint64_t max =
            pEvent->type == vr::VREvent_ConsoleOpened || pEvent->type == vr::VREvent_ConsoleClosed
                ? UINT64_MAX
                : UINT32_MAX;
        if (count && !ParseUnsigned(positional[0].c_str(), max, &argument))
        {
            fprintf(stderr, "ambrixctl: %s needs a number, not \"%s\"\n", command.c_str(),
                    positional[0].c_str());
            return k_nExitUsage;
        }
    }
    else if (command == "status" || command == "shutdown" || command == "console")
    {
        if (!needs(0))
            return k_nExitUsage;
    }
    else if (command == "launch")
    {
        if (positional.empty())
        {
            fprintf(stderr, "ambrixctl: launch needs a program\n");
            return k_nExitUsage;
        }
    }
    else
    {
        fprintf(stderr, "ambrixctl: unknown command \"%s\"\n", command.c_str());
        PrintUsage(stderr);
        return k_nExitUsage;
    }

    CControl control;
    if (!control.Connect())
        return k_nExitNoHub;

    // Device events carry the device index and zero data; the others carry the invalid device
    // index and the argument as data.
    if (pEvent)
        return CommandEvent(control, pEvent->type,
                            pEvent->bArgIsDevice ? static_cast<uint32_t>(argument)
                                                 : vr::k_unTrackedDeviceIndexInvalid,
                            pEvent->bArgIsDevice ? 0 : argument, static_cast<uint32_t>(pid));
    if (command == "status")
        return CommandStatus(control);
    if (command == "console")
        return CommandConsole(control, static_cast<uint32_t>(pid), seconds);
    if (command == "shutdown")
    {
        std::string text;
        if (control.Request(hub::Msg_Shutdown, hub::CHubWriter(), &text) != hub::HubStatus_Ok)
        {
            fprintf(stderr, "ambrixctl: shutdown failed: %s\n", text.c_str());
            return k_nExitFailed;
        }
        return 0;
    }
    // Only launch remains at this point. Its JSON request holds program and args, plus
    // startupEvent and startupTimeoutMs only when they were given.
    Json::Value request;
    request["program"] = positional[0];
    request["args"] = Json::Value(Json::arrayValue);
    for (const auto& arg : programArgs)
        request["args"].append(arg);
    if (!event.empty())
        request["startupEvent"] = event;
    if (timeoutMs)
        request["startupTimeoutMs"] = static_cast<Json::UInt>(timeoutMs);
    return CommandLaunch(control, request, bWait);
}
