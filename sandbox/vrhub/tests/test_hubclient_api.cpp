// The runtime client library against a real hub: connection and its
// failures, the interfaces a scenario offers and their answers, and events.
#include "hubtesthelpers.h"

#include "ambrix_api.h"
#include "ambrix_sandbox.h"
#include "systemtime.h"

#include <cmath>
#include <cstring>

using hubtest::HubTest;

namespace
{
// Connects as a system process. The return is the init token: 0 when init fails (as with no hub),
// and otherwise a token that VR_GetInitToken reports back.
uint32_t Connect(vr::EVRInitError* error)
{
    return VR_InitInternal2(error, vr::VRApplication_SystemProcess, vr::k_pchSystemProcessStartupInfo);
}

// Looks up an interface by its type's own version constant, passing no error pointer, so the
// caller sees only null when the interface is not offered.
template <typename T>
T* Interface()
{
    return static_cast<T*>(VR_GetGenericInterface(T::k_pchVersion, nullptr));
}

// The next event, or an event of type 0 when none arrives in time.
vr::VREvent_t NextEvent(unsigned timeoutMs = 5000)
{
    vr::VREvent_t event{};
    // A timed-out wait leaves the zero-initialised event untouched, which is what makes type 0
    // mean "nothing arrived".
    if (AmbrixSandbox_WaitForEvent(timeoutMs))
        Interface<vr::IVRSystem>()->PollNextEvent(&event, sizeof(event));
    return event;
}
} // namespace

// StartHub is never called, so no hub is running for this test.
TEST_F(HubTest, WithoutHubInitFailsWithConnectErrorAndOffersNothing)
{
    vr::EVRInitError error = vr::VRInitError_None;
    EXPECT_EQ(Connect(&error), 0u);
    EXPECT_EQ(error, vr::VRInitError_IPC_ConnectFailed);
    EXPECT_FALSE(VR_IsInterfaceVersionValid("IVRSystem_023"));
    // After a failed init, a lookup reports NotInitialized rather than InterfaceNotFound; the two
    // errors tell "no connection" from "connected, but not offered".
    EXPECT_EQ(VR_GetGenericInterface("IVRSystem_023", &error), nullptr);
    EXPECT_EQ(error, vr::VRInitError_Init_NotInitialized);
    EXPECT_EQ(VRControlPanel(), nullptr);
}

