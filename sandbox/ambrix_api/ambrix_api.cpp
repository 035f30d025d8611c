// Our runtime client library. It connects the process to the sandbox's hub,
// registers it there, and answers the runtime interfaces from the hub's
// scenario: settings, properties, tracking, projection and eye data and the
// runtime's base ticks. Events and mailbox messages arrive from the hub and
// wait in queues here until the process polls them; mailbox sends, console
// lines and setting changes go to the hub.
#include "ambrix_api.h"
#include "ambrix_sandbox.h"

#include "hubclient.h"
#include "logrouter.h"
#include "pathtools.h"
#include "scenario.h"
#include "vrpathregistry.h"

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{
using namespace vr;

// Events beyond this many unread ones push out the oldest.
constexpr size_t k_unMaxQueuedEvents = 4096;
// Unread mailbox bytes a process may have queued before further messages to
// it are dropped (the sender still got success from the hub).
constexpr size_t k_unMaxQueuedMailboxBytes = 64u * 1024u * 1024u;

// Warnings and errors of this library's own platform code go to standard
// error; the process's log is the process's business.
class CStderrLog
{
public:
    // Installs the log callback when the client is built, so this library's own platform warnings
    // reach standard error whether or not the process has set up any logging of its own.
    CStderrLog()
    {
        m_callback.Initialize(
            [](ELogLevel level, const char* text, void*)
            {
                // The comparison relies on the enum's order: levels at or below Warning are
                // printed and more verbose ones are dropped.
                if (level <= ELogLevel::Warning)
                    fprintf(stderr, "libambrix_api: %s", text);
            },
            nullptr);
    }

private:
    CLogCallback m_callback;
};

// One mailbox's unread messages, oldest first; the receiver appends to it and ReadMailbox takes
// from the front.
struct MailboxQueue
{
    std::deque<std::string> messages;
    // Sum of the queued texts' sizes, not counting terminators; OnPush adds to it, ReadMailbox
    // subtracts, and the cap in k_unMaxQueuedMailboxBytes is checked against it.
    size_t bytes = 0;
};

class CClient;
CClient& Client();

// ---------------------------------------------------------------------------
// The interfaces. Each forwards to the client state below.

class CSystem final : public IVRSystem
{
public:
    bool PollNextEvent(VREvent_t* event, uint32_t eventSize) override;
    // These queries read the current scenario through Eye() or Device(), so a bad eye, an
    // out-of-range device index or no scenario yet gives a zeroed or invalid answer rather than an
    // error.
    void GetDeviceToAbsoluteTrackingPose(ETrackingUniverseOrigin origin, float secondsFromNow,
                                         TrackedDevicePose_t* poses, uint32_t count) override;
    ETrackedDeviceClass GetTrackedDeviceClass(TrackedDeviceIndex_t device) override;
    bool IsTrackedDeviceConnected(TrackedDeviceIndex_t device) override;
    HmdMatrix44_t GetProjectionMatrix(EVREye eye, float nearZ, float farZ) override;
    HmdMatrix34_t GetEyeToHeadTransform(EVREye eye) override;
    bool ComputeDistortion(EVREye eye, float u, float v, DistortionCoordinates_t* coordinates) override;
    HiddenAreaMesh_t GetHiddenAreaMesh(EVREye eye, EHiddenAreaMeshType type) override;
};

class CSettings final : public IVRSettings
{
public:
    // Each setter turns its argument into a JSON value and passes it to Set, which writes the
    // local copy and sends the change to the hub.
    void SetBool(const char* section, const char* key, bool value, EVRSettingsError* error) override
    {
        Set(section, key, Json::Value(value), error);
    }
    void SetInt32(const char* section, const char* key, int32_t value, EVRSettingsError* error) override
    {
        Set(section, key, Json::Value(value), error);
    }
    void SetFloat(const char* section, const char* key, float value, EVRSettingsError* error) override
    {
        // The float is widened to double because that is how JSON numbers are stored; GetFloat
        // narrows it back.
        Set(section, key, Json::Value(static_cast<double>(value)), error);
    }
    void SetString(const char* section, const char* key, const char* value, EVRSettingsError* error) override
    {
        // A null string is stored as an empty string; it does not remove the key.
        Set(section, key, Json::Value(value ? value : ""), error);
    }
    bool GetBool(const char* section, const char* key, EVRSettingsError* error) override;
    int32_t GetInt32(const char* section, const char* key, EVRSettingsError* error) override;
    float GetFloat(const char* section, const char* key, EVRSettingsError* error) override;
    void GetString(const char* section, const char* key, char* value, uint32_t valueSize,
                   EVRSettingsError* error) override;
    void RemoveSection(const char* section, EVRSettingsError* error) override
    {
        // A null key together with a null value is how Set is asked to drop the whole section.
        Set(section, nullptr, Json::Value(), error);
    }
    void RemoveKeyInSection(const char* section, const char* key, EVRSettingsError* error) override
    {
        // A null key is refused here because passing it on to Set would remove the whole section
        // instead of one key.
        if (!key)
        {
            if (error)
                *error = VRSettingsError_ReadFailed;
            return;
        }
        Set(section, key, Json::Value(), error);
    }

private:
    // A null `key` with a null value removes the section; a null value
    // removes the key.
    void Set(const char* section, const char* key, const Json::Value& value, EVRSettingsError* error);
    // The setting's value, or null (and the reason in *error) when unset.
    Json::Value Get(const char* section, const char* key, EVRSettingsError* error);
};

class CProperties final : public IVRProperties
{
public:
    ETrackedPropertyError ReadPropertyBatch(PropertyContainerHandle_t container, PropertyRead_t* batch,
                                            uint32_t count) override;
    ETrackedPropertyError WritePropertyBatch(PropertyContainerHandle_t container, PropertyWrite_t* batch,
                                             uint32_t count) override;
    PropertyContainerHandle_t TrackedDeviceToPropertyContainer(TrackedDeviceIndex_t device) override;
};

// Path values live in this process; handles are assigned on first sight of
// a path and never reused.
class CPaths final : public IVRPaths
{
public:
    ETrackedPropertyError ReadPathBatch(PropertyContainerHandle_t root, PathRead_t* batch,
                                        uint32_t count) override;
    ETrackedPropertyError WritePathBatch(PropertyContainerHandle_t root, PathWrite_t* batch,
                                         uint32_t count) override;
    ETrackedPropertyError StringToHandle(PathHandle_t* handle, const char* path) override;
    ETrackedPropertyError HandleToString(PathHandle_t handle, char* buffer, uint32_t bufferSize,
                                         uint32_t* requiredSize) override;

private:
    // Callers must already hold m_mutex.
    PathHandle_t Intern(const std::string& path);

    // Guards the three maps below; every public method takes it before touching them.
    std::mutex m_mutex;
    // m_handles and m_paths are inverse maps that only Intern adds to and nothing erases from,
    // which is why a handle is never reused.
    std::map<std::string, PathHandle_t> m_handles;
    std::map<PathHandle_t, std::string> m_paths;
    // Holds only paths that have been written and not erased since; an interned path without a
    // value has no entry.
    std::map<PathHandle_t, hub::ScenarioProperty> m_values;
};

class CResources final : public IVRResources
{
public:
    uint32_t LoadSharedResource(const char* resourceName, char* buffer, uint32_t bufferSize) override;
    uint32_t GetResourceFullPath(const char* resourceName, const char* resourceTypeDirectory, char* buffer,
                                 uint32_t bufferSize) override;

private:
    // The file of a resource below the runtime's resources directory, or ""
    // for names that are empty, absolute or climb out of it.
    static std::string ResolvePath(const char* resourceName, const char* resourceTypeDirectory);
};

class CMailbox final : public IVRMailbox
{
public:
    EVRMailboxError RegisterMailbox(const char* name, VRMailboxHandle_t* handle, char* address,
                                    uint32_t addressSize) override;
    EVRMailboxError UndoRegisterMailbox(VRMailboxHandle_t handle) override;
    EVRMailboxError SendMessage(VRMailboxHandle_t handle, const char* destinationAddress,
                                const char* text) override;
    EVRMailboxError ReadMessage(VRMailboxHandle_t handle, char* buffer, uint32_t bufferSize,
                                uint32_t* neededSize) override;
};

class CControlPanel final : public IVRControlPanel
{
public:
    void LogToConsole(uint64_t consoleId, const char* logName, uint32_t timeMs, int32_t level,
                      const char* text) override;
};

class CPortalInternal final : public IVRPortalInternal
{
public:
    uint64_t GetRuntimeBaseTicks() override;
};

class CCompositorSystemInternal final : public IVRCompositorSystemInternal
{
public:
    HmdMatrix44_t GetEyeProjection(EVREye eye, float nearZ, float farZ) override;
    HmdMatrix33_t GetEyeMatrix33(EVREye eye) override;
};

// ---------------------------------------------------------------------------
// The connection and everything learnt through it.

class CClient
{
public:
    uint32_t Init(EVRInitError* error, EVRApplicationType applicationType, const char* startupInfo);
    void Shutdown();
    // Shutdown does not reset the token, so afterwards this still reports the last connection's
    // token; 0 means no Init has succeeded yet.
    uint32_t Token()
    {
        std::lock_guard lock(m_mutex);
        return m_unToken;
    }
    bool BConnected()
    {
        std::lock_guard lock(m_mutex);
        // This is false while Init is reconnecting, because Init clears m_bInitialised before it
        // closes the old connection.
        return m_bInitialised && m_connection.IsConnected();
    }
    bool BOffers(const char* version);
    void* GetInterface(const char* version, EVRInitError* error);

    // The scenario of the current connection; kept (with every earlier one)
    // until the process ends, so pointers into it stay valid.
    const hub::Scenario* Scenario()
    {
        std::lock_guard lock(m_mutex);
        return m_pScenario;
    }
    uint64_t RuntimeBaseTicks()
    {
        std::lock_guard lock(m_mutex);
        // Shutdown leaves m_pScenario in place, so the last scenario's ticks are still reported
        // afterwards; the value is 0 only before the first successful Init.
        return m_pScenario ? m_pScenario->runtimeBaseTicks : 0;
    }
    uint32_t HubPid()
    {
        std::lock_guard lock(m_mutex);
        // Reports 0 whenever no connection is initialised, even though the last hub's pid stays
        // stored.
        return m_bInitialised ? m_unHubPid : 0;
    }

    bool PollEvent(VREvent_t* event, uint32_t eventSize);
    bool WaitForEvent(uint32_t timeoutMs);

    Json::Value GetSetting(const std::string& section, const std::string& key, bool* pFound);
    bool SetSetting(const std::string& section, const std::string* key, const Json::Value& value);

    EVRMailboxError RegisterMailbox(const char* name, VRMailboxHandle_t* handle, char* address,
                                    uint32_t addressSize);
    EVRMailboxError UndoRegisterMailbox(VRMailboxHandle_t handle);
    EVRMailboxError SendMailbox(VRMailboxHandle_t handle, const char* destination, const char* text);
    EVRMailboxError ReadMailbox(VRMailboxHandle_t handle, char* buffer, uint32_t bufferSize,
                                uint32_t* neededSize);
    bool WaitForMailbox(VRMailboxHandle_t handle, uint32_t timeoutMs);

    void LogToConsole(uint64_t consoleId, const char* logName, uint32_t timeMs, int32_t level,
                      const char* text);

    // GetInterface hands out these objects. The client is never destroyed, so their addresses stay
    // valid for the life of the process.
    CSystem m_system;
    CSettings m_settings;
    CProperties m_properties;
    CPaths m_paths;
    CResources m_resources;
    CMailbox m_mailbox;
    CControlPanel m_controlPanel;
    CPortalInternal m_portal;
    CCompositorSystemInternal m_compositor;

private:
    // Called from the connection's callback for each message the hub pushes; type 0 stands for the
    // connection having ended.
    void OnPush(uint32_t type, const std::vector<uint8_t>& payload);
    // The caller must hold m_mutex.
    void QueueEventLocked(const VREvent_t& event);

    CStderrLog m_stderrLog;
    hub::CHubConnection m_connection;

    // Serialises connecting and disconnecting; never held by the receiver.
    std::mutex m_initMutex;
    // Guards the state below; the receiver takes it for each pushed message.
    std::mutex m_mutex;
    // A single condition variable serves both event and mail waiters; each waiter rechecks its own
    // predicate, so a wake meant for the other kind does no harm.
    std::condition_variable m_arrived;
    bool m_bInitialised = false;
    uint32_t m_unToken = 0;
    // Counts successful Inits, so each new connection gets a fresh token: the first Init gives 1,
    // and a reconnect after the hub went away gives 2.
    uint32_t m_unTokenCounter = 0;
    uint32_t m_unHubPid = 0;
    // Null until the first successful Init; after that it points at the newest element of
    // m_scenarios.
    const hub::Scenario* m_pScenario = nullptr;
    std::vector<std::unique_ptr<hub::Scenario>> m_scenarios;
    // Seeded from the scenario at Init. After that, local Set calls and the hub's Msg_SetSetting
    // pushes change it in the same way.
    Json::Value m_settingsValues{Json::objectValue};
    // Holds at most k_unMaxQueuedEvents entries; QueueEventLocked drops the oldest entry beyond
    // that.
    std::deque<VREvent_t> m_events;
    // Has an entry for each mailbox registered here. A delivery that reaches OnPush before
    // RegisterMailbox has its reply also creates one.
    std::map<VRMailboxHandle_t, MailboxQueue> m_mailboxes;
    // Handles this process has unregistered. Deliveries still in flight for them are dropped
    // instead of creating their queue again.
    std::set<VRMailboxHandle_t> m_closedMailboxes;
    // The hub's mailbox directory: addresses and how many mailboxes carry
    // each group name. A send to a destination listed here is posted
    // without waiting for the hub's answer.
    std::map<std::string, int> m_directoryAddresses;
    // Counts per group name, kept the same way as the addresses; a count that falls to zero or
    // below removes the entry.
    std::map<std::string, int> m_directoryNames;
};

CClient& Client()
{
    // Lives until the process ends; a connection still open then is closed
    // in order, so the hub sees the process leave and no thread is left.
    static CClient* s_pClient = []
    {
        // The client is never deleted, so the interface pointers handed out and the receiver's
        // `this` outlive every static destructor.
        auto* pClient = new CClient();
        // Registered inside the one-time initialiser, so Shutdown is queued for exit exactly once,
        // however often Client() is called.
        atexit([] { Client().Shutdown(); });
        return pClient;
    }();
    return *s_pClient;
}

// Interfaces the process may ask for that carry no operations here; each
// gets its own address so a caller can tell them apart.
const char* const k_rgOpaqueVersions[] = {
    IVRRenderModels::k_pchVersion,
    IVRRenderModelsInternal::k_pchVersion,
    IVRDriverManager::k_pchVersion,
    IVRSettingsInternal::k_pchVersion,
    IVRPathsInternal::k_pchVersion,
    IVRPropertiesInternal::k_pchVersion,
    IVRHubInternal::k_pchVersion,
    IVRDriverInputInternal::k_pchVersion,
    IVRSystemLayerInternal::k_pchVersion,
    IVRInput::k_pchVersion,
    IVRInputInternal::k_pchVersion,
    IVRChaperone::k_pchVersion,
    IVRChaperoneSetup::k_pchVersion,
    IVRChaperoneInternal::k_pchVersion,
    IVRChaperoneServerDriver::k_pchVersion,
    IVRApplications::k_pchVersion,
    IVRDebug::k_pchVersion,
    IVRBlockQueue::k_pchVersion,
    IVRApplicationsInternal::k_pchVersion,
    IVRNotificationsInternal::k_pchVersion,
    IVROverlay::k_pchVersion,
    IVROverlayInternal::k_pchVersion,
    IVRExtendedDisplay::k_pchVersion,
    IVRTrackedCameraInternal::k_pchVersion,
    IVRCameraPassthroughInternal::k_pchVersion,
    IVRDriverDirectInternal::k_pchVersion,
};
// Derived from the array itself, so adding a version to the list needs no other change.
constexpr size_t k_unOpaqueCount = sizeof(k_rgOpaqueVersions) / sizeof(k_rgOpaqueVersions[0]);
// Eight bytes per entry only give each opaque version a distinct, non-null address; nothing here
// reads or writes them.
char s_rgOpaqueObjects[k_unOpaqueCount][8];

// Maps a version string to its object, or to null for an unknown version. It checks neither the
// connection nor the scenario; BOffers does that.
void* KnownInterface(const char* version)
{
    CClient& client = Client();
    const std::string v = version;
    if (v == IVRSystem::k_pchVersion)
        return static_cast<IVRSystem*>(&client.m_system);
    if (v == IVRSettings::k_pchVersion)
        return static_cast<IVRSettings*>(&client.m_settings);
    if (v == IVRProperties::k_pchVersion)
        return static_cast<IVRProperties*>(&client.m_properties);
    if (v == IVRPaths::k_pchVersion)
        return static_cast<IVRPaths*>(&client.m_paths);
    if (v == IVRResources::k_pchVersion)
        return static_cast<IVRResources*>(&client.m_resources);
    if (v == IVRMailbox::k_pchVersion)
        return static_cast<IVRMailbox*>(&client.m_mailbox);
    if (v == IVRControlPanel::k_pchVersion)
        return static_cast<IVRControlPanel*>(&client.m_controlPanel);
    if (v == IVRPortalInternal::k_pchVersion)
        return static_cast<IVRPortalInternal*>(&client.m_portal);
    if (v == IVRCompositorSystemInternal::k_pchVersion)
        return static_cast<IVRCompositorSystemInternal*>(&client.m_compositor);
    // The opaque versions are matched by position, so entry i of the list gets slot i of
    // s_rgOpaqueObjects.
    for (size_t i = 0; i < k_unOpaqueCount; ++i)
        if (v == k_rgOpaqueVersions[i])
            return s_rgOpaqueObjects[i];
    return nullptr;
}

uint32_t CClient::Init(EVRInitError* error, EVRApplicationType applicationType, const char* startupInfo)
{
    EVRInitError dummy;
    // Lets callers pass a null error pointer; the result then goes to a local that is thrown away.
    EVRInitError& result = error ? *error : dummy;
    // m_initMutex is held for the whole of Init, so Init and Shutdown cannot interleave connecting
    // and closing. m_mutex is taken only for short spans, so the receiver can still deliver pushes
    // while the hub requests below are waiting.
    std::lock_guard initLock(m_initMutex);
    {
        std::lock_guard lock(m_mutex);
        // A live connection is reused and its token returned without registering again; a
        // connection the hub dropped falls through and reconnects.
        if (m_bInitialised && m_connection.IsConnected())
        {
            result = VRInitError_None;
            return m_unToken;
        }
        // Cleared before the close, so BConnected and GetInterface treat the client as not
        // initialised during the reconnect and after any failure below.
        m_bInitialised = false;
    }
    // Drops whatever is left of the previous connection before a fresh Connect.
    m_connection.Close();
    {
        // Cleared before connecting: the hub's first events may arrive
        // while the registration is still being answered.
        std::lock_guard lock(m_mutex);
        m_events.clear();
        m_mailboxes.clear();
        m_closedMailboxes.clear();
        m_directoryAddresses.clear();
        m_directoryNames.clear();
    }

    std::string reason;
    // From here on the callback can run OnPush for pushed messages, even before the registration
    // below has been answered.
    if (!m_connection.Connect(
            [this](uint32_t type, const std::vector<uint8_t>& payload) { OnPush(type, payload); }, &reason))
    {
        fprintf(stderr, "libambrix_api: VR_InitInternal2: %s\n", reason.c_str());
        result = VRInitError_IPC_ConnectFailed;
        return 0;
    }

    // The registration carries the kind "client", the pid, the application type, the startup info
    // (empty if null) and the executable name, in that order.
    hub::CHubWriter hello;
    hello.Str("client")
        .U32(static_cast<uint32_t>(getpid()))
        .I32(applicationType)
        .Str(startupInfo ? startupInfo : "")
        .Str(Path_GetExecutableName());
    uint32_t replyType = 0;
    std::vector<uint8_t> reply;
    // Both a failed request and a reply of any other type count as no answer. Every failure path
    // closes the connection and returns 0, the token that means failure.
    if (!m_connection.Request(hub::Msg_Hello, hello, &replyType, &reply) || replyType != hub::Msg_HelloReply)
    {
        fprintf(stderr, "libambrix_api: VR_InitInternal2: the hub did not answer the registration\n");
        m_connection.Close();
        result = VRInitError_IPC_Failed;
        return 0;
    }
    hub::CHubReader reader(reply);
    const int32_t initError = reader.I32();
    const uint32_t hubPid = reader.U32();
    // The reply is read in the order the hub writes it: error code, hub pid, scenario text. Ok()
    // is checked once, after all three reads, not after each field.
    const std::string scenarioText = reader.Str();
    if (!reader.Ok())
    {
        fprintf(stderr, "libambrix_api: VR_InitInternal2: malformed registration answer\n");
        m_connection.Close();
        result = VRInitError_IPC_Failed;
        return 0;
    }
    if (initError != VRInitError_None)
    {
        m_connection.Close();
        // The hub's refusal code is passed to the caller unchanged.
        result = static_cast<EVRInitError>(initError);
        return 0;
    }

    auto pScenario = std::make_unique<hub::Scenario>();
    Json::Value root;
    std::string parseError;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> pReader(builder.newCharReader());
    // Both a JSON syntax error and a scenario LoadScenario rejects report their reason through
    // parseError.
    if (!pReader->parse(scenarioText.data(), scenarioText.data() + scenarioText.size(), &root, &parseError) ||
        !hub::LoadScenario(root, *pScenario, &parseError))
    {
        fprintf(stderr, "libambrix_api: VR_InitInternal2: the hub's scenario is unusable: %s\n",
                parseError.c_str());
        m_connection.Close();
        result = VRInitError_IPC_Failed;
        return 0;
    }

    // Everything is published under one lock, so a reader never sees the client initialised while
    // the scenario is still the old one.
    std::lock_guard lock(m_mutex);
    m_settingsValues = pScenario->settings;
    // The previous scenario stays alive in m_scenarios. Pointers handed out from it, such as
    // hidden-area vertices, stay valid after a reconnect.
    m_pScenario = pScenario.get();
    m_scenarios.push_back(std::move(pScenario));
    m_unHubPid = hubPid;
    m_bInitialised = true;
    m_unToken = ++m_unTokenCounter;
    result = VRInitError_None;
    return m_unToken;
}

void CClient::Shutdown()
{
    // Holds m_initMutex so it cannot run in the middle of an Init. Closing first means no new
    // pushes arrive after the queues are cleared.
    std::lock_guard initLock(m_initMutex);
    m_connection.Close();
    std::lock_guard lock(m_mutex);
    // The token, scenario, directory tables and closed-handle set are kept; the next Init resets
    // the ones that need it.
    m_bInitialised = false;
    m_mailboxes.clear();
    m_events.clear();
    // Mailbox waiters wake and return false because their queue is gone. Event waiters find the
    // queue empty and keep waiting until their timeout.
    m_arrived.notify_all();
}

bool CClient::BOffers(const char* version)
{
    if (!version)
        return false;
    std::lock_guard lock(m_mutex);
    // The scenario's missingInterfaces list lets the hub withhold an interface even when this
    // library implements it.
    if (!m_bInitialised || !m_pScenario || m_pScenario->missingInterfaces.count(version))
        return false;
    return KnownInterface(version) != nullptr;
}

void* CClient::GetInterface(const char* version, EVRInitError* error)
{
    EVRInitError dummy;
    EVRInitError& result = error ? *error : dummy;
    {
        std::lock_guard lock(m_mutex);
        // Checked separately so that not-initialised and not-offered get different error codes;
        // BOffers checks again under its own lock.
        if (!m_bInitialised)
        {
            result = VRInitError_Init_NotInitialized;
            return nullptr;
        }
    }
    if (!BOffers(version))
    {
        result = VRInitError_Init_InterfaceNotFound;
        return nullptr;
    }
    result = VRInitError_None;
    return KnownInterface(version);
}

void CClient::QueueEventLocked(const VREvent_t& event)
{
    // At the cap the oldest unread event is pushed out: with 4096 queued, the 4097th arrival
    // removes the front, so the newest events survive.
    if (m_events.size() >= k_unMaxQueuedEvents)
        m_events.pop_front();
    m_events.push_back(event);
    m_arrived.notify_all();
}

void CClient::OnPush(uint32_t type, const std::vector<uint8_t>& payload)
{
    // The reader is built before the lock is taken; all the parsing below then runs under m_mutex.
    hub::CHubReader reader(payload);
    std::unique_lock lock(m_mutex);
    // A reader woken while this thread still holds the lock would only block
    // on it again: mail is announced once the lock is released.
    bool bMailArrived = false;
    switch (type)
    {
    case 0:
    {
        // The hub went away: the process is told to quit, as it would be
        // when the runtime shuts down.
        VREvent_t quit{};
        quit.eventType = VREvent_Quit;
        quit.trackedDeviceIndex = k_unTrackedDeviceIndexInvalid;
        QueueEventLocked(quit);
        fprintf(stderr, "libambrix_api: the hub went away\n");
        break;
    }
    case hub::Msg_Event:
    {
        VREvent_t event{};
        // The payload is copied byte for byte into a zeroed event; if it is shorter than the
        // event, nothing is queued.
        if (reader.Raw(&event, sizeof(event)))
            QueueEventLocked(event);
        break;
    }
    case hub::Msg_MailboxDeliver:
    {
        const VRMailboxHandle_t handle = reader.U64();
        std::string text = reader.Str();
        // A delivery that is malformed, has the invalid handle or is for a mailbox closed here is
        // dropped without a word.
        if (!reader.Ok() || handle == k_ulInvalidMailbox || m_closedMailboxes.count(handle))
            break;
        // operator[] creates the queue if needed, so mail that beats RegisterMailbox's reply is
        // kept for it.
        MailboxQueue& queue = m_mailboxes[handle];
        // With 64 MiB minus 10 bytes unread, a 20-byte message would pass the cap and is dropped;
        // a 10-byte one still fits.
        if (queue.bytes + text.size() > k_unMaxQueuedMailboxBytes)
        {
            fprintf(stderr,
                    "libambrix_api: mailbox %llu holds %zu unread bytes; a message of %zu bytes is dropped\n",
                    static_cast<unsigned long long>(handle), queue.bytes, text.size());
            break;
        }
        queue.bytes += text.size();
        queue.messages.push_back(std::move(text));
        bMailArrived = true;
        break;
    }
    case hub::Msg_MailboxDirectory:
    {
        const uint32_t added = reader.U32();
        const std::string name = reader.Str();
        const std::string address = reader.Str();
        if (!reader.Ok())
            break;
        // An add counts +1 in both tables and a removal counts -1. Two mailboxes in one group give
        // that name a count of 2, so removing one keeps the name known.
        const int change = added ? 1 : -1;
        for (auto* pTable : {&m_directoryAddresses, &m_directoryNames})
        {
            const std::string& key = pTable == &m_directoryAddresses ? address : name;
            // A removal for a key that was never counted creates it at -1 and erases it at once.
            if ((pTable->operator[](key) += change) <= 0)
                pTable->erase(key);
        }
        break;
    }
    case hub::Msg_SetSetting:
    {
        const std::string section = reader.Str();
        const std::string key = reader.Str();
        const std::string valueText = reader.Str();
        Json::Value value;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> pReader(builder.newCharReader());
        if (!reader.Ok() ||
            !pReader->parse(valueText.data(), valueText.data() + valueText.size(), &value, nullptr))
            break;
        // Follows the same encoding SetSetting sends: an empty key with a null value drops the
        // section, a null value drops one key, and anything else is stored.
        if (key.empty() && value.isNull())
            m_settingsValues.removeMember(section);
        else if (value.isNull())
        {
            if (m_settingsValues[section].isObject())
                m_settingsValues[section].removeMember(key);
        }
        else
        {
            // A section that is missing or not an object is replaced by an empty object before the
            // key is written into it.
            if (!m_settingsValues[section].isObject())
                m_settingsValues[section] = Json::Value(Json::objectValue);
            m_settingsValues[section][key] = value;
        }
        break;
    }
    default:
        break;
    }
    lock.unlock();
    // The lock was released above, so a woken mail reader can take it at once; events were already
    // announced inside QueueEventLocked.
    if (bMailArrived)
        m_arrived.notify_all();
}

bool CClient::PollEvent(VREvent_t* event, uint32_t eventSize)
{
    std::lock_guard lock(m_mutex);
    if (!event || m_events.empty())
        return false;
    // The front is copied out before pop_front, because popping destroys the element a reference
    // would point to.
    const VREvent_t next = m_events.front();
    m_events.pop_front();
    // Copies min(eventSize, sizeof(VREvent_t)) bytes. A caller with a smaller event struct gets a
    // prefix, and any bytes past the event in a larger buffer are left untouched.
    memcpy(event, &next, std::min<size_t>(eventSize, sizeof(next)));
    return true;
}

bool CClient::WaitForEvent(uint32_t timeoutMs)
{
    std::unique_lock lock(m_mutex);
    // Returns true once the queue is non-empty and false on timeout; it does not take the event,
    // so PollEvent must follow. A timeout of 0 only tests the queue.
    return m_arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [this] { return !m_events.empty(); });
}

