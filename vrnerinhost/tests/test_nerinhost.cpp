// The host object, the library binding and the pose provider against small
// in-process runtime interfaces and the real libnerin.so (whose behaviour a
// scenario file chooses and whose entry calls it journals).
#include "nerinhost.h"

#include "ambrix_internal.h"
#include "fake_mailbox.h"
#include "logbuffer.h"
#include "logrouter.h"
#include "systemtime.h"
#include "vrlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using ::testing::HasSubstr;

namespace
{
// ---------------------------------------------------------------------------
// Fake runtime interfaces

class CFakeSystem final : public vr::IVRSystem
{
public:
    // Hands out an event only when the caller's size matches VREvent_t. Otherwise it returns false
    // as if the queue were empty, and the queue keeps its events.
    bool PollNextEvent(vr::VREvent_t* event, uint32_t eventSize) override
    {
        if (events.empty() || eventSize != sizeof(vr::VREvent_t))
            return false;
        *event = events.front();
        events.pop_front();
        return true;
    }
    void GetDeviceToAbsoluteTrackingPose(vr::ETrackingUniverseOrigin origin, float secondsFromNow,
                                         vr::TrackedDevicePose_t* out, uint32_t count) override
    {
        // Records every pose request so tests can check the origin, the prediction time and the
        // count. It copies at most poses.size() entries and leaves the rest of `out` as the caller
        // had it.
        requests.push_back({origin, secondsFromNow, count});
        for (uint32_t i = 0; i < count && i < poses.size(); ++i)
            out[i] = poses[i];
    }
    vr::ETrackedDeviceClass GetTrackedDeviceClass(vr::TrackedDeviceIndex_t) override { return hmdClass; }
    bool IsTrackedDeviceConnected(vr::TrackedDeviceIndex_t) override { return true; }
    vr::HmdMatrix44_t GetProjectionMatrix(vr::EVREye eye, float nearZ, float farZ) override
    {
        // Records the clip planes the caller passes, so tests can check which near and far values
        // are used.
        clip.push_back({nearZ, farZ});
        return fullscreenProjection[eye];
    }
    vr::HmdMatrix34_t GetEyeToHeadTransform(vr::EVREye eye) override
    {
        // Records the order in which the eyes are asked for.
        eyeOrder.push_back(eye);
        return eyeToHead[eye];
    }
    bool ComputeDistortion(vr::EVREye eye, float u, float v, vr::DistortionCoordinates_t* c) override
    {
        // The red u is offset by the eye index: right eye (1) with u 0.25 gives 1.25. Only the
        // right eye reports success.
        c->rfRed[0] = u + float(eye);
        c->rfRed[1] = v;
        return eye == vr::Eye_Right;
    }
    vr::HiddenAreaMesh_t GetHiddenAreaMesh(vr::EVREye eye, vr::EHiddenAreaMeshType type) override
    {
        // The count encodes eye and mesh type as eye*10 + type. For example, right eye (1) with
        // the line-loop type (2) gives 12.
        return {nullptr, uint32_t(eye * 10 + type)};
    }

    // One recorded call of GetDeviceToAbsoluteTrackingPose.
    struct Request_t
    {
        vr::ETrackingUniverseOrigin origin;
        float seconds;
        uint32_t count;
    };
    std::deque<vr::VREvent_t> events;
    std::vector<vr::TrackedDevicePose_t> poses;
    std::vector<Request_t> requests;
    vr::ETrackedDeviceClass hmdClass = vr::TrackedDeviceClass_HMD;
    vr::HmdMatrix44_t fullscreenProjection[2] = {};
    vr::HmdMatrix34_t eyeToHead[2] = {};
    std::vector<int> eyeOrder;
    std::vector<std::pair<float, float>> clip;
};

class CFakeSettings final : public vr::IVRSettings
{
public:
    void SetBool(const char*, const char*, bool, vr::EVRSettingsError*) override {}
    void SetInt32(const char*, const char*, int32_t, vr::EVRSettingsError*) override {}
    void SetFloat(const char*, const char*, float, vr::EVRSettingsError*) override {}
    void SetString(const char*, const char*, const char*, vr::EVRSettingsError*) override {}
    bool GetBool(const char* section, const char* key, vr::EVRSettingsError*) override
    {
        // Records "section/key" for each read. Unset keys read as false, because map operator[]
        // inserts a default value.
        reads.push_back(std::string(section) + "/" + key);
        return bools[key];
    }
    int32_t GetInt32(const char*, const char*, vr::EVRSettingsError*) override { return 0; }
    float GetFloat(const char* section, const char* key, vr::EVRSettingsError*) override
    {
        reads.push_back(std::string(section) + "/" + key);
        // Unset float keys read as 0.0f, for the same reason.
        return floats[key];
    }
    void GetString(const char*, const char*, char* value, uint32_t size, vr::EVRSettingsError*) override
    {
        // Always yields an empty string when there is room for one.
        if (size)
            *value = 0;
    }
    void RemoveSection(const char*, vr::EVRSettingsError*) override {}
    void RemoveKeyInSection(const char*, const char*, vr::EVRSettingsError*) override {}

    std::map<std::string, bool> bools;
    std::map<std::string, float> floats;
    std::vector<std::string> reads;
};

class CFakeProperties final : public vr::IVRProperties
{
public:
    vr::ETrackedPropertyError ReadPropertyBatch(vr::PropertyContainerHandle_t container,
                                                vr::PropertyRead_t* batch, uint32_t count) override
    {
        // For each entry, records (container, property). Unknown properties get UnknownProperty.
        // Known ones get their stored tag and at most four bytes of the stored float, whatever the
        // tag. The batch as a whole always succeeds.
        for (uint32_t i = 0; i < count; ++i)
        {
            reads.push_back({container, batch[i].prop});
            auto it = values.find(batch[i].prop);
            if (it == values.end())
            {
                batch[i].eError = vr::TrackedProp_UnknownProperty;
                continue;
            }
            batch[i].unTag = it->second.first;
            batch[i].eError = vr::TrackedProp_Success;
            memcpy(batch[i].pvBuffer, &it->second.second, std::min<uint32_t>(batch[i].unBufferSize, 4));
        }
        return vr::TrackedProp_Success;
    }
    vr::ETrackedPropertyError WritePropertyBatch(vr::PropertyContainerHandle_t, vr::PropertyWrite_t*,
                                                 uint32_t) override
    {
        return vr::TrackedProp_Success;
    }
    vr::PropertyContainerHandle_t TrackedDeviceToPropertyContainer(vr::TrackedDeviceIndex_t device) override
    {
        ++containerRequests;
        // Container handles are 0x1000 plus the device index, e.g. 0x1000 for the headset at index
        // 0. The request count lets tests check caching.
        return 0x1000 + device;
    }

