// The vrnerinhost process: refuses to run twice, connects to the runtime as a
// system process, starts the frame-pipeline library through the host object,
// reports the start-up result to the runtime (shared state block and named
// event), then serves runtime events and mailbox messages until the runtime
// says quit. The exit code is the start-up result.
#include "nerinhost.h"

#include "ambrix_api.h"
#include "ambrix_internal.h"
#include "ambrixtools.h"
#include "initerrors.h"
#include "ipcposix.h"
#include "logrouter.h"
#include "quarn_api.h"
#include "singleappinstance.h"
#include "systemtime.h"
#include "threadpriority.h"
#include "threadtools.h"
#include "threadwatchdog.h"
#include "vrassert.h"
#include "vrcrash.h"
#include "vripcsharedstate.h"
#include "vrlog.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>

// Named single-instance guard for the process; VRNerinHostMain checks it before doing anything
// else.
CSingleAppInstance g_SingleAppInstance("vrnerinhost", false, false);

namespace
{
// The runtime connection: the init token and the interface cached beside it.
struct ModuleContext_t
{
    // Token from VR_InitInternal2; compared with VR_GetInitToken to tell whether the cached
    // pSystem still belongs to the current runtime connection.
    uint32_t unInitToken = 0;
    vr::IVRSystem* pSystem = nullptr;

    // Drops only the cached interface and keeps the token, so the next lookup in
    // InitializeNerinHost fetches IVRSystem again.
    void Clear() { pSystem = nullptr; }
};
ModuleContext_t s_moduleContext;

// The block the runtime reads start-up results from.
constexpr unsigned int k_unCompositionStateSize = 36788;
// Byte offset inside the CompositionState block where WriteStartupResult stores the 32-bit failure
// code.
constexpr size_t k_unStartupResultOffset = 8;

// Name used in the failure log; any value not listed here yields "<unknown>".
const char* NerinResultName(NerinResult result)
{
    switch (result)
    {
    case NerinResult_Failure:
        return "Failure";
    case NerinResult_InvalidInstance:
        return "InvalidInstance";
    case NerinResult_InvalidDisplayFactory:
        return "InvalidDisplayFactory";
    case NerinResult_InvalidDisplay:
        return "InvalidDisplay";
    case NerinResult_InvalidParameter:
        return "InvalidParameter";
    case NerinResult_NotSupported:
        return "NotSupported";
    case NerinResult_AlreadyRunning:
        return "AlreadyRunning";
    case NerinResult_AlreadyRegistered:
        return "AlreadyRegistered";
    case NerinResult_DuplicatePriority:
        return "DuplicatePriority";
    case NerinResult_DisplayNotFound:
        return "DisplayNotFound";
    case NerinResult_ServerConnectionFailed:
        return "ServerConnectionFailed";
    case NerinResult_NamespaceInitFailed:
        return "NamespaceInitFailed";
    case NerinResult_ServiceConnectMessageFailed:
        return "ServiceConnectMessageFailed";
    case NerinResult_VRInitError:
        return "VRInitError";
    case NerinResult_EventSharedMemoryFailed:
        return "EventSharedMemoryFailed";
    case NerinResult_EnablePrivilegeFailed:
        return "EnablePrivilegeFailed";
    case NerinResult_NoValidDisplays:
        return "NoValidDisplays";
    case NerinResult_NoDisplayFound:
        return "NoDisplayFound";
    case NerinResult_VulkanCreateInstanceFailed:
        return "VulkanCreateInstanceFailed";
    case NerinResult_ChoosePhysicalDeviceFailed:
        return "ChoosePhysicalDeviceFailed";
    case NerinResult_MissingRequiredExtension:
        return "MissingRequiredExtension";
    case NerinResult_CreateDeviceFailed:
        return "CreateDeviceFailed";
    case NerinResult_AllocatorInitializeFailed:
        return "AllocatorInitializeFailed";
    case NerinResult_ResourceCreationFailed:
        return "ResourceCreationFailed";
    case NerinResult_InitializeSharedStateFailed:
        return "InitializeSharedStateFailed";
    case NerinResult_CreateDriverVulkanDeviceFailed:
        return "CreateDriverVulkanDeviceFailed";
    case NerinResult_ThreadFailedToStart:
        return "ThreadFailedToStart";
    case NerinResult_Disabled:
        return "Disabled";
    case NerinResult_InvalidPoseProvider:
        return "InvalidPoseProvider";
    case NerinResult_InvalidMotionEstimator:
        return "InvalidMotionEstimator";
    case NerinResult_NoValidMotionEstimators:
        return "NoValidMotionEstimators";
    default:
        return "<unknown>";
    }
}

// Restores the watchdog timeout that start-up raised, on every way out.
class CStartupWatchdogScope
{
public:
    // Saves the current timeout in ticks before raising it to 10 seconds for the length of
    // start-up; the destructor puts the saved value back on every return path of
    // InitializeNerinHost.
    CStartupWatchdogScope() : m_unSavedTicks(CThreadWatchdog::GetTimeoutDurationInTicks())
    {
        CThreadWatchdog::SetTimeoutDurationSeconds(10.0f);
    }
    ~CStartupWatchdogScope()
    {
        // Ticks the parent watchdog before the shorter saved timeout comes back into force.
        CThreadWatchdog::TickParent();
        CThreadWatchdog::SetTimeoutDurationTicks(m_unSavedTicks);
    }
    CStartupWatchdogScope(const CStartupWatchdogScope&) = delete;
    CStartupWatchdogScope& operator=(const CStartupWatchdogScope&) = delete;

private:
    uint64_t m_unSavedTicks;
};

// The first runtime interface the host cannot do without that the runtime
// does not offer, or null when all are there.
const char* MissingRequiredInterface()
{
    // Checked in a fixed order, so when several interfaces are absent only the first one's version
    // string is reported; IVRSystem is checked last.
    if (!vr_internal::VRSettings())
        return vr::IVRSettings::k_pchVersion;
    if (!vr_internal::VRProperties())
        return vr::IVRProperties::k_pchVersion;
    if (!vr_internal::VRPortalInternal())
        return vr::IVRPortalInternal::k_pchVersion;
    if (!vr_internal::VRCompositorSystemInternal())
        return vr::IVRCompositorSystemInternal::k_pchVersion;
    if (!vr_internal::VRSystem())
        return vr::IVRSystem::k_pchVersion;
    return nullptr;
}

// Publishes a failed start-up result at its place in the runtime's block.
void WriteStartupResult(int result)
{
    CVRSharedState state;
    // Opens the block by name, read-write, together with its named mutex; if opening fails the
    // result is not written, but Cleanup still runs.
    if (state.BInit(CVRSharedState::k_ReadWrite, k_unCompositionStateSize, "CompositionState",
                    "CompositionStateMutex", false))
    {
        CVRSharedStatePtrBase lock(&state);
        // Copied into a fixed-width int32_t and written with memcpy, so the field is always 4
        // bytes and needs no alignment at that offset.
        const int32_t value = result;
        memcpy(static_cast<uint8_t*>(lock.GetSharedStatePointer()) + k_unStartupResultOffset, &value,
               sizeof(value));
    }
    state.Cleanup();
}

void SignalStartupEvent()
{
    bool existed = false;
    // Opens or creates the named event; `existed` reports which of the two happened but is not
    // used. The event is set whether start-up passed or failed.
    if (IPC::IEvent* event = IPC::CreateEventWithNamespace("vrnerinhost_startup", true, false, &existed))
    {
        event->SetEvent();
        event->Destroy();
        delete event;
    }
}
} // namespace

