/*
 * Exercises the vr_internal interface accessors and the path batch helpers with Google Test. The
 * InterfaceAccess cases give InitInternalInterfaces, InitInternalClientInterfaces and
 * InitInternalInterfacesNonStandard a resolver that records each version string and answers with
 * an address. They then check the request order, that each accessor returns its row's answer, and
 * that the settings, paths and properties wrappers hold their raw interfaces. They also check that
 * cleanup, explicit or at process exit, nulls everything. The PathBatches cases install CFakePaths
 * as the paths row, collect failed assertion messages, and drive CVRPathReads through its sizing
 * and data passes and CVRPathWrites through its buffer of pushed values. Both fixtures clear all
 * acquired interfaces before and after each case.
 */
#include "ambrix_internal.h"

#include "localization.h"
#include "vrassert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// The versions InitInternalInterfaces requests, in the exact order the first test expects; with
// the client flag set, k_rgClientVersions follows. Position also fixes which entry of AllAccessors
// must hold the answer for each version.
const char* const k_rgStandardVersions[] = {
    "IVRRenderModels_006",
    "IVRRenderModelsInternal_XXX",
    "IVRResources_001",
    "IVRDriverManager_001",
    "IVRSettings_003",
    "IVRSettingsInternal_001",
    "IVRPaths_002",
    "IVRPathsInternal_XXX",
    "IVRProperties_001",
    "IVRPropertiesInternal_001",
    "IVRHubInternal_XXX",
    "IVRDriverInputInternal_XXX",
    "IVRSystemLayerInternal_XXX",
    "IVRPortalInternal_XXX",
    "LocalizationManager",
    "IVRCompositorSystemInternal_XXX",
    "IVRInput_010",
    "IVRInputInternal_002",
    "IVRChaperone_004",
    "IVRChaperoneSetup_006",
    "IVRChaperoneInternal_XXX",
    "IVRChaperoneServerDriver_XXX",
    "IVRApplications_007",
    "IVRSystem_023",
    "IVRMailbox_002",
    "IVRDebug_001",
    "IVRBlockQueue_005",
    "IVRControlPanel_006",
    "IVRApplicationsInternal_XXX",
    "IVRNotificationsInternal_001",
};
// Requested after the standard rows only when the client flag is true, or on their own by
// InitInternalClientInterfaces.
const char* const k_rgClientVersions[] = {
    "IVROverlay_028",
    "IVROverlayInternal_XXX",
    "IVRExtendedDisplay_001",
    "IVRTrackedCameraInternal_XXX",
    "IVRCameraPassthroughInternal_001",
    "IVRDriverDirectInternal_XXX",
};

// Every accessor's current answer, in acquisition order (the localization
// manager in row 15).
std::vector<const void*> AllAccessors()
{
    using namespace vr_internal;
    // Must line up index for index with the two version arrays, because entry i is compared with
    // the resolver's answer for version i; a new row needs an entry here at the same position.
    // Settings, paths and properties appear as their raw interfaces; their wrappers are checked
    // separately.
    return {VRRenderModels(),
            VRRenderModelsInternal(),
            VRResources(),
            VRDriverManager(),
            VRSettingsRaw(),
            VRSettingsInternal(),
            VRPathsRaw(),
            VRPathsInternal(),
            VRPropertiesRaw(),
            VRPropertiesInternal(),
            VRHubInternal(),
            VRDriverInputInternal(),
            VRSystemLayerInternal(),
            VRPortalInternal(),
            LocalizationManager(),
            VRCompositorSystemInternal(),
            VRInput(),
            VRInputInternal(),
            VRChaperone(),
            VRChaperoneSetup(),
            VRChaperoneInternal(),
            VRChaperoneServerDriver(),
            VRApplications(),
            VRSystem(),
            VRMailbox(),
            VRDebug(),
            VRBlockQueue(),
            vr_internal::VRControlPanel(),
            VRApplicationsInternal(),
            VRNotificationsInternal(),
            VROverlay(),
            VROverlayInternal(),
            VRExtendedDisplay(),
            VRTrackedCameraInternal(),
            VRCameraPassthroughInternal(),
            VRDriverDirectInternal()};
}

// Hands out a distinct dummy address per version and records the requests.
// The interfaces are never called through these addresses.
struct CRecordingResolver
{
    // Answers are addresses inside this array, so they are non-null and distinct for the first 256
    // requests; the 36 requests of a full acquisition all differ.
    char m_slots[256] = {};
    // Every version asked for, duplicates included, in call order.
    std::vector<std::string> m_requests;
    // The address last handed out for each version, to compare with what the accessors return.
    std::map<std::string, void*> m_answers;