TEST_F(HubTest, DefaultScenarioAnswersSettingsPropertiesAndDisplayData)
{
    ASSERT_TRUE(StartHub());
    vr::EVRInitError error = vr::VRInitError_Unknown;
    const uint32_t token = Connect(&error);
    ASSERT_EQ(error, vr::VRInitError_None);
    EXPECT_NE(token, 0u);
    EXPECT_EQ(VR_GetInitToken(), token);
    // The hub's pid must match the child this fixture started, proving the library reached this
    // test's hub and no other.
    EXPECT_EQ(AmbrixSandbox_HubProcessId(), static_cast<uint32_t>(m_hub.Pid()));

    // Every interface of the standard and client sets is offered.
    for (const char* version :
         {"IVRSystem_023", "IVRSettings_003", "IVRProperties_001", "IVRMailbox_002", "IVRControlPanel_006",
          "IVRPortalInternal_XXX", "IVRCompositorSystemInternal_XXX", "IVRResources_001", "IVRPaths_002",
          "IVRNotificationsInternal_001", "IVROverlay_028"})
    {
        EXPECT_TRUE(VR_IsInterfaceVersionValid(version)) << version;
        EXPECT_NE(VR_GetGenericInterface(version, &error), nullptr) << version;
    }
    // An unknown version while connected gives InterfaceNotFound, unlike the NotInitialized case
    // without a hub.
    EXPECT_EQ(VR_GetGenericInterface("IVRNoSuchThing_001", &error), nullptr);
    EXPECT_EQ(error, vr::VRInitError_Init_InterfaceNotFound);
    EXPECT_NE(VRControlPanel(), nullptr);

    vr::CVRSettingHelper settings(Interface<vr::IVRSettings>());
    // The expected values are those set in default.json's settings.
    EXPECT_TRUE(settings.GetBool("dividiv", "useNerin"));
    EXPECT_TRUE(settings.GetBool("dividiv", "motionSmoothing"));
    EXPECT_FLOAT_EQ(settings.GetFloat("dividiv", "panelMaskVignetteWidth"), 50.0f);
    vr::EVRSettingsError settingError = vr::VRSettingsError_None;
    // A key absent from the scenario returns false and reports that it has no default, instead of
    // failing silently.
    EXPECT_FALSE(settings.GetBool("dividiv", "noSuchKey", &settingError));
    EXPECT_EQ(settingError, vr::VRSettingsError_UnsetSettingHasNoDefault);

    vr::CVRPropertyHelpers properties(Interface<vr::IVRProperties>());
    // Device index 0 maps to the HMD's property container; an index without a scenario device maps
    // to the invalid container, as checked further down for 40.
    const vr::PropertyContainerHandle_t hmd = properties.TrackedDeviceToPropertyContainer(0);
    ASSERT_NE(hmd, vr::k_ulInvalidPropertyContainer);
    EXPECT_FLOAT_EQ(properties.GetFloatProperty(hmd, 2001), 0.011111f);
    EXPECT_FLOAT_EQ(properties.GetFloatProperty(hmd, 2042), 0.002f);
    vr::ETrackedPropertyError propertyError = vr::TrackedProp_Success;
    // A float read of an int32 property yields 0 and WrongDataType.
    EXPECT_EQ(properties.GetFloatProperty(hmd, 1029, &propertyError), 0.0f); // an int32
    EXPECT_EQ(propertyError, vr::TrackedProp_WrongDataType);
    // Here a string longer than a float gives BufferTooSmall, so for this property the size check
    // wins over the type check.
    EXPECT_EQ(properties.GetFloatProperty(hmd, 1000, &propertyError), 0.0f); // a longer string
    EXPECT_EQ(propertyError, vr::TrackedProp_BufferTooSmall);
    char name[32] = {};
    // The read names property 1000, the buffer and its size. Tag, required size and error start at
    // zero/success and are filled in by the call.
    vr::PropertyRead_t read = {1000, name, sizeof(name), 0, 0, vr::TrackedProp_Success};
    EXPECT_EQ(Interface<vr::IVRProperties>()->ReadPropertyBatch(hmd, &read, 1), vr::TrackedProp_Success);
    EXPECT_EQ(read.unTag, vr::k_unStringPropertyTag);
    // 12 is "sandbox-hmd" (11 characters) plus its terminator.
    EXPECT_EQ(read.unRequiredBufferSize, 12u);
    EXPECT_STREQ(name, "sandbox-hmd");
    properties.GetFloatProperty(hmd, 4242, &propertyError);
    EXPECT_EQ(propertyError, vr::TrackedProp_UnknownProperty);
    EXPECT_EQ(properties.TrackedDeviceToPropertyContainer(40), vr::k_ulInvalidPropertyContainer);

    vr::IVRSystem* system = Interface<vr::IVRSystem>();
    EXPECT_EQ(system->GetTrackedDeviceClass(0), vr::TrackedDeviceClass_HMD);
    EXPECT_EQ(system->GetTrackedDeviceClass(1), vr::TrackedDeviceClass_Controller);
    EXPECT_EQ(system->GetTrackedDeviceClass(63), vr::TrackedDeviceClass_Invalid);
    vr::TrackedDevicePose_t poses[6];
    // The poses are first filled with a non-zero byte pattern, so any entry the call fails to set
    // would still show it; poses[5] must come back zeroed, not left as garbage.
    memset(poses, 0xAB, sizeof(poses));
    system->GetDeviceToAbsoluteTrackingPose(vr::TrackingUniverseRawAndUncalibrated, 0.0f, poses, 6);
    EXPECT_TRUE(poses[0].bPoseIsValid && poses[0].bDeviceIsConnected);
    EXPECT_EQ(poses[0].eTrackingResult, vr::TrackingResult_Running_OK);
    // Row 1, column 3 of the 3x4 pose is the HMD's height offset of 1.6 in the scenario.
    EXPECT_FLOAT_EQ(poses[0].mDeviceToAbsoluteTracking.m[1][3], 1.6f);
    EXPECT_FLOAT_EQ(poses[1].mDeviceToAbsoluteTracking.m[0][3], -0.2f);
    EXPECT_FALSE(poses[5].bPoseIsValid); // beyond the scenario's devices
    EXPECT_EQ(poses[5].mDeviceToAbsoluteTracking.m[0][0], 0.0f);

    // Projection from the raw tangents; both interfaces agree.
    const vr::HmdMatrix44_t p = system->GetProjectionMatrix(vr::Eye_Left, 0.1f, 1000.0f);
    // m[0][0] is 2 / (right - left) of the raw tangents. With left -1.24 and right 1.39 that is 2
    // / 2.63 ≈ 0.7605; m[3][2] of -1 is the perspective divide row.
    EXPECT_FLOAT_EQ(p.m[0][0], 2.0f / (1.24f + 1.39f));
    EXPECT_FLOAT_EQ(p.m[3][2], -1.0f);
    const vr::HmdMatrix44_t q =
        Interface<vr::IVRCompositorSystemInternal>()->GetEyeProjection(vr::Eye_Left, 0.1f, 1000.0f);
    // Compared bytewise: the two interfaces must agree bit for bit, not just within float
    // tolerance.
    EXPECT_EQ(memcmp(&p, &q, sizeof(p)), 0);
    EXPECT_FLOAT_EQ(system->GetEyeToHeadTransform(vr::Eye_Right).m[0][3], 0.0315f);
    EXPECT_FLOAT_EQ(Interface<vr::IVRCompositorSystemInternal>()->GetEyeMatrix33(vr::Eye_Left).m[2][2], 1.0f);
    const vr::HiddenAreaMesh_t mesh = system->GetHiddenAreaMesh(vr::Eye_Left, vr::k_eHiddenAreaMesh_Standard);
    // Four triangles are twelve vertices, three per triangle. For the line loop the count is
    // instead the number of points, here 8.
    EXPECT_EQ(mesh.unTriangleCount, 4u);
    ASSERT_NE(mesh.pVertexData, nullptr);
    EXPECT_FLOAT_EQ(mesh.pVertexData[1].v[0], 0.12f);
    EXPECT_EQ(system->GetHiddenAreaMesh(vr::Eye_Left, vr::k_eHiddenAreaMesh_LineLoop).unTriangleCount, 8u);
    vr::DistortionCoordinates_t coordinates{};
    EXPECT_TRUE(system->ComputeDistortion(vr::Eye_Left, 0.52f, 0.5f, &coordinates));
    EXPECT_FLOAT_EQ(coordinates.rfGreen[0], 0.52f); // the lens centre stays put
    // A null output pointer makes the call return false rather than write.
    EXPECT_FALSE(system->ComputeDistortion(vr::Eye_Left, 0.5f, 0.5f, nullptr));

    // The runtime's time base is the hub's start, before now.
    const uint64_t base = Interface<vr::IVRPortalInternal>()->GetRuntimeBaseTicks();
    // The default scenario leaves runtimeBaseTicks unset, so the base is the hub's start, which is
    // non-zero and no later than now.
    EXPECT_NE(base, 0u);
    EXPECT_LE(base, GetSystemTimeInTicks());

    // A setting changed by one process is seen by a process connecting later.
    settings.SetBool("dividiv", "useNerin", false, &settingError);
    EXPECT_EQ(settingError, vr::VRSettingsError_None);
    EXPECT_FALSE(settings.GetBool("dividiv", "useNerin"));

    // After shutdown, lookups return null again. The next connection gets a token exactly one
    // above the last.
    VR_ShutdownInternal();
    EXPECT_EQ(VR_GetGenericInterface("IVRSystem_023", &error), nullptr);
    EXPECT_EQ(Connect(&error), token + 1); // a new connection, a new token
    EXPECT_EQ(error, vr::VRInitError_None);
    EXPECT_FALSE(vr::CVRSettingHelper(Interface<vr::IVRSettings>()).GetBool("dividiv", "useNerin"));
}

