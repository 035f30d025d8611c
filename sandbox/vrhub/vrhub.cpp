// vrhub: the sandbox's stand-in for the runtime's server process. It serves
// the shared resource namespace, loads a scenario, gives the processes it
// starts a configuration of the sandbox's own, and serves the runtime client
// libraries until it is told to stop (SIGINT, SIGTERM, "ambrixctl shutdown",
// or the end of the program given with --launch).
#include "hublauncher.h"
#include "hubserver.h"
#include "scenario.h"

#include "envvartools.h"
#include "logrouter.h"
#include "pathtools.h"
#include "sharedresourcenamespace.h"
#include "systemtime.h"
#include "vrpathregistry.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{
// The pointer is atomic because the signal handler reads it. main sets it only after Start
// succeeds and clears it after Run returns, so a signal outside that window does nothing.
std::atomic<hub::CHubServer*> g_pServer{nullptr};

void OnStopSignal(int)
{
    if (hub::CHubServer* pServer = g_pServer.load())
        pServer->Stop();
}

void PrintUsage(FILE* out)
{
    fprintf(out,
            "usage: vrhub [options] [--launch PROGRAM [ARGS...]]\n"
            "  --scenario FILE         scenario to serve (default: <runtime>/scenarios/default.json)\n"
            "  --home DIR              sandbox home: registry, config and logs of launched programs\n"
            "                          (default: <runtime>/../sandbox-home)\n"
            "  --use-user-config       leave the user's own registry, config and log paths alone\n"
            "  --startup-event NAME    start-up event of the --launch program (default: <name>_startup)\n"
            "  --startup-timeout MS    how long the start-up may take (default 30000)\n"
            "  --stay                  keep serving after the --launch program ended\n"
            "  --quiet                 print neither console lines nor launch reports\n"
            "  --verbose               log everything the hub and its platform code log\n"
            "  --launch PROGRAM ARGS   start PROGRAM once the hub serves; the hub then exits with its\n"
            "                          exit code (unless --stay)\n");
}

// The runtime tree this executable belongs to.
std::string RuntimeDir()
{
    // Trailing slash removed so later joins, and Path_StripFilename for the default home, act on
    // the directory itself. With it, the default home lands beside the runtime tree as
    // <runtime>/../sandbox-home.
    return Path_RemoveTrailingSlash(CREVaraZizistry::GetRuntimeDirForModule(Path_GetExecutablePath()));
}

