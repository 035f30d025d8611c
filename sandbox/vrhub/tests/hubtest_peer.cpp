// A small runtime process for the hub's tests, run as a real program next to
// the test. Modes:
//   mailbox NAME   opens a dispatching mailbox NAME and answers "echo"
//                  (with the payload), "wrong_type", "wrong_id", "silent"
//                  (no answer) and "die" (ends the process at once)
//   events         prints every event it receives
//   console        answers each opened console with a line for it and a
//                  live line
//   startup RESULT EXIT [wait]
//                  reports RESULT as its start-up result (block and event),
//                  then exits with EXIT, or with "wait" first stays until
//                  the quit event
//   silent-exit EXIT
//                  exits with EXIT without reporting its start-up
// Each mode prints "ready ..." once it serves, every event as
// "event TYPE DEVICE DATA64 PID32", and stops on the quit event.
#include "ambrix_api.h"
#include "ambrix_internal.h"
#include "ambrix_sandbox.h"
#include "ipcposix.h"
#include "pathtools.h"
#include "threadtools.h"
#include "vrmailbox.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <unistd.h>

namespace
{
bool Connect()
{
    vr::EVRInitError error = vr::VRInitError_None;
    VR_InitInternal2(&error, vr::VRApplication_SystemProcess, vr::k_pchSystemProcessStartupInfo);
    if (error != vr::VRInitError_None)
    {
        printf("init error %d\n", static_cast<int>(error));
        fflush(stdout);
        return false;
    }
    vr_internal::InitInternalInterfaces(
        [](const char* version) { return VR_GetGenericInterface(version, nullptr); }, true);
    return true;
}

// Prints and handles waiting events; false once the quit event came.
bool DrainEvents(const std::function<void(const vr::VREvent_t&)>& onEvent = {})
{
    vr::VREvent_t event{};
    while (vr_internal::VRSystem()->PollNextEvent(&event, sizeof(event)))
    {
        uint64_t data64 = 0;
        memcpy(&data64, event.data.raw, sizeof(data64));
        printf("event %u %u %llu %u\n", event.eventType, event.trackedDeviceIndex,
               static_cast<unsigned long long>(data64), event.data.process.pid);
        fflush(stdout);
        if (onEvent)
            onEvent(event);
        if (event.eventType == vr::VREvent_Quit)
            return false;
    }
    return true;
}

int RunMailbox(const char* name)
{
    if (!Connect())
        return 1;
    CVRMailbox mailbox;
    if (mailbox.Open(name) != vr::VRMailboxError_None)
        return 2;
    mailbox.RegisterMessageHandler("echo",
                                   [&](const Json::Value& message)
                                   {
                                       Json::Value response;
                                       response["type"] = "echo_response";
                                       response["payload"] = message["payload"];
                                       mailbox.SendMailboxResponse(message, std::move(response));
                                   });
    mailbox.RegisterMessageHandler("wrong_type",
                                   [&](const Json::Value& message)
                                   {
                                       Json::Value response;
                                       response["type"] = "something_else";
                                       mailbox.SendMailboxResponse(message, std::move(response));
                                   });
    mailbox.RegisterMessageHandler("wrong_id",
                                   [&](const Json::Value& message)
                                   {
                                       Json::Value response;
                                       response["type"] = "wrong_id_response";
                                       response["message_id"] = message["message_id"].asUInt() + 1000;
                                       mailbox.SendMailboxMessage(message["returnAddress"].asString(),
                                                                  Json::StyledWriter().write(response));
                                   });
    mailbox.RegisterMessageHandler("silent", [](const Json::Value&) {});
    mailbox.RegisterMessageHandler("die", [](const Json::Value&) { _exit(9); });
    printf("ready %s\n", mailbox.GetAddress().c_str());
    fflush(stdout);
    while (DrainEvents())
    {
        mailbox.ProcessMessages();
        ThreadSleep(2);
    }
    return 0;
}

int RunEvents(bool bConsole)
{
    if (!Connect())
        return 1;
    printf("ready events\n");
    fflush(stdout);
    auto onEvent = [&](const vr::VREvent_t& event)
    {
        if (!bConsole || event.eventType != vr::VREvent_ConsoleOpened)
            return;
        const std::string text = "hello console " + std::to_string(event.data.console.ulConsoleId) + "\n";
        VRControlPanel()->LogToConsole(event.data.console.ulConsoleId, "hubtest_peer", 1234, 3, text.c_str());
        VRControlPanel()->LogToConsole(0, "hubtest_peer", 1235, 2, "live line\n");
    };
    while (DrainEvents(onEvent))
        AmbrixSandbox_WaitForEvent(100);
    return 0;
}

int RunStartup(int result, int exitCode, bool bWait)
{
    if (result != 0)
    {
        IPC::ISharedMem* pBlock =
            IPC::CreateSharedMemWithNamespace("CompositionState", 36788, IPC::ISharedMem::ReadWrite, nullptr);
        IPC::IMutex* pMutex = IPC::CreateMutexWithNamespace("CompositionStateMutex", false, nullptr);
        if (!pBlock || !pMutex)
            return 100;
        pMutex->Wait(IPC::kInfiniteTimeout);
        memcpy(static_cast<uint8_t*>(pBlock->Pointer()) + 8, &result, sizeof(result));
        pMutex->Release();
        delete pMutex;
        delete pBlock;
    }
    IPC::IEvent* pEvent =
        IPC::CreateEventWithNamespace(Path_GetExecutableName() + "_startup", true, false, nullptr);
    if (!pEvent)
        return 101;
    pEvent->SetEvent();
    delete pEvent;
    printf("ready startup %s %s\n", getenv("VR_CONFIG_PATH") ? getenv("VR_CONFIG_PATH") : "-",
           getenv("VR_PATHREG_OVERRIDE") ? getenv("VR_PATHREG_OVERRIDE") : "-");
    fflush(stdout);
    if (bWait && Connect())
        while (DrainEvents())
            AmbrixSandbox_WaitForEvent(100);
    return exitCode;
}
} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "mailbox" && argc > 2)
        return RunMailbox(argv[2]);
    if (mode == "events")
        return RunEvents(false);
    if (mode == "console")
        return RunEvents(true);
    if (mode == "startup" && argc > 3)
        return RunStartup(atoi(argv[2]), atoi(argv[3]), argc > 4 && std::string(argv[4]) == "wait");
    if (mode == "silent-exit" && argc > 2)
        return atoi(argv[2]);
    fprintf(stderr, "usage: hubtest_peer mailbox NAME | events | console | startup RESULT EXIT [wait] | "
                    "silent-exit EXIT\n");
    return 64;
}