// One scenario file from the scenarios directory, the init error it should cause, whether
// IVRSystem_023 is offered, and the expected dividiv.useNerin value.
struct ScenarioCase
{
    const char* file;
    vr::EVRInitError initError;
    bool bSystemOffered;
    bool bUseNerin;
};

// Combines the fixture with the parameter, so each scenario gets its own hub, namespaces and home.
class HubScenarioTest : public HubTest, public ::testing::WithParamInterface<ScenarioCase>
{
};

TEST_P(HubScenarioTest, VariantIsServed)
{
    const ScenarioCase& c = GetParam();
    ASSERT_TRUE(StartHub(hubtest::ScenarioPath(c.file)));
    vr::EVRInitError error = vr::VRInitError_None;
    Connect(&error);
    ASSERT_EQ(error, c.initError);
    // A scenario with an initError makes init fail with that code, and then nothing is offered.
    if (c.initError != vr::VRInitError_None)
    {
        EXPECT_EQ(VR_GetGenericInterface("IVRSystem_023", &error), nullptr);
        return;
    }
    EXPECT_EQ(VR_IsInterfaceVersionValid("IVRSystem_023"), c.bSystemOffered);
    EXPECT_EQ(VR_GetGenericInterface("IVRSystem_023", &error) != nullptr, c.bSystemOffered);
    // A scenario that withholds IVRSystem still connects; only the lookup fails with
    // InterfaceNotFound, while settings stay available below.
    if (!c.bSystemOffered)
    {
        EXPECT_EQ(error, vr::VRInitError_Init_InterfaceNotFound);
    }
    EXPECT_EQ(vr::CVRSettingHelper(Interface<vr::IVRSettings>()).GetBool("dividiv", "useNerin"), c.bUseNerin);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, HubScenarioTest,
    ::testing::Values(ScenarioCase{"default.json", vr::VRInitError_None, true, true},
                      ScenarioCase{"nerin_disabled.json", vr::VRInitError_None, true, false},
                      ScenarioCase{"no_system.json", vr::VRInitError_None, false, true},
                      ScenarioCase{"init_error.json", vr::VRInitError_Init_HmdNotFound, true, true}),
    [](const ::testing::TestParamInfo<ScenarioCase>& param)
    {
        // The test name is the file name up to its first dot, e.g. "nerin_disabled.json" gives
        // "nerin_disabled".
        std::string name = param.param.file;
        return name.substr(0, name.find('.'));
    });