Json::Value CClient::GetSetting(const std::string& section, const std::string& key, bool* pFound)
{
    std::lock_guard lock(m_mutex);
    // Going through a const reference makes operator[] a pure lookup; the non-const one would
    // insert empty members for missing sections and keys.
    const Json::Value& settings = m_settingsValues;
    *pFound = settings.isObject() && settings.isMember(section) && settings[section].isObject() &&
              settings[section].isMember(key);
    // Returns a copy, so the caller keeps nothing that points into the shared settings.
    return *pFound ? settings[section][key] : Json::Value();
}

bool CClient::SetSetting(const std::string& section, const std::string* key, const Json::Value& value)
{
    {
        // The local copy changes first and whatever the hub answers, so GetSetting sees the write
        // at once; the return value reports only the hub's answer.
        std::lock_guard lock(m_mutex);
        if (!key)
            m_settingsValues.removeMember(section);
        else if (value.isNull())
        {
            if (m_settingsValues[section].isObject())
                m_settingsValues[section].removeMember(*key);
        }
        else
        {
            if (!m_settingsValues[section].isObject())
                m_settingsValues[section] = Json::Value(Json::objectValue);
            m_settingsValues[section][*key] = value;
        }
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    hub::CHubWriter message;
    // A null key is sent as an empty string. With the null value Set passes for section removal,
    // OnPush reads that pair as dropping the section.
    message.Str(section).Str(key ? *key : std::string()).Str(Json::writeString(writer, value));
    // Only HubStatus_Ok counts as success.
    return m_connection.RequestResult(hub::Msg_SetSetting, message, nullptr, hub::HubStatus_Failed) ==
           hub::HubStatus_Ok;
}

EVRMailboxError CClient::RegisterMailbox(const char* name, VRMailboxHandle_t* handle, char* address,
                                         uint32_t addressSize)
{
    // The arguments are checked before any request, so bad input never registers anything at the
    // hub.
    if (!name || !*name || !handle || !address || addressSize == 0)
        return VRMailboxError_NameNotAllowed;
    if (!BConnected())
        return VRMailboxError_IPCFailed;
    uint32_t replyType = 0;
    std::vector<uint8_t> reply;
    hub::CHubWriter request;
    request.Str(name);
    if (!m_connection.Request(hub::Msg_MailboxRegister, request, &replyType, &reply) ||
        replyType != hub::Msg_MailboxRegistered)
        return VRMailboxError_IPCFailed;
    hub::CHubReader reader(reply);
    const auto status = static_cast<EVRMailboxError>(reader.U32());
    const VRMailboxHandle_t newHandle = reader.U64();
    const std::string newAddress = reader.Str();
    if (!reader.Ok())
        return VRMailboxError_IPCFailed;
    if (status != VRMailboxError_None)
        return status;
    // The address must fit with its terminator. A 2-byte address needs 3 bytes, so with
    // addressSize 2 the new registration is undone at the hub and BufferTooSmall is returned.
    if (newAddress.size() + 1 > addressSize)
    {
        hub::CHubWriter undo;
        undo.U64(newHandle);
        m_connection.RequestResult(hub::Msg_MailboxUnregister, undo, nullptr, VRMailboxError_IPCFailed);
        return VRMailboxError_BufferTooSmall;
    }
    memcpy(address, newAddress.c_str(), newAddress.size() + 1);
    *handle = newHandle;
    std::lock_guard lock(m_mutex);
    // operator[] leaves alone a queue that OnPush has already created and filled, so early mail is
    // not lost.
    m_mailboxes[newHandle]; // messages may already have arrived for it
    return VRMailboxError_None;
}

EVRMailboxError CClient::UndoRegisterMailbox(VRMailboxHandle_t handle)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_mailboxes.count(handle))
            return VRMailboxError_NotOpen;
        m_mailboxes.erase(handle);
        // The handle is marked closed before the hub is told, so deliveries that arrive in the
        // meantime are dropped rather than recreating the queue.
        m_closedMailboxes.insert(handle);
    }
    hub::CHubWriter request;
    request.U64(handle);
    return static_cast<EVRMailboxError>(
        m_connection.RequestResult(hub::Msg_MailboxUnregister, request, nullptr, VRMailboxError_IPCFailed));
}