void LogCallback(ELogLevel level, const char* message, void* /*context*/)
{
    // Passing the text as an argument to "%s" stops percent signs in library messages from being
    // read as format directives; a null message logs as empty.
    Log(level, "%s", message ? message : "");
}

int InitializeNerinHost(CNerinHost& host)
{
    CStartupWatchdogScope watchdogScope;

    // A logging set-up failure only asserts, and start-up continues.
    if (Ambrix_SetupLogging(GetVRLog(), true, nullptr, nullptr, true, 0x20000) != 0)
        VR_ASSERT_MSG(false, "Failed to set up logging.");
    BRealtimeProcess();

    std::string version;
    if (!Ambrix_ReadVersionFile(version, nullptr))
        Log(ELogLevel::Warning, "Unable to read version file.\n");
    Log("VR nerin host (v%s) starting up\n", version.c_str());

    int result = 0;
    vr::EVRInitError initError = vr::VRInitError_None;
    s_moduleContext.unInitToken =
        VR_InitInternal2(&initError, vr::VRApplication_SystemProcess, vr::k_pchSystemProcessStartupInfo);
    // Clearing right after connecting means that, on the success path, pSystem is always fetched
    // anew below.
    s_moduleContext.Clear();
    if (initError != vr::VRInitError_None)
    {
        // The EVRInitError itself becomes the result, so on this path the exit code and the
        // shared-state field hold a runtime init error, not a NerinResult.
        result = initError;
    }
    else if (!VR_IsInterfaceVersionValid(vr::IVRSystem::k_pchVersion))
    {
        // Connected, but the IVRSystem version is not valid, so the connection is closed before
        // failing.
        VR_ShutdownInternal();
        result = vr::VRInitError_Init_InterfaceNotFound;
    }
    else
    {
        // A different token means the runtime connection changed, so the cached interface is stale
        // and must be dropped.
        if (s_moduleContext.unInitToken != VR_GetInitToken())
        {
            s_moduleContext.Clear();
            s_moduleContext.unInitToken = VR_GetInitToken();
        }
        if (!s_moduleContext.pSystem)
        {
            vr::EVRInitError ignored = vr::VRInitError_None;
            s_moduleContext.pSystem =
                static_cast<vr::IVRSystem*>(VR_GetGenericInterface(vr::IVRSystem::k_pchVersion, &ignored));
        }

        CThreadWatchdog::TickParent();
        // The lookup ignores errors, so an interface the runtime lacks shows up as a null getter,
        // which MissingRequiredInterface catches next.
        vr_internal::InitInternalInterfaces(
            [](const char* name) { return VR_GetGenericInterface(name, nullptr); }, true);

        // Everything below uses these without further checks.
        if (const char* missing = MissingRequiredInterface())
        {
            Log(ELogLevel::Error, "Runtime does not offer the required interface %s\n", missing);
            VR_ShutdownInternal();
            result = vr::VRInitError_Init_InterfaceNotFound;
        }
        else if (!vr_internal::VRSettings()->GetBool("dividiv", "useNerin"))
        {
            Log(ELogLevel::Error,
                "vrnerinhost started, but it's disabled. Exiting before starting nerin itself");
            // Returns at once and skips the VR_Init failure log at the end.
            return NerinResult_Disabled;
        }
        else
        {
            // Bases this process's system time on the runtime's base ticks before the host starts.
            InitSystemBaseTimeTicks(vr_internal::VRPortalInternal()->GetRuntimeBaseTicks());
            result = host.Initialize(LogCallback);
            if (result == NerinResult_Success)
            {
                CThreadWatchdog::TickParent();
                // Run is called only after Initialize succeeds; if it fails, the result becomes
                // NerinResult_ThreadFailedToStart.
                if (!host.Run())
                    result = NerinResult_ThreadFailedToStart;
            }
            else
            {
                Log(ELogLevel::Error, "Initialization failed with: %s", NerinResultName(result));
            }
            return result;
        }
    }

    // Reached only by the three connection failures, where result holds an EVRInitError.
    Log(ELogLevel::Error, "VR_Init failed with %s", GetIDForVRInitError(vr::EVRInitError(result)));
    return result;
}