TEST_F(HubTest, UnusableScenarioStopsTheHubWithTheReason)
{
    struct Case
    {
        const char* text; // null: the file does not exist
        const char* expected;
    };
    // Each case pairs a bad scenario text with a fragment the hub must print. Most fragments are
    // the key path LoadScenario names, such as "devices[0].pose".
    const Case cases[] = {
        {nullptr, "no such file"},
        {"{ not json", "scenario"},
        {"[1, 2]", "expected a JSON object"},
        {R"({"settings": {"dividiv": 3}})", "settings.dividiv"},
        {R"({"devices": [{"pose": [[1, 0, 0]]}]})", "devices[0].pose"},
        {R"({"devices": [{"properties": {"abc": 1}}]})", "devices[0].properties.abc"},
        {R"({"eyes": [{}, {"eyeMatrix33": "identity"}]})", "eyes[1].eyeMatrix33"},
        {R"({"initError": "bad"})", "initError"},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        // The counter gives every case its own file. For the first case, whose text is null,
        // nothing is written, so scenario0.json does not exist in the fresh home.
        const std::string path = m_home + "/scenario" + std::to_string(n++) + ".json";
        if (c.text)
        {
            ASSERT_TRUE(hubtest::WriteText(path, c.text));
        }
        testsupport::CChildProcess hub;
        ASSERT_TRUE(hub.Start({hubtest::BinPath("vrhub"), "--scenario", path, "--home", m_home}));
        // A separate hub per case; each must exit with status 2 and never reach "ready".
        EXPECT_EQ(hub.Wait(), 2) << path;
        const std::string output = hub.Output();
        EXPECT_NE(output.find("vrhub: unusable scenario"), std::string::npos) << output;
        EXPECT_NE(output.find(c.expected), std::string::npos) << output;
    }
}