EVRMailboxError CClient::SendMailbox(VRMailboxHandle_t handle, const char* destination, const char* text)
{
    if (!destination || !text)
        return VRMailboxError_UnknownAddress;
    bool bKnown = false;
    {
        std::lock_guard lock(m_mutex);
        if (!m_mailboxes.count(handle))
            return VRMailboxError_NotOpen;
        // A destination counts as known if it matches either a mailbox address or a group name.
        bKnown = m_directoryAddresses.count(destination) || m_directoryNames.count(destination);
    }
    const size_t length = strlen(text);
    // The hub's limit includes the terminator, so a text of exactly k_unMaxMailboxText characters
    // is refused.
    if (length + 1 > hub::k_unMaxMailboxText)
        return VRMailboxError_BufferTooSmall;
    hub::CHubWriter request;
    request.U64(handle).Str(destination).Str(std::string_view(text, length));
    // A destination the directory lists is posted; any other is asked
    // about, so that a mailbox registered a moment ago is found and an
    // unknown one is reported.
    if (bKnown)
        return m_connection.Post(hub::Msg_MailboxPost, request) ? VRMailboxError_None
                                                                : VRMailboxError_IPCFailed;
    return static_cast<EVRMailboxError>(
        m_connection.RequestResult(hub::Msg_MailboxSend, request, nullptr, VRMailboxError_IPCFailed));
}