    vr_internal::InterfaceResolverFn Fn()
    {
        // The lambda captures this, so the resolver must outlive every call made through the
        // returned function.
        return [this](const char* version) -> void*
        {
            m_requests.emplace_back(version);
            // The count after the push picks the slot: the first request gets &m_slots[1], and the
            // twenty-fourth, IVRSystem_023, gets &m_slots[24].
            void* answer = &m_slots[m_requests.size() % sizeof(m_slots)];
            m_answers[version] = answer;
            return answer;
        };
    }
};

// Every case starts and ends with nothing acquired.
class InterfaceAccess : public ::testing::Test
{
protected:
    // Cleanup on both sides keeps one case's acquired interfaces from reaching the next, since the
    // accessors return state that outlives each test object.
    void SetUp() override { vr_internal::CleanupInternalInterfaces(); }
    void TearDown() override { vr_internal::CleanupInternalInterfaces(); }
};

TEST_F(InterfaceAccess, AcquiresEveryRowInOrderAndWrapsThree)
{
    CRecordingResolver resolver;
    // The wrappers follow their interfaces right away: when the paths row is
    // asked for, the settings wrapper is already usable.
    bool settingsWrappedBeforePaths = false;
    // Copied out so the checking lambda below can inspect each request and then forward it to the
    // recorder.
    auto fn = resolver.Fn();
    vr_internal::InitInternalInterfaces(
        [&](const char* version)
        {
            // Settings is the fifth row and paths the seventh, so this observes the wrapper after
            // its own row and before a later one.
            if (strcmp(version, "IVRPaths_002") == 0)
                settingsWrappedBeforePaths = vr_internal::VRSettings() != nullptr;
            return fn(version);
        },
        true);
    EXPECT_TRUE(settingsWrappedBeforePaths);

    std::vector<std::string> expected(std::begin(k_rgStandardVersions), std::end(k_rgStandardVersions));
    expected.insert(expected.end(), std::begin(k_rgClientVersions), std::end(k_rgClientVersions));
    // All 30 standard rows, then all 6 client rows, each requested exactly once in array order.
    ASSERT_EQ(resolver.m_requests, expected);

    std::vector<const void*> accessors = AllAccessors();
    // Guards the loop below against AllAccessors drifting out of step with the arrays.
    ASSERT_EQ(accessors.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(accessors[i], resolver.m_answers[expected[i]]) << expected[i];

    ASSERT_NE(vr_internal::VRSettings(), nullptr);
    // Each wrapper holds the raw interface acquired for its row, so both must be the same resolver
    // answer.
    EXPECT_EQ(vr_internal::VRSettings()->m_pSettings, vr_internal::VRSettingsRaw());
    ASSERT_NE(vr_internal::VRPaths(), nullptr);
    EXPECT_EQ(vr_internal::VRPaths()->m_pPaths, vr_internal::VRPathsRaw());
    ASSERT_NE(vr_internal::VRProperties(), nullptr);
    EXPECT_EQ(vr_internal::VRProperties()->m_pProperties, vr_internal::VRPropertiesRaw());

    // After explicit cleanup, every raw accessor, the notifications row and all three wrappers
    // must read null.
    vr_internal::CleanupInternalInterfaces();
    for (const void* pointer : AllAccessors())
        EXPECT_EQ(pointer, nullptr);
    EXPECT_EQ(vr_internal::VRNotificationsInternal(), nullptr);
    EXPECT_EQ(vr_internal::VRSettings(), nullptr);
    EXPECT_EQ(vr_internal::VRPaths(), nullptr);
    EXPECT_EQ(vr_internal::VRProperties(), nullptr);
}

// Exit handlers run in reverse order of registration: one registered before
// the first acquisition runs after the cleanup and must find nothing left.
void ExitIfAnythingIsLeft()
{
    // Raw leftovers exit with 3 and wrapper leftovers with 4, so the exit code shows which kind
    // remained; 2 in the test body means acquisition itself failed.
    for (const void* pointer : AllAccessors())
    {
        if (pointer)
            _exit(3);
    }
    if (vr_internal::VRSettings() || vr_internal::VRPaths() || vr_internal::VRProperties())
        _exit(4);
}

TEST_F(InterfaceAccess, EverythingIsClearedAtProcessExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process: nothing registered yet
    // In the child, the handler is registered before the first acquisition and init runs twice, so
    // the check also covers repeated initialization. exit(0), unlike _exit, runs the exit
    // handlers, and code 0 means the handler found everything cleared.
    EXPECT_EXIT(
        {
            atexit(ExitIfAnythingIsLeft);
            CRecordingResolver resolver;
            vr_internal::InitInternalInterfaces(resolver.Fn(), true);
            vr_internal::InitInternalInterfaces(resolver.Fn(), true);
            if (!vr_internal::VRSystem() || !vr_internal::VRSettings())
                _exit(2);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(InterfaceAccess, WithoutTheClientSetItsRowsStayNull)
{
    CRecordingResolver resolver;
    // With the client flag off, only the 30 standard versions are requested.
    vr_internal::InitInternalInterfaces(resolver.Fn(), false);
    EXPECT_EQ(resolver.m_requests.size(), std::size(k_rgStandardVersions));
    std::vector<const void*> accessors = AllAccessors();
    for (size_t i = 0; i < accessors.size(); ++i)
        EXPECT_EQ(accessors[i] == nullptr, i >= std::size(k_rgStandardVersions)) << i;

    // The client set on its own, the driver-direct row last.
    CRecordingResolver client;
    // The client rows can be acquired later with their own resolver, which sees only the six
    // client versions in order.
    vr_internal::InitInternalClientInterfaces(client.Fn());
    EXPECT_EQ(client.m_requests,
              std::vector<std::string>(std::begin(k_rgClientVersions), std::end(k_rgClientVersions)));
    EXPECT_EQ(vr_internal::VRDriverDirectInternal(), client.m_answers["IVRDriverDirectInternal_XXX"]);
}

// A plain function, because InitInternalInterfacesNonStandard is called below with a function name
// and with nullptr.
void* AnswerNull(const char*)
{
    return nullptr;
}

TEST_F(InterfaceAccess, NullAnswersAndMissingResolversLeaveEverythingNull)
{
    // Every row is answered with null, so no accessor or wrapper becomes non-null.
    vr_internal::InitInternalInterfacesNonStandard(AnswerNull);
    for (const void* pointer : AllAccessors())
        EXPECT_EQ(pointer, nullptr);
    EXPECT_EQ(vr_internal::VRSettings(), nullptr);
    EXPECT_EQ(vr_internal::VRProperties(), nullptr);

    // An empty resolver or lookup function acquires nothing and keeps what was there.
    CRecordingResolver resolver;
    vr_internal::InitInternalInterfaces(resolver.Fn(), true);
    // The empty std::function, the empty client resolver and the null function pointer each return
    // without touching the rows acquired on the previous line, as the two checks below show.
    vr_internal::InitInternalInterfaces(vr_internal::InterfaceResolverFn(), true);
    vr_internal::InitInternalClientInterfaces(vr_internal::InterfaceResolverFn());
    vr_internal::InitInternalInterfacesNonStandard(nullptr);
    EXPECT_EQ(vr_internal::VRSystem(), resolver.m_answers["IVRSystem_023"]);
    EXPECT_EQ(vr_internal::VROverlay(), resolver.m_answers["IVROverlay_028"]);
}

TEST_F(InterfaceAccess, LocalizeUsesTheRuntimesManagerWhenThereIsOne)
{
    // With no manager acquired, the key comes back exactly as given, with no argument substituted
    // into %1$s.
    EXPECT_EQ(vr_internal::Localize("ctx", "#Key_%1$s", "a"), "#Key_%1$s");

    CLocalizationManager manager; // no tables: keys come back, arguments substituted
    // Only the LocalizationManager row gets an answer; every other row stays null.
    vr_internal::InitInternalInterfaces(
        [&](const char* version) -> void*
        { return strcmp(version, "LocalizationManager") == 0 ? &manager : nullptr; },
        false);
    EXPECT_EQ(vr_internal::LocalizationManager(), &manager);
    // With the manager in place, the first argument replaces %1$s, giving "#Key_a".
    EXPECT_EQ(vr_internal::Localize("ctx", "#Key_%1$s", "a"), "#Key_a");
}

// A resources interface whose paths are `m_path`; it reports the size the
// path needs and writes it only when it fits.
class CFakeResources final : public vr::IVRResources
{
public:
    uint32_t LoadSharedResource(const char*, char*, uint32_t) override { return 0; }
    // Records every buffer size offered and returns the size needed, NUL included, whether or not
    // it fit, copying only when it fits. A missing resource returns 0 and leaves m_lastName
    // unchanged.
    uint32_t GetResourceFullPath(const char* name, const char* typeDirectory, char* buffer,
                                 uint32_t bufferSize) override
    {
        m_bufferSizes.push_back(bufferSize);
        EXPECT_EQ(typeDirectory, nullptr);
        if (m_bMissing)
            return 0;
        // With m_bGrowOnSecondCall, every call after the first answers with four more characters,
        // so a second request sized from the first answer still falls short.
        std::string path = m_path + (m_bGrowOnSecondCall && m_bufferSizes.size() > 1 ? "more" : "");
        uint32_t needed = static_cast<uint32_t>(path.size() + 1);
        if (needed <= bufferSize)
            memcpy(buffer, path.c_str(), needed);
        m_lastName = name;
        return needed;
    }

    std::string m_path;
    bool m_bMissing = false;
    bool m_bGrowOnSecondCall = false;
    std::vector<uint32_t> m_bufferSizes;
    std::string m_lastName;
};

TEST_F(InterfaceAccess, ResourceFullPathFitsOrIsAskedForAgain)
{
    // With no resources interface acquired, the result is empty.
    EXPECT_EQ(vr_internal::GetResourceFullPath("icons/a.png"), ""); // no resources interface

    CFakeResources resources;
    vr_internal::InitInternalInterfaces(
        [&](const char* version) -> void* {
            return strcmp(version, "IVRResources_001") == 0 ? static_cast<vr::IVRResources*>(&resources)
                                                            : nullptr;
        },
        false);

    struct Case
    {
        size_t pathLength; // the size needed is one more
        std::vector<uint32_t> expectedBufferSizes;
    };
    // The first request always offers 2048 bytes, and a path needing more is asked for once more
    // with exactly its reported size. Length 2047 needs 2048 and fits; 2048 needs 2049, so the
    // second call offers 2049; 5000 leads to 5001.
    const Case cases[] = {
        {10, {2048}},
        {2047, {2048}},
        {2048, {2048, 2049}},
        {5000, {2048, 5001}},
    };
    for (const Case& c : cases)
    {
        // A leading slash plus pathLength - 1 letters gives a path of exactly pathLength
        // characters.
        resources.m_path = "/" + std::string(c.pathLength - 1, 'p');
        resources.m_bufferSizes.clear();
        EXPECT_EQ(vr_internal::GetResourceFullPath("icons/a.png"), resources.m_path) << c.pathLength;
        EXPECT_EQ(resources.m_bufferSizes, c.expectedBufferSizes) << c.pathLength;
        EXPECT_EQ(resources.m_lastName, "icons/a.png");
    }

    // Unknown resources and a path that grew between the two requests give "".
    resources.m_bMissing = true;
    // A returned size of 0 means no such resource and yields an empty string.
    EXPECT_EQ(vr_internal::GetResourceFullPath("missing"), "");
    resources.m_bMissing = false;
    resources.m_bGrowOnSecondCall = true;
    resources.m_bufferSizes.clear();
    resources.m_path = std::string(3000, 'q');
    // Traced: the first call, with 2048 bytes, reports 3001. The second call, with 3001, now needs
    // 3005 and copies nothing, so the result is empty.
    EXPECT_EQ(vr_internal::GetResourceFullPath("moving"), "");
}

// ---------------------------------------------------------------------------
// Path batches

struct StoredValue
{
    vr::PropertyTypeTag_t tag;
    std::vector<uint8_t> bytes;
    // Copied into each read's eError; a value other than success makes the reader hand out its
    // default, as handle 9 below shows.
    vr::ETrackedPropertyError error = vr::TrackedProp_Success;
    uint32_t firstPassSize = 0; // when non-zero, what the sizing pass reports instead
};

// A paths interface over a table of handles; records every batch it sees.
class CFakePaths final : public vr::IVRPaths
{
public:
    // Counts calls and fails the whole batch from call m_failOnCall onwards when m_batchError is
    // set. So 1 fails the sizing pass, while 2 lets sizing through and fails the data pass.
    vr::ETrackedPropertyError ReadPathBatch(vr::PropertyContainerHandle_t root, vr::PathRead_t* batch,
                                            uint32_t count) override
    {
        ++m_readCalls;
        m_lastRoot = root;
        if (m_batchError != vr::TrackedProp_Success && m_readCalls >= m_failOnCall)
            return m_batchError;
        for (uint32_t i = 0; i < count; ++i)
        {
            vr::PathRead_t& read = batch[i];
            auto it = m_values.find(read.ulPath);
            // Handles with no stored value get ValueNotProvided and leave the tag and sizes
            // untouched.
            if (it == m_values.end())
            {
                read.eError = vr::TrackedProp_ValueNotProvided;
                continue;
            }
            const StoredValue& value = it->second;
            read.eError = value.error;
            read.unTag = value.tag;
            uint32_t size = static_cast<uint32_t>(value.bytes.size());
            // Only a read without a buffer, the sizing pass, sees firstPassSize; the data pass
            // reports the real size.
            read.unRequiredBufferSize =
                (read.pvBuffer == nullptr && value.firstPassSize) ? value.firstPassSize : size;
            // Like a careless runtime, copy what fits, even without the NUL.
            if (read.pvBuffer)
                memcpy(read.pvBuffer, value.bytes.data(), std::min(size, read.unBufferSize));
        }
        return vr::TrackedProp_Success;
    }
    // Keeps copies of the records and bytes from this call only, then returns m_batchError, so a
    // failed write is still recorded.
    vr::ETrackedPropertyError WritePathBatch(vr::PropertyContainerHandle_t root, vr::PathWrite_t* batch,
                                             uint32_t count) override
    {
        m_lastRoot = root;
        m_written.clear();
        for (uint32_t i = 0; i < count; ++i)
        {
            const vr::PathWrite_t& write = batch[i];
            const uint8_t* data = static_cast<const uint8_t*>(write.pvBuffer);
            // A record with no buffer is stored with no bytes, whatever unBufferSize claims.
            m_written.push_back({write, std::vector<uint8_t>(data, data + (data ? write.unBufferSize : 0))});
        }
        return m_batchError;
    }
    // Counts every lookup so tests can tell whether a path's handle was kept; unknown text gives
    // UnknownProperty.
    vr::ETrackedPropertyError StringToHandle(vr::PathHandle_t* handle, const char* path) override
    {
        ++m_resolveCalls;
        auto it = m_handles.find(path);
        if (it == m_handles.end())
            return vr::TrackedProp_UnknownProperty;
        *handle = it->second;
        return vr::TrackedProp_Success;
    }
    vr::ETrackedPropertyError HandleToString(vr::PathHandle_t, char*, uint32_t, uint32_t*) override
    {
        return vr::TrackedProp_InvalidOperation;
    }

    template <typename T>
    void Set(vr::PathHandle_t handle, vr::PropertyTypeTag_t tag, const T& value)
    {
        // Stores the raw bytes of T under the given tag, so the stored size is sizeof(T) even when
        // the tag names another type.
        StoredValue stored{tag, std::vector<uint8_t>(sizeof(T))};
        memcpy(stored.bytes.data(), &value, sizeof(T));
        m_values[handle] = stored;
    }
    void SetString(vr::PathHandle_t handle, const std::string& text)
    {
        // The stored bytes include the terminating NUL: "hello" is six bytes and "" is one.
        m_values[handle] = {vr::k_unStringPropertyTag,
                            std::vector<uint8_t>(text.c_str(), text.c_str() + text.size() + 1)};
    }

    struct Written
    {
        vr::PathWrite_t record;
        std::vector<uint8_t> bytes;
    };

    std::map<vr::PathHandle_t, StoredValue> m_values;
    std::map<std::string, vr::PathHandle_t> m_handles;
    vr::ETrackedPropertyError m_batchError = vr::TrackedProp_Success;
    // One-based number of the first read call that fails when m_batchError is set.
    int m_failOnCall = 1;
    int m_readCalls = 0;
    int m_resolveCalls = 0;
    vr::PropertyContainerHandle_t m_lastRoot = 0;
    std::vector<Written> m_written;
};

// Installs a fake paths interface and counts assertions.
class PathBatches : public ::testing::Test
{
protected:
    // Only the paths row is answered, with the client flag off.
    void SetUp() override
    {
        vr_internal::InitInternalInterfaces(
            [this](const char* version) -> void*
            { return strcmp(version, "IVRPaths_002") == 0 ? static_cast<vr::IVRPaths*>(&m_paths) : nullptr; },
            false);
        // Appends the message of each failed assertion, the asserted expression as text, so tests
        // compare m_asserts against exact expressions.
        ASSERT_TRUE(m_assertCallback.Initialize([this](const char* message, const char*, unsigned, bool,
                                                       void*, bool*) { m_asserts.emplace_back(message); },
                                                nullptr));
    }
    void TearDown() override { vr_internal::CleanupInternalInterfaces(); }

    CFakePaths m_paths;
    CAssertCallback m_assertCallback;
    std::vector<std::string> m_asserts;
};

TEST_F(PathBatches, ValuesComeBackInRequestOrder)
{
    m_paths.Set<bool>(1, vr::k_unBoolPropertyTag, true);
    m_paths.SetString(2, "hello");
    m_paths.Set<float>(3, vr::k_unFloatPropertyTag, 2.5f);
    m_paths.Set<int32_t>(4, vr::k_unInt32PropertyTag, -7);
    m_paths.Set<uint64_t>(5, vr::k_unUint64PropertyTag, 1ull << 40);
    m_paths.Set<double>(6, vr::k_unDoublePropertyTag, 0.125);
    m_paths.SetString(8, "");
    StoredValue missing{vr::k_unFloatPropertyTag, {}, vr::TrackedProp_ValueNotProvided};
    m_paths.m_values[9] = missing;

    const vr::PathHandle_t handles[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    vr_internal::CVRPathReads reads;
    ASSERT_TRUE(reads.ReadBatch(77, handles, std::size(handles)));
    EXPECT_EQ(m_paths.m_lastRoot, 77u);
    // One sizing pass without buffers, then one pass that fills them.
    EXPECT_EQ(m_paths.m_readCalls, 2);
    EXPECT_TRUE(reads.NextBool(false));
    EXPECT_EQ(reads.NextString("default"), "hello");
    EXPECT_EQ(reads.NextFloat(0.0f), 2.5f);
    EXPECT_EQ(reads.NextInt32(0), -7);
    EXPECT_EQ(reads.NextUInt64(0), 1ull << 40);
    EXPECT_EQ(reads.NextDouble(0.0), 0.125);
    EXPECT_EQ(reads.NextString("unknown path"), "unknown path"); // handle 7 has no value
    // An empty stored string comes back empty rather than as the default.
    EXPECT_EQ(reads.NextString("default"), "");
    EXPECT_EQ(reads.NextFloat(-1.0f), -1.0f); // error set on the path
    // After nine Next calls for nine records nothing remains, so IsValid is false.
    EXPECT_FALSE(reads.IsValid());
    EXPECT_TRUE(m_asserts.empty());

    // Reading past the end reports it and hands out defaults.
    EXPECT_EQ(reads.NextInt32(42), 42);
    EXPECT_EQ(reads.NextString(nullptr), "");
    // Each read past the end raises one IsValid() assertion, and a null default string still
    // yields "" rather than null.
    EXPECT_EQ(m_asserts, (std::vector<std::string>{"IsValid()", "IsValid()"}));

    // The same records read again see new values.
    m_paths.Set<bool>(1, vr::k_unBoolPropertyTag, false);
    // Without handles, the batch reuses the ones from the previous call on the same reader.
    ASSERT_TRUE(reads.ReadBatch(77));
    EXPECT_FALSE(reads.NextBool(true));
}

TEST_F(PathBatches, MismatchesAreReportedAndNeverReadOutsideTheValue)
{
    m_paths.Set<int32_t>(1, vr::k_unInt32PropertyTag, 5); // read as float: wrong tag, same size
    m_paths.Set<uint8_t>(2, vr::k_unInt32PropertyTag, 9); // read as int32: one byte only
    StoredValue grows{vr::k_unStringPropertyTag, {'a', 'b', 'c', 'd', 0}, vr::TrackedProp_Success, 2};
    m_paths.m_values[3] = grows; // grew between the passes
    m_paths.Set<uint64_t>(4, vr::k_unUint64PropertyTag, 0x0102030405060708ull);
    m_paths.Set<uint64_t>(5, vr::k_unUint64PropertyTag, 1);

    const vr::PathHandle_t handles[] = {1, 2, 3, 4, 5};
    vr_internal::CVRPathReads reads;
    ASSERT_TRUE(reads.ReadBatch(0, handles, std::size(handles)));
    float asFloat = reads.NextFloat(0.0f);
    int32_t five = 5;
    float expected;
    memcpy(&expected, &five, sizeof(expected));
    EXPECT_EQ(memcmp(&asFloat, &expected, sizeof(float)), 0); // the value is still handed out
    // One stored byte under an int32 tag fails the size check, so the default comes back.
    EXPECT_EQ(reads.NextInt32(-1), -1);
    EXPECT_EQ(reads.NextString("x"), "a"); // only the slice that was sized for it
    uint64_t blob = 0;
    // Blobs are checked against both tag and target size: eight bytes into an eight-byte target
    // succeeds, while the next read into four bytes fails without raising an assertion.
    EXPECT_TRUE(reads.NextBlob(&blob, sizeof(blob), vr::k_unUint64PropertyTag));
    EXPECT_EQ(blob, 0x0102030405060708ull);
    uint32_t small = 0;
    EXPECT_FALSE(reads.NextBlob(&small, sizeof(small), vr::k_unUint64PropertyTag));
    // Only the tag mismatch and the short int32 raise assertions, in read order.
    EXPECT_EQ(m_asserts, (std::vector<std::string>{"pRead->unTag == unTag",
                                                   "pRead->unRequiredBufferSize == sizeof( T )"}));

    m_asserts.clear();
    ASSERT_TRUE(reads.ReadBatch(0));
    // The first record's tag and size match, so only the null destination fails.
    EXPECT_FALSE(reads.NextBlob(nullptr, 4, vr::k_unInt32PropertyTag));
    EXPECT_EQ(m_asserts, std::vector<std::string>{"pData"});
}

TEST_F(PathBatches, FailedBatchesLeaveTheReaderInvalid)
{
    m_paths.Set<bool>(1, vr::k_unBoolPropertyTag, true);
    const vr::PathHandle_t handles[] = {1};
    // Failing on call 1 hits the sizing pass, and failing on call 2 hits the data pass; both must
    // leave the reader invalid.
    for (int failOnCall : {1, 2})
    {
        m_paths.m_batchError = vr::TrackedProp_IPCReadFailure;
        m_paths.m_failOnCall = failOnCall;
        m_paths.m_readCalls = 0;
        vr_internal::CVRPathReads reads;
        EXPECT_FALSE(reads.ReadBatch(0, handles, 1)) << failOnCall;
        EXPECT_FALSE(reads.IsValid());
        // An invalid reader hands out the default and raises one assertion, giving two over the
        // two rounds.
        EXPECT_TRUE(reads.NextBool(true));
    }
    EXPECT_EQ(m_asserts.size(), 2u);

    // A runtime asking for an absurd amount of memory fails the batch.
    m_paths.m_batchError = vr::TrackedProp_Success;
    // Each value claims 0xFFFFFFFF bytes on the sizing pass, and the reader rejects the batch.
    StoredValue huge{vr::k_unStringPropertyTag, {0}, vr::TrackedProp_Success, 0xFFFFFFFFu};
    m_paths.m_values[2] = huge;
    m_paths.m_values[3] = huge;
    const vr::PathHandle_t hugeHandles[] = {2, 3};
    vr_internal::CVRPathReads reads;
    EXPECT_FALSE(reads.ReadBatch(0, hugeHandles, 2));

    vr_internal::CleanupInternalInterfaces();
    // With the paths interface gone, ReadBatch fails even for a handle that read fine before.
    EXPECT_FALSE(reads.ReadBatch(0, handles, 1));
}

TEST_F(PathBatches, PathHandlesResolveOnceThroughThePathsInterface)
{
    m_paths.m_handles["/user/head/value"] = 11;
    m_paths.Set<int32_t>(11, vr::k_unInt32PropertyTag, 3);
    // Each CVRPathHandle starts with its path text; the handle is looked up through StringToHandle
    // when a batch needs it.
    vr_internal::CVRPathHandle known("/user/head/value");
    vr_internal::CVRPathHandle unknown("/nowhere");
    const vr_internal::CVRPathHandle paths[] = {known, unknown};

    vr_internal::CVRPathReads reads;
    // The unknown path reads as its default, like a handle with no value.
    ASSERT_TRUE(reads.ReadBatch(0, paths, 2));
    EXPECT_EQ(reads.NextInt32(0), 3);
    EXPECT_EQ(reads.NextInt32(-1), -1);
    ASSERT_TRUE(reads.ReadBatch(0, paths, 2));
    // The known path was resolved once; the unknown one is tried each time.
    EXPECT_EQ(m_paths.m_resolveCalls, 3);
    // The resolved handle is kept in the array element itself, which the second batch reused.
    EXPECT_EQ(paths[0].GetHandle(), 11u);
}

TEST_F(PathBatches, WritesCarryEachValueInItsOwnSlice)
{
    // Zeroed options turn bNotifyListeners off; pushes without options notify listeners, as the
    // table below expects.
    vr::PathWriteOptions_t quiet = {};
    vr_internal::CVRPathWrites writes(4);
    writes.Push(vr::PathHandle_t(1), true);
    writes.Push(vr::PathHandle_t(2), int32_t(-3), quiet);
    writes.Push(vr::PathHandle_t(3), uint64_t(1) << 33);
    writes.Push(vr::PathHandle_t(4), 1.5f);
    // Pushing by path text sends handle 0 with pszPath set.
    writes.Push("/by/text", 0.25);
    writes.Push("/text/value", "abc");
    // A null string is written as an empty string, one NUL byte.
    writes.Push(vr::PathHandle_t(7), static_cast<const char*>(nullptr));
    // A record with no bytes: size 0 under the invalid tag.
    writes.PushWrite("/erase", 0, vr::k_unInvalidPropertyTag);
    ASSERT_TRUE(writes.Write(99));
    EXPECT_EQ(m_paths.m_lastRoot, 99u);

    auto bytesOf = [](const auto& value)
    {
        std::vector<uint8_t> bytes(sizeof(value));
        memcpy(bytes.data(), &value, sizeof(value));
        return bytes;
    };
    struct Expected
    {
        vr::PathHandle_t handle;
        const char* path;
        vr::PropertyTypeTag_t tag;
        std::vector<uint8_t> bytes;
        bool notify;
    };
    // A bool goes out as the single byte 1; every other value goes out as its own bytes under its
    // type's tag.
    const Expected expected[] = {
        {1, nullptr, vr::k_unBoolPropertyTag, {1}, true},
        {2, nullptr, vr::k_unInt32PropertyTag, bytesOf(int32_t(-3)), false},
        {3, nullptr, vr::k_unUint64PropertyTag, bytesOf(uint64_t(1) << 33), true},
        {4, nullptr, vr::k_unFloatPropertyTag, bytesOf(1.5f), true},
        {0, "/by/text", vr::k_unDoublePropertyTag, bytesOf(0.25), true},
        {0, "/text/value", vr::k_unStringPropertyTag, {'a', 'b', 'c', 0}, true},
        {7, nullptr, vr::k_unStringPropertyTag, {0}, true},
        {0, "/erase", vr::k_unInvalidPropertyTag, {}, true},
    };
    ASSERT_EQ(m_paths.m_written.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i)
    {
        const CFakePaths::Written& written = m_paths.m_written[i];
        EXPECT_EQ(written.record.ulPath, expected[i].handle) << i;
        EXPECT_STREQ(written.record.pszPath, expected[i].path) << i;
        EXPECT_EQ(written.record.unTag, expected[i].tag) << i;
        EXPECT_EQ(written.record.unBufferSize, expected[i].bytes.size()) << i;
        EXPECT_EQ(written.bytes, expected[i].bytes) << i;
        // Every record goes out as a plain value write.
        EXPECT_EQ(written.record.writeType, vr::PathWrite_Value) << i;
        EXPECT_EQ(written.record.options.bNotifyListeners, expected[i].notify) << i;
    }
    EXPECT_TRUE(m_asserts.empty());

    m_paths.m_batchError = vr::TrackedProp_PermissionDenied;
    // The runtime's error makes Write return false.
    EXPECT_FALSE(writes.Write(99));
}

TEST_F(PathBatches, RecordsClaimingUnpushedBytesAreNotSent)
{
    vr_internal::CVRPathWrites writes;
    writes.Push(vr::PathHandle_t(1), int32_t(1));
    // Claims 16 bytes that were never pushed, so the records no longer account for the whole
    // buffer.
    writes.PushWrite(vr::PathHandle_t(2), 16, vr::k_unDoublePropertyTag);
    // The records are checked against the buffer first; when they disagree, nothing is sent and
    // one assertion is raised.
    EXPECT_FALSE(writes.Write(0));
    EXPECT_TRUE(m_paths.m_written.empty());
    EXPECT_EQ(m_asserts, std::vector<std::string>{"pNext == ( m_buffer.data() + m_buffer.size() )"});

    vr_internal::CleanupInternalInterfaces();
    vr_internal::CVRPathWrites fine;
    fine.Push(vr::PathHandle_t(1), true);
    EXPECT_FALSE(fine.Write(0)); // no paths interface
}
} // namespace