int VRNerinHostMain(unsigned int /*argc*/, char** /*argv*/)
{
    QuarnAPI_IsQuarnRunning();
    // When another copy is running, this exits with 0 without writing a result or setting the
    // startup event.
    if (g_SingleAppInstance.CheckForOtherRunningInstances(false, false))
        return 0;

    CThreadWatchdog::InitWatchdogs();
    // Main-thread watchdog that aborts on a 2-second timeout; InitializeNerinHost raises the
    // timeout for the length of start-up.
    auto watchdog = std::make_unique<CThreadWatchdog>("main", 2.0f, CThreadWatchdog::Abort);
    auto host = std::make_unique<CNerinHost>();

    const int result = InitializeNerinHost(*host);
    // Only a non-zero result is written to the block; on success the block is left untouched.
    if (result != 0)
        WriteStartupResult(result);
    // Set after the write, so a reader woken by the event already finds the failure code in the
    // block.
    SignalStartupEvent();

    if (result != 0)
    {
        // Failure path: the host is destroyed before the watchdog, without Stop, Shutdown or
        // CleanupWatchdogs.
        host.reset();
        watchdog.reset();
        return result;
    }

    // Each pass ticks the watchdog, so an Update call that overruns the watchdog timeout aborts
    // the process. The loop ends when Update returns false, which is how the runtime's quit
    // request ends the host.
    for (;;)
    {
        watchdog->Tick();
        if (!host->Update())
            break;
        ThreadSleep(100);
    }

    // Teardown runs Stop before Shutdown, destroys the host before its watchdog, then cleans up
    // the global watchdog state.
    host->Stop();
    host->Shutdown();
    host.reset();
    watchdog.reset();
    CThreadWatchdog::CleanupWatchdogs();
    // Always 0 here, since every non-zero result returned earlier.
    return result;
}

int main(int argc, char** argv)
{
    // Crash handling is set up with an empty callback before any other start-up step.
    VRCrashHandlingInit(std::function<void(bool)>());
    return VRNerinHostMain(unsigned(argc), argv);
}