EVRMailboxError CClient::ReadMailbox(VRMailboxHandle_t handle, char* buffer, uint32_t bufferSize,
                                     uint32_t* neededSize)
{
    std::lock_guard lock(m_mutex);
    auto it = m_mailboxes.find(handle);
    if (it == m_mailboxes.end())
        return VRMailboxError_NotOpen;
    MailboxQueue& queue = it->second;
    if (queue.messages.empty())
        return VRMailboxError_NoMessage;
    const std::string& text = queue.messages.front();
    const uint32_t needed = static_cast<uint32_t>(text.size() + 1);
    // On BufferTooSmall the message stays at the front. A 5-character message reports neededSize
    // 6, so a caller with a 5-byte buffer can retry with 6.
    if (!buffer || needed > bufferSize)
    {
        if (neededSize)
            *neededSize = needed;
        return VRMailboxError_BufferTooSmall;
    }
    memcpy(buffer, text.c_str(), needed);
    if (neededSize)
        *neededSize = needed;
    // Keeps the byte count in step with the queue, so the cap in OnPush stays accurate.
    queue.bytes -= text.size();
    queue.messages.pop_front();
    return VRMailboxError_None;
}

bool CClient::WaitForMailbox(VRMailboxHandle_t handle, uint32_t timeoutMs)
{
    std::unique_lock lock(m_mutex);
    return m_arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&]
                              {
                                  auto it = m_mailboxes.find(handle);
                                  // A mailbox that no longer exists also ends the wait early; the
                                  // count check after it turns that case into false, so true
                                  // always means a message is waiting.
                                  return it == m_mailboxes.end() || !it->second.messages.empty();
                              }) &&
           m_mailboxes.count(handle);
}