// Points the registry, config and log paths of this process and of every
// program it starts at the sandbox home, and writes the registry there.
bool PrepareHome(const std::string& home, const std::string& runtime, std::string* error)
{
    // With home /tmp/h these are /tmp/h/config, /tmp/h/logs and /tmp/h/ambrixpaths.vrpath. The hub
    // launch test checks the first and last of these paths.
    const std::string config = Path_Join(home, "config", '/');
    const std::string logs = Path_Join(home, "logs", '/');
    const std::string registry = Path_Join(home, "ambrixpaths.vrpath", '/');
    if (!BCreateDirectoryRecursive(config.c_str()) || !BCreateDirectoryRecursive(logs.c_str()))
    {
        *error = "cannot create the sandbox home " + home;
        return false;
    }
    // These are set in this process's environment, so the programs it starts afterwards inherit
    // them.
    SetEnvironmentVariable("VR_PATHREG_OVERRIDE", registry.c_str());
    SetEnvironmentVariable("VR_CONFIG_PATH", config.c_str());
    SetEnvironmentVariable("VR_LOG_PATH", logs.c_str());
    SetEnvironmentVariable("VR_OVERRIDE", runtime.c_str());
    // The same runtime, config and log paths are saved through the registry class. If the save
    // fails, the whole preparation fails.
    CREVaraZizistry paths;
    paths.SetRuntimePath(runtime.c_str());
    paths.SetConfigPath(config.c_str());
    paths.SetLogPath(logs.c_str());
    if (!paths.BSaveToFile())
    {
        *error = "cannot write the sandbox registry " + registry;
        return false;
    }
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    std::string scenarioPath;
    std::string home;
    bool bUseUserConfig = false;
    bool bStay = false;
    bool bQuiet = false;
    bool bVerbose = false;
    hub::LaunchRequest launch;
    // --launch takes everything after it, so any option written after --launch goes to the
    // launched program.
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // value advances i past the option's value. A missing value ends the process with exit
        // code 2.
        auto value = [&](const char* name) -> const char*
        {
            if (i + 1 >= argc)
            {
                fprintf(stderr, "vrhub: %s needs a value\n", name);
                exit(2);
            }
            return argv[++i];
        };
        if (arg == "--scenario")
            scenarioPath = value("--scenario");
        else if (arg == "--home")
            home = value("--home");
        else if (arg == "--use-user-config")
            bUseUserConfig = true;
        else if (arg == "--startup-event")
            launch.startupEvent = value("--startup-event");
        else if (arg == "--startup-timeout")
        {
            char* end = nullptr;
            const char* text = value("--startup-timeout");
            const unsigned long ms = strtoul(text, &end, 10);
            // Empty text, trailing characters and values above 32 bits are all refused. For
            // example, "300ms" stops parsing at 'm', so *end is not zero.
            if (!*text || *end || ms > 0xFFFFFFFFul)
            {
                fprintf(stderr, "vrhub: --startup-timeout needs milliseconds, not \"%s\"\n", text);
                return 2;
            }
            launch.startupTimeoutMs = static_cast<uint32_t>(ms);
        }
        else if (arg == "--stay")
            bStay = true;
        else if (arg == "--quiet")
            bQuiet = true;
        else if (arg == "--verbose")
            bVerbose = true;
        else if (arg == "--launch")
        {
            launch.program = value("--launch");
            for (++i; i < argc; ++i)
                launch.args.push_back(argv[i]);
        }
        else if (arg == "--help" || arg == "-h")
        {
            PrintUsage(stdout);
            return 0;
        }
        else
        {
            fprintf(stderr, "vrhub: unknown option \"%s\"\n", arg.c_str());
            PrintUsage(stderr);
            return 2;
        }
    }

    CLogCallback stderrLog;
    stderrLog.Initialize(
        [bVerbose](ELogLevel level, const char* text, void*)
        {
            // Levels up to Warning in ELogLevel's order are always printed, and --verbose prints
            // all of them.
            if (bVerbose || level <= ELogLevel::Warning)
                fprintf(stderr, "%s", text);
        },
        nullptr);

    const std::string runtime = RuntimeDir();
    if (scenarioPath.empty())
        scenarioPath = Path_Join(runtime, "scenarios", "default.json", '/');
    hub::Scenario scenario;
    Json::Value document;
    std::string error;
    if (!hub::LoadScenarioFile(scenarioPath, scenario, &document, &error))
    {
        fprintf(stderr, "vrhub: unusable scenario %s\n", error.c_str());
        return 2;
    }
    // Clients learn the resolved time base from the document they get.
    if (scenario.runtimeBaseTicks == 0)
        scenario.runtimeBaseTicks = GetSystemTimeInTicks();
    document["runtimeBaseTicks"] = static_cast<Json::UInt64>(scenario.runtimeBaseTicks);

    // With --use-user-config, PrepareHome is skipped and home stays empty, so the ready line omits
    // the ", home" part.
    if (!bUseUserConfig)
    {
        if (home.empty())
            home = Path_Join(Path_StripFilename(runtime), "sandbox-home", '/');
        // The path is made absolute because a relative one in the environment would point
        // elsewhere for a program started in another directory.
        home = Path_MakeAbsolute(home, Path_GetWorkingDirectory());
        if (!PrepareHome(home, runtime, &error))
        {
            fprintf(stderr, "vrhub: %s\n", error.c_str());
            return 2;
        }
    }
    // Programs the hub starts know who started them.
    SetEnvironmentVariable("DIVIDIV_APPKEY", "ambrix.component.vrhub");
    // With SIGPIPE ignored, writing to a peer that has gone away returns an error instead of
    // ending the hub.
    signal(SIGPIPE, SIG_IGN);

    InitSharedResourceNamespace();
    // The namespace equals "_<own pid>" only when this process won the namespace pipe. Any other
    // value means another hub serves it, and vrhub exits with 3.
    const std::string expected = "_" + std::to_string(getpid());
    if (GetSharedResourceNamespace() != expected)
    {
        fprintf(stderr, "vrhub: another hub already serves the namespace pipe \"%s\" (namespace %s)\n",
                k_szSharedResourceNamespacePipe, GetSharedResourceNamespace().c_str());
        CleanupSharedResourceNamespace();
        return 3;
    }

    // -1 means no exit of the launched program has been recorded yet. main's return value reads
    // this at the end.
    std::atomic<int> launchedExitCode{-1};
    hub::HubOptions options;
    options.bPrintConsole = !bQuiet;
    // This pointer is captured by reference and set only after the server is constructed. A report
    // seen before then records the code but cannot stop the server.
    hub::CHubServer* pServerForReports = nullptr;
    // Only the three terminal events record a code. A missing exitCode gives 1, and a signal gives
    // 128 plus the signal number, so signal 9 becomes 137. Unless --stay was given, the terminal
    // event also stops the server.
    options.onOwnLaunchReport = [&](const Json::Value& report)
    {
        const std::string event = report["event"].asString();
        if (event == "exited" || event == "exitedDuringStartup" || event == "launchFailed")
        {
            int code = report["exitCode"].isInt() ? report["exitCode"].asInt() : 1;
            if (report.isMember("signal"))
                code = 128 + report["signal"].asInt();
            launchedExitCode = code;
            if (!bStay && pServerForReports)
                pServerForReports->Stop();
        }
    };

    hub::CHubServer server(scenario, document, options);
    pServerForReports = &server;
    if (!server.Start())
    {
        CleanupSharedResourceNamespace();
        return 3;
    }
    g_pServer = &server;
    struct sigaction action
    {
    };
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    printf("vrhub: ready (namespace %u, scenario %s%s%s)\n", static_cast<unsigned>(getpid()),
           scenario.name.empty() ? scenarioPath.c_str() : scenario.name.c_str(),
           home.empty() ? "" : ", home ", home.c_str());
    fflush(stdout);

    if (!launch.program.empty())
    {
        std::string launchError;
        // A return of 0 counts as failure. The server is stopped before Run is reached, and 127
        // becomes the hub's exit code.
        if (server.Launcher().Launch(launch, 0, &launchError) == 0)
        {
            fprintf(stderr, "vrhub: cannot launch: %s\n", launchError.c_str());
            server.Stop();
            launchedExitCode = 127;
        }
    }

    server.Run();
    g_pServer = nullptr;
    CleanupSharedResourceNamespace();
    printf("vrhub: stopped\n");
    fflush(stdout);
    // With --launch and a recorded code, the hub exits with that code, for example 35 when the
    // program exits with 35. Otherwise it exits with 0.
    return !launch.program.empty() && launchedExitCode >= 0 ? launchedExitCode.load() : 0;
}