TEST_F(HubTest, EventsReachTheProcessWithTheirData)
{
    ASSERT_TRUE(StartHub());
    vr::EVRInitError error = vr::VRInitError_None;
    Connect(&error);
    ASSERT_EQ(error, vr::VRInitError_None);

    // Each connected device of the scenario is announced on connection.
    for (uint32_t device = 0; device < 4; ++device)
    {
        const vr::VREvent_t event = NextEvent();
        EXPECT_EQ(event.eventType, vr::VREvent_TrackedDeviceActivated);
        EXPECT_EQ(event.trackedDeviceIndex, device);
    }

    hubtest::CControl control;
    ASSERT_TRUE(control.Connect());
    std::string text;
    // With pid 0 the event reached this test's process, and the reply text carries how many
    // processes got it.
    EXPECT_EQ(
        control.PostEvent(0, vr::VREvent_ProcessDisconnected, vr::k_unTrackedDeviceIndexInvalid, 4242, &text),
        0u);
    EXPECT_EQ(text, "1"); // one runtime process reached; the control connection is none
    vr::VREvent_t event = NextEvent();
    EXPECT_EQ(event.eventType, vr::VREvent_ProcessDisconnected);
    uint32_t pid = 0;
    // The 4242 posted as 64-bit data arrives as the 32 bits at offset 12, read from raw bytes to
    // check the layout directly.
    memcpy(&pid, reinterpret_cast<const uint8_t*>(&event) + 12, sizeof(pid));
    EXPECT_EQ(pid, 4242u);

    // A console: its 64-bit id at offset 12 in the opened and closed events.
    hub::CHubWriter open;
    open.U32(0);
    ASSERT_EQ(control.Request(hub::Msg_ConsoleOpen, open, &text), 0u);
    // The hub answers with the new console id as decimal text. Requiring it above 0xFFFFFFFF
    // catches any path that truncates it to 32 bits.
    const uint64_t consoleId = std::stoull(text);
    EXPECT_GT(consoleId, 0xFFFFFFFFull);
    event = NextEvent();
    EXPECT_EQ(event.eventType, vr::VREvent_ConsoleOpened);
    uint64_t id = 0;
    memcpy(&id, reinterpret_cast<const uint8_t*>(&event) + 12, sizeof(id));
    EXPECT_EQ(id, consoleId);
    hub::CHubWriter close;
    close.U64(consoleId);
    ASSERT_EQ(control.Request(hub::Msg_ConsoleClose, close), 0u);
    // Closing an id that is already closed is NotFound, so a close takes effect only once.
    EXPECT_EQ(control.Request(hub::Msg_ConsoleClose, close, &text),
              static_cast<uint32_t>(hub::HubStatus_NotFound));
    event = NextEvent();
    EXPECT_EQ(event.eventType, vr::VREvent_ConsoleClosed);
    memcpy(&id, reinterpret_cast<const uint8_t*>(&event) + 12, sizeof(id));
    EXPECT_EQ(id, consoleId);

    // An event for a process that is not connected reaches nobody.
    EXPECT_EQ(control.PostEvent(999999, vr::VREvent_Quit, 0, 0, &text),
              static_cast<uint32_t>(hub::HubStatus_NotFound));

    EXPECT_EQ(control.PostEvent(0, vr::VREvent_Quit, vr::k_unTrackedDeviceIndexInvalid, 0), 0u);
    EXPECT_EQ(NextEvent().eventType, vr::VREvent_Quit);
}