void CClient::LogToConsole(uint64_t consoleId, const char* logName, uint32_t timeMs, int32_t level,
                           const char* text)
{
    hub::CHubWriter message;
    message.U64(consoleId).Str(logName ? logName : "").U32(timeMs).I32(level).Str(text ? text : "");
    // Fire-and-forget: the post result is ignored, and null strings go out as empty ones.
    m_connection.Post(hub::Msg_ConsoleLog, message);
}

// ---------------------------------------------------------------------------
// Interface operations

const hub::ScenarioEye* Eye(EVREye eye)
{
    const hub::Scenario* pScenario = Client().Scenario();
    if (!pScenario || (eye != Eye_Left && eye != Eye_Right))
        return nullptr;
    // The eyes array is indexed by the enum value, which is why only Eye_Left and Eye_Right get
    // past the check above.
    return &pScenario->eyes[eye];
}

const hub::ScenarioDevice* Device(TrackedDeviceIndex_t device)
{
    const hub::Scenario* pScenario = Client().Scenario();
    // Indexes in the scenario's device list; any index past its end, including
    // k_unTrackedDeviceIndexInvalid, gets null.
    if (!pScenario || device >= pScenario->devices.size())
        return nullptr;
    return &pScenario->devices[device];
}

bool CSystem::PollNextEvent(VREvent_t* event, uint32_t eventSize)
{
    return Client().PollEvent(event, eventSize);
}