    // Maps a property to the tag it reports and the float whose bytes are copied out.
    std::map<vr::TrackedDeviceProperty_t, std::pair<vr::PropertyTypeTag_t, float>> values;
    std::vector<std::pair<vr::PropertyContainerHandle_t, vr::TrackedDeviceProperty_t>> reads;
    int containerRequests = 0;
};

class CFakeCompositor final : public vr::IVRCompositorSystemInternal
{
public:
    vr::HmdMatrix44_t GetEyeProjection(vr::EVREye eye, float, float) override { return projection[eye]; }
    vr::HmdMatrix33_t GetEyeMatrix33(vr::EVREye eye) override { return rotation[eye]; }

    vr::HmdMatrix44_t projection[2] = {};
    vr::HmdMatrix33_t rotation[2] = {};
};

class CFakeControlPanel final : public vr::IVRControlPanel
{
public:
    // Records each forwarded line. With logWhileShowing set, it logs from inside the call, which
    // lets a test check that forwarding does not loop back into itself.
    void LogToConsole(uint64_t consoleId, const char* logName, uint32_t, int32_t level,
                      const char* text) override
    {
        lines.push_back({consoleId, logName, level, text});
        if (logWhileShowing)
            Log(ELogLevel::Warning, "console hiccup");
    }
    struct Line_t
    {
        uint64_t console;
        std::string logName;
        int32_t level;
        std::string text;
    };
    std::vector<Line_t> lines;
    bool logWhileShowing = false;
};

class CFakePortal final : public vr::IVRPortalInternal
{
public:
    uint64_t GetRuntimeBaseTicks() override { return 0; }
};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The data is copied in as raw bytes at the start of the event's data union.
vr::VREvent_t MakeEvent(uint32_t type, uint32_t device = 0, uint64_t data = 0)
{
    vr::VREvent_t event{};
    event.eventType = type;
    event.trackedDeviceIndex = device;
    memcpy(event.data.raw, &data, sizeof(data));
    return event;
}

// Element [r][c] of the 3x4 matrix is base + r*4 + c. For example, base 0 at row 1, column 2 gives
// 6, so each pose is recognisable after conversion.
vr::TrackedDevicePose_t MakePose(float base, vr::ETrackingResult result, bool valid, bool connected)
{
    vr::TrackedDevicePose_t pose{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            pose.mDeviceToAbsoluteTracking.m[r][c] = base + float(r * 4 + c);
    pose.eTrackingResult = result;
    pose.bPoseIsValid = valid;
    pose.bDeviceIsConnected = connected;
    return pose;
}

// ---------------------------------------------------------------------------
// Fixture: fake runtime interfaces, a scratch directory, a scenario for the
// library with a journal of its entry calls, and the log lines captured.

class NerinHostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "nerinhost_test_XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so `pattern` then holds the created
        // directory.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_journal = m_dir + "/journal.txt";
        InstallInterfaces();
        // Every log line the code under test emits is captured as "<level name>: <text>" for
        // Logged().
        m_logCapture.Initialize([this](ELogLevel level, const char* text, void*)
                                { m_logLines.push_back(std::string(LogLevelName(level)) + ": " + text); },
                                nullptr);
        // Default library scenario: one subsystem "Direct" with one display "HMD" that has one
        // 100x50, 90 Hz mode, and one motion estimator, "Reprojection".
        WriteScenario(R"({"displaySubsystems": [{"name": "Direct", "displays": [{"name": "HMD",
                          "modes": [{"width": 100, "height": 50, "refreshHz": 90}]}]}],
                          "motionEstimators": [{"name": "Reprojection"}]})");
    }

    void InstallInterfaces()
    {
        // Serves the fakes by interface version. The control panel can be withheld through
        // m_bOfferControlPanel, and any other version yields null. Tests call this again after
        // changing what is offered.
        vr_internal::InitInternalInterfaces(
            [this](const char* version) -> void*
            {
                const std::string v = version;
                if (v == vr::IVRSystem::k_pchVersion)
                    return static_cast<vr::IVRSystem*>(&m_system);
                if (v == vr::IVRSettings::k_pchVersion)
                    return static_cast<vr::IVRSettings*>(&m_settings);
                if (v == vr::IVRProperties::k_pchVersion)
                    return static_cast<vr::IVRProperties*>(&m_properties);
                if (v == vr::IVRCompositorSystemInternal::k_pchVersion)
                    return static_cast<vr::IVRCompositorSystemInternal*>(&m_compositor);
                if (v == vr::IVRMailbox::k_pchVersion)
                    return static_cast<vr::IVRMailbox*>(&m_mailbox);
                if (v == vr::IVRControlPanel::k_pchVersion)
                    return m_bOfferControlPanel ? static_cast<vr::IVRControlPanel*>(&m_controlPanel)
                                                : nullptr;
                if (v == vr::IVRPortalInternal::k_pchVersion)
                    return static_cast<vr::IVRPortalInternal*>(&m_portal);
                return nullptr;
            },
            false);
    }

    void TearDown() override
    {
        std::error_code ignored;
        // Errors are ignored, so an already missing directory does not fail the teardown.
        std::filesystem::remove_all(m_dir, ignored);
    }

    // Writes the library's scenario with `nerinSection` (a JSON object) and
    // the journal; must happen before the library is loaded.
    void WriteScenario(const std::string& nerinSection)
    {
        Json::Value section;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream in(nerinSection);
        ASSERT_TRUE(Json::parseFromStream(builder, in, &section, &errors)) << errors;
        // The journal path is always added, so every scenario journals into this test's directory.
        // The environment variable points the library at the file.
        section["journal"] = m_journal;
        Json::Value root;
        root["nerin"] = section;
        const std::string path = m_dir + "/scenario.json";
        std::ofstream(path) << root.toStyledString();
        setenv("NERIN_SCENARIO", path.c_str(), 1);
    }

    std::vector<std::string> Journal() const
    {
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(m_journal));
        // Splits the journal into lines, one per library entry call.
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Index of the first journal line starting with `prefix`, or -1.
    int JournalIndex(const std::string& prefix) const
    {
        const auto lines = Journal();
        // rfind(prefix, 0) only matches at position 0, i.e. a line that starts with the prefix.
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0)
                return int(i);
        return -1;
    }

    bool Logged(const std::string& text) const
    {
        for (const auto& line : m_logLines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    CFakeSystem m_system;
    CFakeSettings m_settings;
    CFakeProperties m_properties;
    CFakeCompositor m_compositor;
    CFakeMailboxInterface m_mailbox;
    CFakeControlPanel m_controlPanel;
    CFakePortal m_portal;
    bool m_bOfferControlPanel = true;
    std::string m_dir;
    std::string m_journal;
    CLogCallback m_logCapture;
    std::vector<std::string> m_logLines;
};

// ---------------------------------------------------------------------------
// Binding

bool BLibraryResident()
{
    // RTLD_NOLOAD returns a handle only if the library is already in the process. The dlclose
    // drops the reference this check added, so the check does not keep the library loaded.
    void* handle = dlopen("libnerin.so", RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

bool BAllEntriesBound()
{
    bool bound = true;
// Checks every entry pointer in the list. The first and last entries are then checked by name as
// well.
#define NERIN_CHECK_BOUND(name, ret, params) bound = bound && name != nullptr;
    NERIN_ENTRY_LIST(NERIN_CHECK_BOUND)
#undef NERIN_CHECK_BOUND
    return bound && NERIN_Initialize && NERIN_DestroyMotionEstimator;
}

TEST_F(NerinHostTest, BindingLoadsOnceCountsAndUnloadsAfterTheLastDestroy)
{
    // Starts with nothing loaded. An unbound entry reads as null.
    EXPECT_FALSE(nerinhost_detail::BLibraryLoaded());
    EXPECT_EQ(NERIN_Initialize, nullptr);
    EXPECT_EQ(NERIN_DestroyInstance(1234), NerinResult_Failure); // never loaded: nothing to reach

    // The loop runs twice, so the second round proves that a full unload leaves the binding able
    // to load and bind again.
    for (int round = 0; round < 2; ++round) // the second round reloads and rebinds
    {
        SCOPED_TRACE(round);
        NerinInstance a = 0, b = 0;
        ASSERT_EQ(NERIN_CreateInstance(&a), NerinResult_Success);
        EXPECT_TRUE(nerinhost_detail::BLibraryLoaded());
        EXPECT_TRUE(BAllEntriesBound());
        // Once loaded, the create and destroy entries still point at the binding's own wrappers
        // rather than the library's functions, so creates keep counting and destroys can unload.
        EXPECT_EQ(NERIN_CreateInstance, &LoadAndCreateInstance);
        EXPECT_EQ(NERIN_DestroyInstance, &DestroyInstanceAndUnload);
        // A second create must not rebind: the Run pointer taken before it must stay the same.
        const PFN_NERIN_Run boundRun = NERIN_Run;
        ASSERT_EQ(NERIN_CreateInstance(&b), NerinResult_Success);
        EXPECT_NE(a, b);
        EXPECT_EQ(NERIN_Run, boundRun);
        EXPECT_EQ(nerinhost_detail::LiveInstanceCount(), 2);

        EXPECT_EQ(NERIN_DestroyInstance(a), NerinResult_Success);
        // With b still live, the library must stay in the process.
        EXPECT_TRUE(BLibraryResident());
        EXPECT_EQ(nerinhost_detail::LiveInstanceCount(), 1);
        EXPECT_EQ(NERIN_DestroyInstance(b), NerinResult_Success);
        EXPECT_EQ(nerinhost_detail::LiveInstanceCount(), 0);
        EXPECT_FALSE(nerinhost_detail::BLibraryLoaded());
        EXPECT_FALSE(BLibraryResident()) << "the library must really leave the process";
        EXPECT_EQ(NERIN_Run, nullptr);
        // A destroy after the unload does not reach the unloaded library.
        EXPECT_EQ(NERIN_DestroyInstance(b), NerinResult_Failure);
    }
}

TEST_F(NerinHostTest, BindingFailedCallsLeaveTheCount)
{
    // The library's destroy is forced to fail with -100. The binding reports InvalidInstance and
    // keeps the instance counted, so the library stays loaded.
    WriteScenario(R"({"results": {"NERIN_DestroyInstance": -100}})");
    NerinInstance a = 0;
    ASSERT_EQ(NERIN_CreateInstance(&a), NerinResult_Success);
    EXPECT_EQ(NERIN_DestroyInstance(a), NerinResult_InvalidInstance);
    EXPECT_EQ(nerinhost_detail::LiveInstanceCount(), 1);
    EXPECT_TRUE(nerinhost_detail::BLibraryLoaded());
}

TEST_F(NerinHostTest, BindingFailedCreateKeepsTheLibraryLoadedWithoutCounting)
{
    // A failed create returns the library's result unchanged and is not counted, but the library
    // stays loaded.
    WriteScenario(R"({"results": {"NERIN_CreateInstance": -212}})");
    NerinInstance a = 0;
    EXPECT_EQ(NERIN_CreateInstance(&a), -212);
    EXPECT_EQ(nerinhost_detail::LiveInstanceCount(), 0);
    EXPECT_TRUE(nerinhost_detail::BLibraryLoaded());
}

// A library that lacks an entry: the load fails with -1 and leaves nothing
// loaded or half bound, however often it is tried. Checked in a child
// process that finds only that library.
TEST(NerinHostBinding, IncompleteLibraryIsNotKeptHalfBound)
{
    // The child re-executes this test binary with a filter that runs only IncompleteLibraryChild.
    // Its library path holds only the partial library. Exit status 127 means the exec failed. The
    // parent expects status 0, i.e. the child's tests passed.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        setenv("LD_LIBRARY_PATH", NERIN_PARTIAL_DIR, 1);
        setenv("NERINHOST_PARTIAL_CHILD", "1", 1);
        execl("/proc/self/exe", "test_nerinhost", "--gtest_filter=NerinHostBinding.IncompleteLibraryChild",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(NerinHostBinding, IncompleteLibraryChild)
{
    // Skipped in a normal run; only the forked child sets this variable.
    if (!getenv("NERINHOST_PARTIAL_CHILD"))
        GTEST_SKIP() << "runs as the child of IncompleteLibraryIsNotKeptHalfBound";
    // Two attempts show that a failed load leaves nothing behind that changes the next attempt.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        NerinInstance instance = 0;
        EXPECT_EQ(NERIN_CreateInstance(&instance), NerinResult_Failure);
        EXPECT_FALSE(nerinhost_detail::BLibraryLoaded());
        EXPECT_EQ(NERIN_RegisterLogCallback, nullptr);
        EXPECT_EQ(NERIN_GetMotionEstimatorSubsystems, nullptr);
        EXPECT_EQ(NERIN_CreateInstance, &LoadAndCreateInstance);
        EXPECT_FALSE(BLibraryResident());
        EXPECT_EQ(NERIN_DestroyInstance(instance), NerinResult_Failure);
    }
}

// ---------------------------------------------------------------------------
// Initialisation, display and motion-estimator selection

struct SelectionCase_t
{
    const char* name;
    const char* scenario;
    bool motionSmoothing;
    NerinResult expected;
    std::vector<std::string> journalInOrder; // prefixes, each after the previous
    std::vector<std::string> journalAbsent;
    const char* logged;
};

// Mode list fragment spliced into the scenarios below; it holds one 100x50, 90 Hz mode.
const char* const k_pchTwoModes = R"("modes": [{"width": 100, "height": 50, "refreshHz": 90}])";

std::vector<SelectionCase_t> SelectionCases()
{
    const std::string mode = k_pchTwoModes;
    // Static, so the c_str() pointers stored in the returned cases stay valid for the whole test
    // run.
    static std::vector<std::string> s_scenarios = {
        // 0: the first subsystem has no display; the second is used after the first factory is gone.
        R"({"displaySubsystems": [{"name": "Empty", "displays": []},
            {"name": "Second", "displays": [{"name": "B", )" +
            mode + R"(}]}]})",
        // 1: the first display of the first subsystem cannot be acquired; its second display is not tried.
        R"({"displaySubsystems": [{"name": "Locked", "displays": [{"name": "L1", "acquireResult": -203, )" +
            mode + R"(}, {"name": "L2", )" + mode + R"(}]},
            {"name": "Open", "displays": [{"name": "O1", )" +
            mode + R"(}]}]})",
        // 2: no subsystems at all.
        R"({"displaySubsystems": []})",
        // 3: every chain fails somewhere: factory, modes, mode setting.
        R"({"displaySubsystems": [{"name": "NoFactory", "createResult": -101, "displays": [{"name": "A", )" +
            mode +
            R"(}]}, {"name": "NoModes", "displays": [{"name": "B", "modes": []}]},
            {"name": "BadMode", "setModeResult": -103, "displays": [{"name": "C", )" +
            mode + R"(}]}]})",
        // 4: the subsystem list itself fails.
        R"({"results": {"NERIN_GetDisplaySubsystems": -204}})",
        // 5: the first motion estimator fails, the second is used.
        R"({"displaySubsystems": [{"name": "D", "displays": [{"name": "A", )" + mode + R"(}]}],
            "motionEstimators": [{"name": "Broken", "createResult": -223}, {"name": "Works"}]})",
        // 6: no estimator can be created: start-up goes on with estimator 0.
        R"({"displaySubsystems": [{"name": "D", "displays": [{"name": "A", )" + mode + R"(}]}],
            "motionEstimators": [{"name": "Broken", "createResult": -223}]})",
        // 7: library initialisation fails: its result comes back unchanged.
        R"({"displaySubsystems": [{"name": "D", "displays": [{"name": "A", )" + mode + R"(}]}],
            "results": {"NERIN_Initialize": -212}})",
    };
    // Fields per case: name, scenario, motion smoothing setting, expected result, journal prefixes
    // in order, prefixes that must be absent, and a log text or null.
    return {
        {"SecondSubsystemAfterEmptyFirst",
         s_scenarios[0].c_str(),
         false,
         0,
         {"NERIN_DestroyDisplayFactory 0 Empty", "NERIN_CreateDisplayFactory 0 Second",
          "NERIN_AcquireDisplay 0 B", "NERIN_Initialize 0 display=B estimator=0"},
         {"NERIN_CreateMotionEstimator"},
         "Using display subsystem: Second"},
        {"UnacquirableFirstDisplaySkipsSubsystem",
         s_scenarios[1].c_str(),
         false,
         0,
         {"NERIN_AcquireDisplay -203 L1", "NERIN_DestroyDisplayFactory 0 Locked",
          "NERIN_AcquireDisplay 0 O1"},
         {"NERIN_AcquireDisplay 0 L2"},
         "Using display subsystem: Open"},
        {"NoSubsystems",
         s_scenarios[2].c_str(),
         false,
         NerinResult_NoValidDisplays,
         {},
         {"NERIN_CreateDisplayFactory"},
         nullptr},
        {"NoWorkingChain",
         s_scenarios[3].c_str(),
         false,
         NerinResult_NoDisplayFound,
         {"NERIN_CreateDisplayFactory -101 NoFactory", "NERIN_CreateDisplayFactory 0 NoModes",
          "NERIN_ReleaseDisplay 0", "NERIN_DestroyDisplayFactory 0 NoModes",
          "NERIN_CreateDisplayFactory 0 BadMode", "NERIN_ReleaseDisplay 0",
          "NERIN_DestroyDisplayFactory 0 BadMode"},
         {"NERIN_Initialize"},
         nullptr},
        {"SubsystemListFails",
         s_scenarios[4].c_str(),
         false,
         NerinResult_ServerConnectionFailed,
         {},
         {},
         nullptr},
        {"SecondMotionEstimator",
         s_scenarios[5].c_str(),
         true,
         0,
         {"NERIN_CreateMotionEstimator -223 Broken", "NERIN_CreateMotionEstimator 0 Works"},
         {"NERIN_Initialize 0 display=A estimator=0 "},
         "Using motion estimator subsystem: Works"},
        {"NoMotionEstimator",
         s_scenarios[6].c_str(),
         true,
         0,
         {"NERIN_CreateMotionEstimator -223 Broken", "NERIN_Initialize 0 display=A estimator=0 "},
         {},
         nullptr},
        {"LibraryInitializeFails",
         s_scenarios[7].c_str(),
         false,
         -212,
         {"NERIN_Initialize -212"},
         {},
         nullptr},
    };
}

void PrintTo(const SelectionCase_t& c, std::ostream* out)
{
    *out << c.name;
}

class NerinHostSelectionTest : public NerinHostTest, public ::testing::WithParamInterface<SelectionCase_t>
{
};

TEST_P(NerinHostSelectionTest, ChoosesAsTheLibraryAllows)
{
    const SelectionCase_t& c = GetParam();
    // Written before the host loads the library, which reads the scenario when it loads.
    WriteScenario(c.scenario);
    m_settings.bools["motionSmoothing"] = c.motionSmoothing;
    {
        // Scoped, so the host is destroyed before the final check that the library left the
        // process.
        CNerinHost host;
        EXPECT_EQ(host.Initialize(nullptr), c.expected);
        const auto journal = Journal();
        size_t from = 0;
        for (const std::string& prefix : c.journalInOrder)
        {
            auto it = std::find_if(journal.begin() + long(from), journal.end(),
                                   [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
            // Searching from just past the previous match makes the prefixes count only in the
            // given order.
            ASSERT_NE(it, journal.end()) << "missing, or out of order: " << prefix << "\n"
                                         << ReadFile(m_journal);
            from = size_t(it - journal.begin()) + 1;
        }
        for (const std::string& prefix : c.journalAbsent)
            EXPECT_EQ(JournalIndex(prefix), -1) << prefix << "\n" << ReadFile(m_journal);
        if (c.logged)
        {
            EXPECT_TRUE(Logged(c.logged)) << c.logged;
        }
        if (c.expected == NerinResult_Success)
        {
            EXPECT_NE(host.GetDisplay(), 0u);
            EXPECT_TRUE(host.GetMailbox().BIsOpen());
        }
        // The motion smoothing message is expected only when a display was chosen and smoothing is
        // off. A display was chosen either on success or when the library's initialisation
        // returned -212 afterwards.
        const bool displayChosen = c.expected == NerinResult_Success || c.expected == -212;
        EXPECT_EQ(Logged("Motion Smoothing disabled in user settings."), displayChosen && !c.motionSmoothing);
        host.Shutdown();
    }
    EXPECT_FALSE(nerinhost_detail::BLibraryLoaded());
}

INSTANTIATE_TEST_SUITE_P(Cases, NerinHostSelectionTest, ::testing::ValuesIn(SelectionCases()),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(NerinHostTest, InitParamsCarrySettingsAndShutdownReleasesInOrder)
{
    struct
    {
        bool panelMask, vignette;
        float width;
        const char* expected;
    } cases[] = {
        {true, true, 50.0f, "panelMask=1 vignette=0.500"},
        {false, false, 50.0f, "panelMask=0 vignette=0.000"},
    };
    for (const auto& c : cases)
    {
        // The journal is removed so that indices in this round refer only to this round's calls.
        std::filesystem::remove(m_journal);
        m_settings.bools = {
            {"panelMask", c.panelMask}, {"panelMaskVignette", c.vignette}, {"motionSmoothing", true}};
        m_settings.floats = {{"panelMaskVignetteWidth", c.width}};
        m_settings.reads.clear();
        CNerinHost host;
        ASSERT_EQ(host.Initialize([](ELogLevel, const char*, void*) {}), NerinResult_Success);
        const int init = JournalIndex("NERIN_Initialize 0");
        ASSERT_GE(init, 0);
        EXPECT_THAT(Journal()[size_t(init)], HasSubstr(c.expected));
        EXPECT_THAT(Journal()[size_t(init)],
                    HasSubstr("estimator=" + std::to_string(host.GetMotionEstimator())));
        EXPECT_NE(JournalIndex("NERIN_RegisterLogCallback 0"), -1);
        // The vignette width is read once when the vignette is on, and not at all when it is off.
        EXPECT_EQ(
            std::count(m_settings.reads.begin(), m_settings.reads.end(), "dividiv/panelMaskVignetteWidth"),
            c.vignette ? 1 : 0);

        ASSERT_TRUE(host.Run());
        EXPECT_TRUE(host.Stop());
        host.Shutdown();
        const std::vector<std::string> order = {"NERIN_Stop 0",
                                                "NERIN_Shutdown 0",
                                                "NERIN_DestroyMotionEstimator 0",
                                                "NERIN_ReleaseDisplay 0",
                                                "NERIN_DestroyDisplayFactory 0",
                                                "NERIN_DestroyInstance 0"};
        // Each step is searched for only after the previous step's line. A missing step leaves
        // found at -1, which fails EXPECT_GT.
        int previous = JournalIndex("NERIN_Run 0");
        ASSERT_GE(previous, 0);
        for (const auto& step : order)
        {
            const auto journal = Journal();
            int found = -1;
            for (size_t i = size_t(previous) + 1; i < journal.size() && found < 0; ++i)
                if (journal[i].rfind(step, 0) == 0)
                    found = int(i);
            EXPECT_GT(found, previous) << step << "\n" << ReadFile(m_journal);
            previous = found;
        }
        EXPECT_FALSE(nerinhost_detail::BLibraryLoaded());
        EXPECT_EQ(host.GetInstanceHandle(), 0u);
        // A second Shutdown and a Stop after shutdown have nothing to act on; Stop reports false.
        host.Shutdown(); // a second shutdown has nothing left to release
        EXPECT_FALSE(host.Stop());
    }
}

TEST_F(NerinHostTest, MissingMailboxDoesNotFailStartUp)
{
    // Mailbox registration is made to fail. Start-up must still succeed, and the failure is logged
    // with its error number.
    m_mailbox.m_registerStatus = vr::VRMailboxError_NameInUse;
    CNerinHost host;
    EXPECT_EQ(host.Initialize(nullptr), NerinResult_Success);
    EXPECT_TRUE(Logged("InitializeMailbox: failed to open nerin mailbox (error:6)"));
    EXPECT_FALSE(host.GetMailbox().BIsOpen());
    host.Shutdown();
}

// ---------------------------------------------------------------------------
// Runtime events

TEST_F(NerinHostTest, UpdateMapsRuntimeEventsToLibraryCalls)
{
    // A non-zero buffer limit keeps past lines, so the console opened below gets a replay.
    CLogBuffer::GetInstance()->SetBufferLimit(0x10000); // so an opened console gets a replay
    CNerinHost host;
    ASSERT_EQ(host.Initialize(nullptr), NerinResult_Success);
    // The headset activation for device 3 is ignored and only device 0's counts. The console opens
    // and closes within this one Update, so no console is left open, yet it got the replay.
    m_system.events = {MakeEvent(vr::VREvent_TrackedDeviceActivated, 3),
                       MakeEvent(vr::VREvent_TrackedDeviceActivated, 0),
                       MakeEvent(vr::VREvent_ConsoleOpened, 0, 0x1122334455667788ull),
                       MakeEvent(vr::VREvent_ProcessDisconnected, 0, 4242),
                       MakeEvent(12345),
                       MakeEvent(vr::VREvent_ConsoleClosed, 0, 0x1122334455667788ull)};
    EXPECT_TRUE(host.Update());
    EXPECT_TRUE(m_system.events.empty());
    const auto journal = Journal();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "NERIN_HmdActivated 0"), 1); // device 3 ignored
    EXPECT_NE(JournalIndex("NERIN_ClientDisconnected 0 4242"), -1);
    EXPECT_TRUE(host.GetOpenConsoles().empty());
    ASSERT_FALSE(m_controlPanel.lines.empty()); // the console got the replay while it was open
    EXPECT_EQ(m_controlPanel.lines.front().console, 0x1122334455667788ull);

    // Quit ends the pass: Update returns false and the two events queued behind it stay unread.
    m_system.events = {MakeEvent(vr::VREvent_Quit), MakeEvent(vr::VREvent_TrackedDeviceActivated, 0),
                       MakeEvent(vr::VREvent_ConsoleOpened, 0, 9)};
    EXPECT_FALSE(host.Update());
    EXPECT_EQ(m_system.events.size(), 2u); // left queued behind the quit
    EXPECT_TRUE(Logged("Received quit message."));
    EXPECT_TRUE(host.GetOpenConsoles().empty());
    host.Shutdown();
}

TEST_F(NerinHostTest, UpdateDispatchesDebugCommands)
{
    CNerinHost host;
    ASSERT_EQ(host.Initialize(nullptr), NerinResult_Success);
    CVRMailbox client;
    ASSERT_EQ(client.Open("client"), vr::VRMailboxError_None);
    const std::string hostAddress = host.GetMailbox().GetAddress();

    // This request has no return address, so it gets no reply. The upper-case type in the next one
    // is still answered.
    ASSERT_TRUE(m_mailbox.Inject(hostAddress, R"({"type": "get_debug_commands", "message_id": 5})"));
    ASSERT_TRUE(m_mailbox.Inject(hostAddress,
                                 R"({"type": "GET_DEBUG_COMMANDS", "message_id": 6, "returnAddress": ")" +
                                     client.GetAddress() + R"("})"));
    EXPECT_TRUE(host.Update());
    ASSERT_EQ(m_mailbox.QueuedAt(client.GetAddress()), 1u); // only the request with a return address
    Json::Value reply;
    ASSERT_EQ(client.GetNextMessageInternal(&reply), vr::VRMailboxError_None);
    EXPECT_EQ(reply["type"].asString(), "get_debug_commands_response");
    EXPECT_EQ(reply["message_id"].asUInt(), 6u);
    ASSERT_EQ(reply["commands"].size(), 1u);
    EXPECT_EQ(reply["commands"][0]["mailbox"].asString(), "nerin_mailbox");
    EXPECT_EQ(reply["commands"][0]["command"].asString(), "nerin_dump_history");
    host.Shutdown();
}

// ---------------------------------------------------------------------------
// Console forwarding

TEST_F(NerinHostTest, ConsolesReceiveReplayAndLiveLinesWhileOpen)
{
    // The log is opened under the name "consoles", which forwarded lines carry as their log name.
    ASSERT_TRUE(GetVRLog()->InitLog(m_dir.c_str(), "consoles", false, 0));
    CLogBuffer::GetInstance()->SetBufferLimit(0x10000);
    Log(ELogLevel::Info, "before any console");

    auto linesWith = [this](uint64_t console, const std::string& text)
    {
        return std::count_if(m_controlPanel.lines.begin(), m_controlPanel.lines.end(),
                             [&](const auto& line) {
                                 return line.console == console && line.text.find(text) != std::string::npos;
                             });
    };
    {
        CNerinHost host;
        host.OnConsoleOpened(7);
        // Opening the same console twice lists it once and replays once.
        host.OnConsoleOpened(7);
        EXPECT_EQ(host.GetOpenConsoles(), std::vector<uint64_t>{7});
        EXPECT_EQ(linesWith(7, "before any console"), 1); // replayed once
        host.OnConsoleOpened(8);
        EXPECT_EQ(linesWith(8, "before any console"), 1);

        Log(ELogLevel::Warning, "live line");
        // Live lines go out once with console id 0, however many consoles are open.
        EXPECT_EQ(linesWith(0, "live line"), 1); // once, to every console, however many are open
        EXPECT_EQ(m_controlPanel.lines.back().logName, "consoles");
        EXPECT_EQ(m_controlPanel.lines.back().level, int32_t(ELogLevel::Warning));

        // A console that logs while showing a line does not loop back.
        m_controlPanel.logWhileShowing = true;
        // The warning logged from inside LogToConsole is not forwarded again, so there is still
        // exactly one line.
        Log(ELogLevel::Info, "echoing line");
        EXPECT_EQ(linesWith(0, "echoing line"), 1);
        m_controlPanel.logWhileShowing = false;

        // Closing a console that was never opened changes nothing.
        host.OnConsoleClosed(99); // not listed: nothing changes
        host.OnConsoleClosed(7);
        Log(ELogLevel::Info, "one left");
        EXPECT_EQ(linesWith(0, "one left"), 1);
        host.OnConsoleClosed(8);
        Log(ELogLevel::Info, "none left");
        EXPECT_EQ(linesWith(0, "none left"), 0);

        // Left open on purpose; after the host is destroyed, nothing may be forwarded.
        host.OnConsoleOpened(9);
        // Destroyed with a console still open (quit while a console shows).
    }
    Log(ELogLevel::Info, "after the host is gone");
    EXPECT_EQ(linesWith(0, "after the host is gone"), 0);
    GetVRLog()->CloseLog();
}

TEST_F(NerinHostTest, LinesAreDroppedWithoutAControlPanel)
{
    m_bOfferControlPanel = false;
    // Reinstalled without a control panel. The host then drops lines instead of forwarding them.
    InstallInterfaces();
    CNerinHost host;
    host.LogMessage(0, "x", 1, ELogLevel::Info, "dropped");
    EXPECT_TRUE(m_controlPanel.lines.empty());
}

// ---------------------------------------------------------------------------
// Pose provider and frame info

void ExpectMat(const glm::mat4& actual, const float (&expectedColumnMajor)[16])
{
    // glm is column-major, so actual[c][r] is compared with the expected array in column order.
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            EXPECT_FLOAT_EQ(actual[c][r], expectedColumnMajor[c * 4 + r]) << "[" << c << "][" << r << "]";
}

TEST_F(NerinHostTest, GetPosesConvertsValidPosesAndZeroesTheRest)
{
    INerinPoseProvider* provider = CNerinPoseProvider::GetInstance();
    EXPECT_EQ(provider, CNerinPoseProvider::GetInstance());
    // Only the first pose is usable: the others are out of range, invalid, or disconnected.
    m_system.poses = {MakePose(0.0f, vr::TrackingResult_Running_OK, true, true),
                      MakePose(1.0f, vr::TrackingResult_Running_OutOfRange, true, true),
                      MakePose(2.0f, vr::TrackingResult_Running_OK, false, true),
                      MakePose(3.0f, vr::TrackingResult_Running_OK, true, false)};
    // 66 slots with sentinels (7.0 matrices, true flags) show that the provider writes exactly 64
    // and leaves the last two alone.
    glm::mat4 poses[66];
    bool valid[66];
    for (auto& p : poses)
        p = glm::mat4(7.0f);
    std::fill(std::begin(valid), std::end(valid), true);

    // A target half a second ahead should become a prediction of about 0.5 seconds.
    const uint64_t target = GetSystemTimeInTicks() + SecondsToSystemTicks(0.5);
    ASSERT_EQ(provider->GetPoses(poses, valid, 66, target), NerinResult_Success);
    ASSERT_EQ(m_system.requests.size(), 1u);
    EXPECT_EQ(m_system.requests[0].origin, vr::TrackingUniverseRawAndUncalibrated);
    EXPECT_EQ(m_system.requests[0].count, 64u);
    EXPECT_NEAR(m_system.requests[0].seconds, 0.5f, 0.05f);

    // Pose 0 (base 0) transposed into column order, with 0,0,0,1 as the last row. For example,
    // column 3 is 3, 7, 11, 1.
    ExpectMat(poses[0], {0, 4, 8, 0, 1, 5, 9, 0, 2, 6, 10, 0, 3, 7, 11, 1});
    EXPECT_TRUE(valid[0]);
    for (int i = 1; i < 64; ++i) // out of range, invalid, disconnected, then never filled
    {
        EXPECT_FALSE(valid[i]) << i;
        EXPECT_EQ(poses[i], glm::mat4(0.0f)) << i;
    }
    EXPECT_TRUE(valid[64]); // beyond 64: untouched
    EXPECT_EQ(poses[65], glm::mat4(7.0f));

    // A target in the past gives a negative interval; count 0 still asks once.
    ASSERT_EQ(provider->GetPoses(poses, valid, 0, GetSystemTimeInTicks() - SecondsToSystemTicks(0.25)),
              NerinResult_Success);
    ASSERT_EQ(m_system.requests.size(), 2u);
    EXPECT_EQ(m_system.requests[1].count, 0u);
    EXPECT_NEAR(m_system.requests[1].seconds, -0.25f, 0.05f);

    // Null output arrays are refused before the runtime is asked; the request count stays at 2.
    EXPECT_EQ(provider->GetPoses(nullptr, valid, 1, target), NerinResult_InvalidParameter);
    EXPECT_EQ(provider->GetPoses(poses, nullptr, 1, target), NerinResult_InvalidParameter);
    EXPECT_EQ(m_system.requests.size(), 2u);
}

TEST_F(NerinHostTest, HmdDetailsHoldProjectionsAndComposedEyeMatrices)
{
    for (int eye = 0; eye < 2; ++eye)
    {
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                m_compositor.projection[eye].m[r][c] = float(eye * 100 + r * 4 + c);
        // A: a rotation about Z by 90 degrees with a translation.
        m_system.eyeToHead[eye] = {{{0, -1, 0, eye ? 0.03f : -0.03f}, {1, 0, 0, 0.01f}, {0, 0, 1, 0.02f}}};
    }
    // Eye 0: B identity, so the eye matrix is A extended. Eye 1: B swaps Y and Z.
    m_compositor.rotation[0] = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    m_compositor.rotation[1] = {{{1, 0, 0}, {0, 0, 1}, {0, 1, 0}}};

    INerinPoseProvider::HmdDetails_t details;
    // Filled with 0xff bytes so that any field left unwritten would show in the checks.
    memset(&details, 0xff, sizeof(details));
    ASSERT_EQ(CNerinPoseProvider::GetInstance()->GetHmdDetails(&details), NerinResult_Success);
    // The eye transforms are asked for left then right, once each.
    EXPECT_EQ(m_system.eyeOrder, (std::vector<int>{0, 1}));
    // The runtime's row-major projection appears transposed into column order.
    ExpectMat(details.projection[0], {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15});
    ExpectMat(details.projection[1],
              {100, 104, 108, 112, 101, 105, 109, 113, 102, 106, 110, 114, 103, 107, 111, 115});
    // Eye 0: the rotation about Z occupies the first two columns, and the translation becomes
    // column 3.
    ExpectMat(details.eyeMatrix[0], {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, -0.03f, 0.01f, 0.02f, 1});
    // A * B: column 1 of the product is A's column 2, column 2 is A's column 1.
    ExpectMat(details.eyeMatrix[1], {0, 1, 0, 0, 0, 0, 1, 0, -1, 0, 0, 0, 0.03f, 0.01f, 0.02f, 1});
    EXPECT_EQ(CNerinPoseProvider::GetInstance()->GetHmdDetails(nullptr), NerinResult_InvalidParameter);
}

TEST_F(NerinHostTest, ProjectionMeshAndDistortionComeFromTheRuntime)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m_system.fullscreenProjection[1].m[r][c] = float(r * 10 + c);
    INerinPoseProvider* provider = CNerinPoseProvider::GetInstance();
    ExpectMat(provider->GetFullscreenApplicationProjectionMatrix(vr::Eye_Right),
              {0, 10, 20, 30, 1, 11, 21, 31, 2, 12, 22, 32, 3, 13, 23, 33});
    // The provider asks with near 0.1 and far 1000.
    ASSERT_EQ(m_system.clip.size(), 1u);
    EXPECT_FLOAT_EQ(m_system.clip[0].first, 0.1f);
    EXPECT_FLOAT_EQ(m_system.clip[0].second, 1000.0f);
    // Passed through unchanged from the fake: 1*10 + 2 = 12.
    EXPECT_EQ(provider->GetHiddenAreaMesh(vr::Eye_Right, vr::k_eHiddenAreaMesh_LineLoop).unTriangleCount,
              12u);
    vr::DistortionCoordinates_t coordinates{};
    EXPECT_TRUE(provider->ComputeDistortion(vr::Eye_Right, 0.25f, 0.75f, &coordinates));
    // Right eye: 0.25 + 1 = 1.25, passed through unchanged.
    EXPECT_FLOAT_EQ(coordinates.rfRed[0], 1.25f);
    EXPECT_FALSE(provider->ComputeDistortion(vr::Eye_Left, 0.25f, 0.75f, &coordinates));
}

TEST_F(NerinHostTest, FrameInfoReadsTheHeadsetTimingProperties)
{
    m_properties.values[vr::Prop_DisplayTimingA_Float] = {vr::k_unFloatPropertyTag, 0.011f};
    // The second property has an int tag, so its bytes are not taken as a float and the result
    // reads 0.
    m_properties.values[vr::Prop_DisplayTimingB_Float] = {vr::k_unInt32PropertyTag, 5.0f}; // not a float

    // The frame index of 3 must come back unchanged.
    DisplayFrameInfo_t info{-1.0f, -1.0f, 3};
    GetDisplayFrameInfo(&info);
    EXPECT_FLOAT_EQ(info.displayTimingA, 0.011f);
    EXPECT_FLOAT_EQ(info.displayTimingB, 0.0f);
    EXPECT_EQ(info.frameIndex, 3u);
    ASSERT_EQ(m_properties.reads.size(), 2u);
    EXPECT_EQ(m_properties.reads[0], (std::pair<vr::PropertyContainerHandle_t, int32_t>{0x1000, 2042}));
    EXPECT_EQ(m_properties.reads[1].second, 2001);

    // Another device class at index 0: the library's values stay.
    m_system.hmdClass = vr::TrackedDeviceClass_Controller;
    info = {-1.0f, -2.0f, 4};
    GetDisplayFrameInfo(&info);
    EXPECT_FLOAT_EQ(info.displayTimingA, -1.0f);
    EXPECT_FLOAT_EQ(info.displayTimingB, -2.0f);
    GetDisplayFrameInfo(nullptr);
    // The container handle is fetched once and reused across all three calls, including the one
    // with null.
    EXPECT_EQ(m_properties.containerRequests, 1); // the container is asked for once
}

// ---------------------------------------------------------------------------
// History dump

TEST(NerinHostDump, TimeStampUsesTheTwelveHourClock)
{
    std::tm afternoon{};
    afternoon.tm_year = 2024 - 1900;
    afternoon.tm_mon = 4;
    afternoon.tm_mday = 1;
    afternoon.tm_hour = 15;
    afternoon.tm_min = 7;
    afternoon.tm_sec = 9;
    // Hour 15 gives "PM_03"; hour 0 below gives "AM_12".
    EXPECT_EQ(nerinhost_detail::FormatDumpTimeStamp(afternoon), "2024-05-01-PM_03_07_09");
    afternoon.tm_hour = 0;
    EXPECT_EQ(nerinhost_detail::FormatDumpTimeStamp(afternoon), "2024-05-01-AM_12_07_09");
}

TEST_F(NerinHostTest, ImageBeforeAnyDumpAssertsAndLandsInTheWorkingDirectory)
{
    const auto previous = std::filesystem::current_path();
    // The working directory is switched so files written with an empty path prefix land in the
    // scratch directory. It is restored before the checks.
    std::filesystem::current_path(m_dir);
    const uint8_t pixels[2 * 2 * 4] = {255, 0, 0, 255};
    // No dump has set the image path yet, so the name is just "-7.png" and the path assertion is
    // logged.
    nerinhost_detail::WriteImage(7, 2, 2, 0, pixels);
    nerinhost_detail::WriteImage(8, 2, 2, 0, nullptr); // refused, nothing written
    // A width this large is refused and nothing is written.
    nerinhost_detail::WriteImage(9, 0x40000000u, 1, 0, pixels);
    std::filesystem::current_path(previous);
    EXPECT_TRUE(Logged("!s_sWriteImagePath.empty()"));
    EXPECT_TRUE(std::filesystem::exists(m_dir + "/-7.png"));
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/-8.png"));
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/-9.png"));
    EXPECT_EQ(ReadFile(m_dir + "/-7.png").substr(1, 3), "PNG");
}
} // namespace