TEST_F(HubTest, HubGoingAwayTellsTheProcessToQuit)
{
    // The hub is killed here, so TearDown must not demand a clean exit code.
    m_bHubMayDie = true;
    ASSERT_TRUE(StartHub());
    vr::EVRInitError error = vr::VRInitError_None;
    Connect(&error);
    ASSERT_EQ(error, vr::VRInitError_None);
    vr::VREvent_t event{};
    // Ends on Quit, or on a one-second gap or an empty poll; the latter two leave a non-Quit event
    // and fail the check below.
    while (AmbrixSandbox_WaitForEvent(1000) &&
           Interface<vr::IVRSystem>()->PollNextEvent(&event, sizeof(event)) &&
           event.eventType != vr::VREvent_Quit)
    {
        // Killing the hub only after the last announced device (index 3) means the Quit seen next
        // can only come from the lost connection.
        if (event.eventType == vr::VREvent_TrackedDeviceActivated && event.trackedDeviceIndex == 3)
            kill(m_hub.Pid(), SIGKILL);
    }
    EXPECT_EQ(event.eventType, vr::VREvent_Quit);
    // A death by signal is reported here as 128 plus the signal number.
    EXPECT_EQ(m_hub.Wait(), 128 + SIGKILL);
    // Requests fail cleanly once the hub is gone.
    vr::VRMailboxHandle_t handle = 0;
    char address[vr::k_unMailboxAddressBufferSize];
    EXPECT_EQ(Interface<vr::IVRMailbox>()->RegisterMailbox("late", &handle, address, sizeof(address)),
              vr::VRMailboxError_IPCFailed);
}

TEST_F(HubTest, ResourcesResolveBelowTheRuntimeTreeOnly)
{
    ASSERT_TRUE(StartHub());
    const std::string runtime = m_home + "/runtime";
    ASSERT_EQ(std::system(("mkdir -p '" + runtime + "/resources/icons'").c_str()), 0);
    ASSERT_TRUE(hubtest::WriteText(runtime + "/resources/icons/logo.txt", "logo bytes"));
    ASSERT_TRUE(hubtest::WriteText(m_home + "/secret.txt", "outside"));
    // Set before Connect, so this connection resolves resources below runtime/resources.
    setenv("VR_OVERRIDE", runtime.c_str(), 1);
    vr::EVRInitError error = vr::VRInitError_None;
    Connect(&error);
    ASSERT_EQ(error, vr::VRInitError_None);
    vr::IVRResources* resources = Interface<vr::IVRResources>();
    ASSERT_NE(resources, nullptr);

    const std::string expected = runtime + "/resources/icons/logo.txt";
    char path[512] = {};
    // The return is the full path's length plus its terminator.
    EXPECT_EQ(resources->GetResourceFullPath("logo.txt", "icons", path, sizeof(path)), expected.size() + 1);
    EXPECT_EQ(path, expected);
    char small[8] = {};
    // With a buffer too small, the call still returns the size needed but writes nothing. A null
    // directory with "icons/logo.txt" names the same file.
    EXPECT_EQ(resources->GetResourceFullPath("icons/logo.txt", nullptr, small, sizeof(small)),
              expected.size() + 1);
    EXPECT_EQ(small[0], '\0'); // too small: nothing written
    char content[32] = {};
    // 10 is the byte count of "logo bytes". The zeroed buffer supplies the terminator for the
    // string check.
    EXPECT_EQ(resources->LoadSharedResource("icons/logo.txt", content, sizeof(content)), 10u);
    EXPECT_STREQ(content, "logo bytes");
    // Names that climb out with "..", absolute paths, the empty name and missing files all give 0
    // from both calls.
    for (const char* name :
         {"../secret.txt", "icons/../../secret.txt", "/etc/passwd", "", "icons/missing.txt"})
    {
        EXPECT_EQ(resources->GetResourceFullPath(name, nullptr, path, sizeof(path)), 0u) << name;
        EXPECT_EQ(resources->LoadSharedResource(name, content, sizeof(content)), 0u) << name;
    }
}