void CSystem::GetDeviceToAbsoluteTrackingPose(ETrackingUniverseOrigin, float secondsFromNow,
                                              TrackedDevicePose_t* poses, uint32_t count)
{
    if (!poses)
        return;
    // Slot i describes device i. The origin argument is not used, so every origin gets the
    // scenario pose, and slots past the device list come back zeroed and marked Uninitialized.
    for (uint32_t i = 0; i < count; ++i)
    {
        TrackedDevicePose_t& pose = poses[i];
        pose = TrackedDevicePose_t{};
        const hub::ScenarioDevice* pDevice = Device(i);
        if (!pDevice)
        {
            pose.eTrackingResult = TrackingResult_Uninitialized;
            continue;
        }
        pose.mDeviceToAbsoluteTracking = pDevice->pose;
        // Constant velocity carries the position to the asked-for time.
        for (int axis = 0; axis < 3; ++axis)
            pose.mDeviceToAbsoluteTracking.m[axis][3] += pDevice->velocity.v[axis] * secondsFromNow;
        pose.vVelocity = pDevice->velocity;
        pose.vAngularVelocity = pDevice->angularVelocity;
        pose.eTrackingResult = pDevice->trackingResult;
        pose.bPoseIsValid = pDevice->bPoseValid;
        pose.bDeviceIsConnected = pDevice->bConnected;
    }
}

ETrackedDeviceClass CSystem::GetTrackedDeviceClass(TrackedDeviceIndex_t device)
{
    const hub::ScenarioDevice* pDevice = Device(device);
    return pDevice ? pDevice->deviceClass : TrackedDeviceClass_Invalid;
}

bool CSystem::IsTrackedDeviceConnected(TrackedDeviceIndex_t device)
{
    const hub::ScenarioDevice* pDevice = Device(device);
    return pDevice && pDevice->bConnected;
}

HmdMatrix44_t CSystem::GetProjectionMatrix(EVREye eye, float nearZ, float farZ)
{
    const hub::ScenarioEye* pEye = Eye(eye);
    return pEye ? hub::ComposeProjection(pEye->projectionRaw, nearZ, farZ) : HmdMatrix44_t{};
}

HmdMatrix34_t CSystem::GetEyeToHeadTransform(EVREye eye)
{
    const hub::ScenarioEye* pEye = Eye(eye);
    return pEye ? pEye->eyeToHead : HmdMatrix34_t{};
}

bool CSystem::ComputeDistortion(EVREye eye, float u, float v, DistortionCoordinates_t* coordinates)
{
    const hub::ScenarioEye* pEye = Eye(eye);
    if (!pEye || !coordinates)
        return false;
    *coordinates = hub::ComputeScenarioDistortion(pEye->distortion, u, v);
    return true;
}

HiddenAreaMesh_t CSystem::GetHiddenAreaMesh(EVREye eye, EHiddenAreaMeshType type)
{
    const hub::ScenarioEye* pEye = Eye(eye);
    // Types outside the Standard..LineLoop range are rejected before they are used as an index
    // into hiddenAreaMesh.
    if (!pEye || type < k_eHiddenAreaMesh_Standard || type > k_eHiddenAreaMesh_LineLoop)
        return HiddenAreaMesh_t{nullptr, 0};
    const auto& vertices = pEye->hiddenAreaMesh[type];
    if (vertices.empty())
        return HiddenAreaMesh_t{nullptr, 0};
    // Triangle meshes report triangles, so 12 vertices give 4; a line loop reports its vertex
    // count.
    const uint32_t count =
        static_cast<uint32_t>(type == k_eHiddenAreaMesh_LineLoop ? vertices.size() : vertices.size() / 3);
    // The pointer points into a scenario that is kept until the process ends, so the caller may
    // hold on to it.
    return HiddenAreaMesh_t{vertices.data(), count};
}

void CSettings::Set(const char* section, const char* key, const Json::Value& value, EVRSettingsError* error)
{
    // A null or empty section is refused as WriteFailed, and nothing is sent.
    if (!section || !*section)
    {
        if (error)
            *error = VRSettingsError_WriteFailed;
        return;
    }
    const std::string keyText = key ? key : "";
    // The key string lives in this frame, and SetSetting uses the pointer only during the call.
    const bool bSent = Client().SetSetting(section, key ? &keyText : nullptr, value);
    if (error)
        *error = bSent ? VRSettingsError_None : VRSettingsError_IPCFailed;
}

Json::Value CSettings::Get(const char* section, const char* key, EVRSettingsError* error)
{
    bool bFound = false;
    Json::Value value;
    // With a null section or key there is no lookup, so the error reports
    // UnsetSettingHasNoDefault, the same as a missing setting.
    if (section && key)
        value = Client().GetSetting(section, key, &bFound);
    if (error)
        *error = bFound ? VRSettingsError_None : VRSettingsError_UnsetSettingHasNoDefault;
    return value;
}

bool CSettings::GetBool(const char* section, const char* key, EVRSettingsError* error)
{
    const Json::Value value = Get(section, key, error);
    // Values are converted across types: a number is true when non-zero, and a string is true only
    // if it is exactly "true", so "1" reads as false.
    if (value.isBool())
        return value.asBool();
    if (value.isNumeric())
        return value.asDouble() != 0.0;
    if (value.isString())
        return value.asString() == "true";
    return false;
}

int32_t CSettings::GetInt32(const char* section, const char* key, EVRSettingsError* error)
{
    const Json::Value value = Get(section, key, error);
    if (value.isBool())
        return value.asBool() ? 1 : 0;
    if (value.isNumeric())
    {
        const double d = value.asDouble();
        // The double is range-checked before the cast. 2.7 gives 2, -2.7 gives -2, and 3e9 is out
        // of range and gives 0.
        return d >= INT32_MIN && d <= INT32_MAX ? static_cast<int32_t>(d) : 0;
    }
    return 0;
}

float CSettings::GetFloat(const char* section, const char* key, EVRSettingsError* error)
{
    const Json::Value value = Get(section, key, error);
    if (value.isBool())
        return value.asBool() ? 1.0f : 0.0f;
    if (value.isNumeric())
        return static_cast<float>(value.asDouble());
    return 0.0f;
}

void CSettings::GetString(const char* section, const char* key, char* value, uint32_t valueSize,
                          EVRSettingsError* error)
{
    const Json::Value setting = Get(section, key, error);
    std::string text;
    // Bools become "true" or "false" and numbers take jsoncpp's text form; any other or unset
    // value gives an empty string, with the error already set by Get.
    if (setting.isString())
        text = setting.asString();
    else if (setting.isBool())
        text = setting.asBool() ? "true" : "false";
    else if (setting.isNumeric())
        text = setting.asString();
    if (value && valueSize > 0)
    {
        // Truncates to fit and always terminates: "hello" into a 4-byte buffer becomes "hel".
        const size_t n = std::min<size_t>(text.size(), valueSize - 1);
        memcpy(value, text.data(), n);
        value[n] = '\0';
    }
}

// Container handles are device index + 1, so that 0 stays invalid.
ETrackedPropertyError CProperties::ReadPropertyBatch(PropertyContainerHandle_t container,
                                                     PropertyRead_t* batch, uint32_t count)
{
    // Rejects 0 and anything above k_unMaxTrackedDeviceCount before the handle is turned back into
    // an index: container 1 is device 0.
    if (container == k_ulInvalidPropertyContainer || container > k_unMaxTrackedDeviceCount)
        return TrackedProp_InvalidContainer;
    const hub::ScenarioDevice* pDevice = Device(static_cast<TrackedDeviceIndex_t>(container - 1));
    if (!pDevice)
        return TrackedProp_InvalidDevice;
    if (!batch && count > 0)
        return TrackedProp_InvalidOperation;
    for (uint32_t i = 0; i < count; ++i)
    {
        PropertyRead_t& read = batch[i];
        auto it = pDevice->properties.find(read.prop);
        if (it == pDevice->properties.end())
        {
            read.unTag = k_unInvalidPropertyTag;
            read.unRequiredBufferSize = 0;
            read.eError = TrackedProp_UnknownProperty;
            continue;
        }
        const hub::ScenarioProperty& property = it->second;
        read.unTag = property.tag;
        read.unRequiredBufferSize = static_cast<uint32_t>(property.bytes.size());
        // unTag and unRequiredBufferSize are filled in even when the buffer is too small, so the
        // caller can size the next read.
        if (!read.pvBuffer || read.unBufferSize < property.bytes.size())
        {
            read.eError = TrackedProp_BufferTooSmall;
            continue;
        }
        memcpy(read.pvBuffer, property.bytes.data(), property.bytes.size());
        read.eError = TrackedProp_Success;
    }
    // The batch as a whole reports success; per-property failures are only in each entry's eError.
    return TrackedProp_Success;
}

ETrackedPropertyError CProperties::WritePropertyBatch(PropertyContainerHandle_t, PropertyWrite_t* batch,
                                                      uint32_t count)
{
    // Device properties come from the scenario; processes may not change them.
    for (uint32_t i = 0; batch && i < count; ++i)
        batch[i].eError = batch[i].eSetError = TrackedProp_PermissionDenied;
    // The container is not examined; every write is refused the same way.
    return TrackedProp_PermissionDenied;
}

PropertyContainerHandle_t CProperties::TrackedDeviceToPropertyContainer(TrackedDeviceIndex_t device)
{
    // Device 0 maps to container 1; an index with no device in the scenario gets the invalid
    // container.
    return Device(device) ? static_cast<PropertyContainerHandle_t>(device) + 1 : k_ulInvalidPropertyContainer;
}

PathHandle_t CPaths::Intern(const std::string& path)
{
    auto it = m_handles.find(path);
    if (it != m_handles.end())
        return it->second;
    // Handles start at 1 and rise with the number of paths interned: the first path gets 1 and the
    // second gets 2.
    const PathHandle_t handle = m_paths.size() + 1;
    m_handles[path] = handle;
    m_paths[handle] = path;
    return handle;
}

ETrackedPropertyError CPaths::ReadPathBatch(PropertyContainerHandle_t, PathRead_t* batch, uint32_t count)
{
    if (!batch && count > 0)
        return TrackedProp_InvalidOperation;
    std::lock_guard lock(m_mutex);
    for (uint32_t i = 0; i < count; ++i)
    {
        PathRead_t& read = batch[i];
        PathHandle_t handle = read.ulPath;
        // A path string takes precedence over ulPath. Looking it up does not intern it, so reading
        // a path never seen before adds nothing.
        if (read.pszPath)
        {
            auto it = m_handles.find(read.pszPath);
            handle = it == m_handles.end() ? k_ulInvalidPathHandle : it->second;
        }
        auto value = m_values.find(handle);
        if (value == m_values.end())
        {
            read.unTag = k_unInvalidPropertyTag;
            read.unRequiredBufferSize = 0;
            read.eError = TrackedProp_ValueNotProvided;
            continue;
        }
        read.unTag = value->second.tag;
        read.unRequiredBufferSize = static_cast<uint32_t>(value->second.bytes.size());
        if (!read.pvBuffer || read.unBufferSize < value->second.bytes.size())
        {
            read.eError = TrackedProp_BufferTooSmall;
            continue;
        }
        // The copy is skipped for an empty value, so memcpy never receives the data pointer of an
        // empty vector.
        if (!value->second.bytes.empty())
            memcpy(read.pvBuffer, value->second.bytes.data(), value->second.bytes.size());
        read.eError = TrackedProp_Success;
    }
    return TrackedProp_Success;
}

ETrackedPropertyError CPaths::WritePathBatch(PropertyContainerHandle_t, PathWrite_t* batch, uint32_t count)
{
    if (!batch && count > 0)
        return TrackedProp_InvalidOperation;
    std::lock_guard lock(m_mutex);
    for (uint32_t i = 0; i < count; ++i)
    {
        PathWrite_t& write = batch[i];
        PathHandle_t handle = write.ulPath;
        // A path string is interned right away, so it keeps its handle even if this write then
        // fails; a bare handle must already be known.
        if (write.pszPath)
            handle = Intern(write.pszPath);
        else if (!m_paths.count(handle))
        {
            write.eError = write.eSetError = TrackedProp_InvalidOperation;
            continue;
        }
        // Erasing a handle that has no value still counts as success.
        if (write.writeType == PathWrite_Erase)
            m_values.erase(handle);
        else
        {
            if (!write.pvBuffer && write.unBufferSize > 0)
            {
                write.eError = write.eSetError = TrackedProp_InvalidOperation;
                continue;
            }
            hub::ScenarioProperty& value = m_values[handle];
            value.tag = write.unTag;
            const auto* bytes = static_cast<const uint8_t*>(write.pvBuffer);
            // The bytes are copied, so the caller may free its buffer after the batch returns.
            value.bytes.assign(bytes, bytes + write.unBufferSize);
        }
        write.eError = write.eSetError = TrackedProp_Success;
    }
    return TrackedProp_Success;
}

ETrackedPropertyError CPaths::StringToHandle(PathHandle_t* handle, const char* path)
{
    if (!handle || !path || !*path)
        return TrackedProp_InvalidOperation;
    std::lock_guard lock(m_mutex);
    *handle = Intern(path);
    return TrackedProp_Success;
}