TEST_F(HubTest, PathValuesAreWrittenAndReadBackByTextOrHandle)
{
    ASSERT_TRUE(StartHub());
    vr::EVRInitError error = vr::VRInitError_None;
    Connect(&error);
    ASSERT_EQ(error, vr::VRInitError_None);
    vr::IVRPaths* paths = Interface<vr::IVRPaths>();
    ASSERT_NE(paths, nullptr);

    float width = 1.5f;
    const char name[] = "sandbox";
    vr::PathWrite_t writes[3] = {};
    writes[0] = {0,
                 vr::PathWrite_Value,
                 vr::TrackedProp_Success,
                 &width,
                 sizeof(width),
                 vr::k_unFloatPropertyTag,
                 vr::TrackedProp_Success,
                 "/user/head/width",
                 vr::k_DefaultPathWriteOptions};
    writes[1] = {0,
                 vr::PathWrite_Value,
                 vr::TrackedProp_Success,
                 const_cast<char*>(name),
                 sizeof(name),
                 vr::k_unStringPropertyTag,
                 vr::TrackedProp_Success,
                 "/user/head/name",
                 vr::k_DefaultPathWriteOptions};
    // A string value with no buffer and length 0: an empty value, which still counts as written.
    writes[2] = {0,
                 vr::PathWrite_Value,
                 vr::TrackedProp_Success,
                 nullptr,
                 0,
                 vr::k_unStringPropertyTag,
                 vr::TrackedProp_Success,
                 "/user/head/empty",
                 vr::k_DefaultPathWriteOptions};
    // The batch result is success, and each entry carries its own error, checked one by one.
    ASSERT_EQ(paths->WritePathBatch(0, writes, 3), vr::TrackedProp_Success);
    for (const auto& w : writes)
        EXPECT_EQ(w.eError, vr::TrackedProp_Success);

    vr::PathHandle_t handle = 0;
    ASSERT_EQ(paths->StringToHandle(&handle, "/user/head/name"), vr::TrackedProp_Success);
    char text[32] = {};
    uint32_t required = 0;
    EXPECT_EQ(paths->HandleToString(handle, text, sizeof(text), &required), vr::TrackedProp_Success);
    EXPECT_STREQ(text, "/user/head/name");
    EXPECT_EQ(paths->HandleToString(handle, text, 4, &required), vr::TrackedProp_BufferTooSmall);
    // 16 is "/user/head/name" (15 characters) plus the terminator.
    EXPECT_EQ(required, 16u);

    float readWidth = 0.0f;
    char readName[4] = {};
    char readEmpty[4] = {};
    vr::PathRead_t reads[4] = {};
    reads[0] = {0, &readWidth, sizeof(readWidth), 0, 0, vr::TrackedProp_Success, "/user/head/width"};
    // Read by handle alone, with no path text. The 4-byte buffer cannot hold the 8-byte "sandbox"
    // and its terminator.
    reads[1] = {handle, readName, sizeof(readName), 0, 0, vr::TrackedProp_Success, nullptr}; // too small
    reads[2] = {0, readEmpty, sizeof(readEmpty), 0, 0, vr::TrackedProp_Success, "/user/head/empty"};
    reads[3] = {0, readEmpty, sizeof(readEmpty), 0, 0, vr::TrackedProp_Success, "/never/written"};
    ASSERT_EQ(paths->ReadPathBatch(0, reads, 4), vr::TrackedProp_Success);
    EXPECT_EQ(reads[0].eError, vr::TrackedProp_Success);
    EXPECT_EQ(reads[0].unTag, vr::k_unFloatPropertyTag);
    EXPECT_FLOAT_EQ(readWidth, 1.5f);
    EXPECT_EQ(reads[1].eError, vr::TrackedProp_BufferTooSmall);
    EXPECT_EQ(reads[1].unRequiredBufferSize, sizeof(name));
    EXPECT_EQ(reads[2].eError, vr::TrackedProp_Success);
    // The empty value reads as success with a required size of 0. A path never written reports
    // ValueNotProvided instead.
    EXPECT_EQ(reads[2].unRequiredBufferSize, 0u);
    EXPECT_EQ(reads[3].eError, vr::TrackedProp_ValueNotProvided);
}