ETrackedPropertyError CPaths::HandleToString(PathHandle_t handle, char* buffer, uint32_t bufferSize,
                                             uint32_t* requiredSize)
{
    std::lock_guard lock(m_mutex);
    auto it = m_paths.find(handle);
    if (it == m_paths.end())
        return TrackedProp_InvalidOperation;
    const uint32_t needed = static_cast<uint32_t>(it->second.size() + 1);
    // The required size is reported even when the buffer turns out too small.
    if (requiredSize)
        *requiredSize = needed;
    if (!buffer || bufferSize < needed)
        return TrackedProp_BufferTooSmall;
    memcpy(buffer, it->second.c_str(), needed);
    return TrackedProp_Success;
}

std::string CResources::ResolvePath(const char* resourceName, const char* resourceTypeDirectory)
{
    if (!resourceName || !*resourceName)
        return std::string();
    std::string runtime;
    // The runtime directory comes from CREVaraZizistry_Public first; only if that gives nothing
    // does the module-relative directory take its place.
    CREVaraZizistry_Public::GetPaths(&runtime, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (runtime.empty())
        runtime = CREVaraZizistry::GetModuleRelativeRuntimeDir();
    std::string relative = resourceName;
    if (resourceTypeDirectory && *resourceTypeDirectory)
        relative = Path_Join(resourceTypeDirectory, resourceName);
    // Slashes are made uniform first, so the checks below need only look for '/'.
    relative = Path_FixSlashes(relative, '/');
    // Rejects absolute paths and any ".." segment at the start, in the middle or at the end:
    // "../x", "a/../b" and "a/.." all give "", while "icons/x.png" passes.
    if (Path_IsAbsolute(relative) || relative == ".." || relative.rfind("../", 0) == 0 ||
        relative.find("/../") != std::string::npos ||
        (relative.size() >= 3 && relative.compare(relative.size() - 3, 3, "/..") == 0))
        return std::string();
    // For example, directory "icons" with name "x.png" resolves to the file below the runtime's
    // "resources/icons".
    return Path_Join(runtime, "resources", relative, '/');
}

uint32_t CResources::GetResourceFullPath(const char* resourceName, const char* resourceTypeDirectory,
                                         char* buffer, uint32_t bufferSize)
{
    const std::string path = ResolvePath(resourceName, resourceTypeDirectory);
    if (path.empty() || !Path_Exists(path))
        return 0;
    const uint32_t needed = static_cast<uint32_t>(path.size() + 1);
    // The needed size is returned even when nothing was copied, so a caller can call again with a
    // larger buffer; 0 means no such file.
    if (buffer && needed <= bufferSize)
        memcpy(buffer, path.c_str(), needed);
    return needed;
}

uint32_t CResources::LoadSharedResource(const char* resourceName, char* buffer, uint32_t bufferSize)
{
    const std::string path = ResolvePath(resourceName, nullptr);
    // Directories are refused as well, and only the bare resource name is used, with no type
    // directory.
    if (path.empty() || Path_IsDirectory(path))
        return 0;
    const std::vector<uint8_t> content = Path_ReadBinaryFile(path);
    // A file larger than UINT32_MAX bytes is reported as 0, because its size cannot be returned.
    if (content.size() > UINT32_MAX)
        return 0;
    // The full size is returned even when the buffer is too small and nothing is copied. An empty
    // file returns 0, the same as a missing one.
    if (buffer && !content.empty() && content.size() <= bufferSize)
        memcpy(buffer, content.data(), content.size());
    return static_cast<uint32_t>(content.size());
}

EVRMailboxError CMailbox::RegisterMailbox(const char* name, VRMailboxHandle_t* handle, char* address,
                                          uint32_t addressSize)
{
    // The mailbox operations only forward to the client, which holds the queues and the hub
    // connection.
    return Client().RegisterMailbox(name, handle, address, addressSize);
}

EVRMailboxError CMailbox::UndoRegisterMailbox(VRMailboxHandle_t handle)
{
    return Client().UndoRegisterMailbox(handle);
}

EVRMailboxError CMailbox::SendMessage(VRMailboxHandle_t handle, const char* destinationAddress,
                                      const char* text)
{
    return Client().SendMailbox(handle, destinationAddress, text);
}

EVRMailboxError CMailbox::ReadMessage(VRMailboxHandle_t handle, char* buffer, uint32_t bufferSize,
                                      uint32_t* neededSize)
{
    return Client().ReadMailbox(handle, buffer, bufferSize, neededSize);
}

void CControlPanel::LogToConsole(uint64_t consoleId, const char* logName, uint32_t timeMs, int32_t level,
                                 const char* text)
{
    Client().LogToConsole(consoleId, logName, timeMs, level, text);
}

uint64_t CPortalInternal::GetRuntimeBaseTicks()
{
    // Reads the current scenario's value, or 0 before any scenario has been loaded.
    return Client().RuntimeBaseTicks();
}

HmdMatrix44_t CCompositorSystemInternal::GetEyeProjection(EVREye eye, float nearZ, float farZ)
{
    const hub::ScenarioEye* pEye = Eye(eye);
    // Computes the same projection as IVRSystem::GetProjectionMatrix.
    return pEye ? hub::ComposeProjection(pEye->projectionRaw, nearZ, farZ) : HmdMatrix44_t{};
}

HmdMatrix33_t CCompositorSystemInternal::GetEyeMatrix33(EVREye eye)
{
    const hub::ScenarioEye* pEye = Eye(eye);
    // Zeroed for an eye other than left or right, or when there is no scenario yet.
    return pEye ? pEye->eyeMatrix33 : HmdMatrix33_t{};
}
} // namespace

// ---------------------------------------------------------------------------
// Entry points

uint32_t VR_InitInternal2(vr::EVRInitError* error, vr::EVRApplicationType applicationType,
                          const char* startupInfo)
{
    // Calling it again while connected returns the same token without registering again.
    return Client().Init(error, applicationType, startupInfo);
}

uint32_t VR_GetInitToken()
{
    return Client().Token();
}

bool VR_IsInterfaceVersionValid(const char* interfaceVersion)
{
    // True only while initialised, and only for a version that KnownInterface recognises and the
    // scenario does not withhold.
    return Client().BOffers(interfaceVersion);
}

void* VR_GetGenericInterface(const char* interfaceVersion, vr::EVRInitError* error)
{
    return Client().GetInterface(interfaceVersion, error);
}

void VR_ShutdownInternal()
{
    // Safe to call repeatedly; a later VR_InitInternal2 reconnects and issues a new token.
    Client().Shutdown();
}

vr::IVRControlPanel* VRControlPanel()
{
    // Null when the client is not initialised or the scenario withholds the control panel.
    return static_cast<vr::IVRControlPanel*>(
        Client().GetInterface(vr::IVRControlPanel::k_pchVersion, nullptr));
}

bool AmbrixSandbox_WaitForMailboxMessage(vr::VRMailboxHandle_t handle, uint32_t timeoutMs)
{
    // True only when a message is waiting; false on timeout or when the mailbox is not open.
    return Client().WaitForMailbox(handle, timeoutMs);
}

bool AmbrixSandbox_WaitForEvent(uint32_t timeoutMs)
{
    // Does not take the event; call PollNextEvent afterwards to get it.
    return Client().WaitForEvent(timeoutMs);
}

uint32_t AmbrixSandbox_HubProcessId()
{
    // Reports 0 when no connection is initialised.
    return Client().HubPid();
}
