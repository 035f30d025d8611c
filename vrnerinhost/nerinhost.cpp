/*
 * Binds the frame-pipeline library at run time, answers its pose and display questions from the
 * runtime, and drives it from a host object. Creating the first instance through the binding table
 * loads and binds the library, and destroying the last one unloads it and resets the table. The
 * host's Initialize creates the instance, registers the pose provider, chooses display and motion
 * estimator and starts the debug mailbox, in that order. Update then pumps runtime events and
 * mailbox messages, and Shutdown releases everything in reverse. A history dump sets a shared file
 * prefix under a mutex that every image write also takes.
 */
#include "nerinhost.h"

#include "ambrix_internal.h"
#include "logrouter.h"
#include "pathtools.h"
#include "strtools_public.h"
#include "systemtime.h"
#include "threadwatchdog.h"
#include "tracemarkers.h"
#include "vrassert.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <mutex>

// ---------------------------------------------------------------------------
// Library binding

// Before the first load only create and destroy are bound, to the wrappers.
PFN_NERIN_CreateInstance NERIN_CreateInstance = LoadAndCreateInstance;
// Create and destroy always point at the wrappers, even while the library is loaded; the real
// entries are kept privately so the wrappers can count instances around them.
PFN_NERIN_DestroyInstance NERIN_DestroyInstance = DestroyInstanceAndUnload;
// Every entry but the first two starts unbound.
PFN_NERIN_RegisterLogCallback NERIN_RegisterLogCallback = nullptr;
PFN_NERIN_Initialize NERIN_Initialize = nullptr;
PFN_NERIN_Shutdown NERIN_Shutdown = nullptr;
PFN_NERIN_RunFrame NERIN_RunFrame = nullptr;
PFN_NERIN_Run NERIN_Run = nullptr;
PFN_NERIN_Stop NERIN_Stop = nullptr;
PFN_NERIN_DumpHistory NERIN_DumpHistory = nullptr;
PFN_NERIN_RegisterDisplaySubsystem NERIN_RegisterDisplaySubsystem = nullptr;
PFN_NERIN_GetDisplaySubsystems NERIN_GetDisplaySubsystems = nullptr;
PFN_NERIN_CreateDisplayFactory NERIN_CreateDisplayFactory = nullptr;
PFN_NERIN_DestroyDisplayFactory NERIN_DestroyDisplayFactory = nullptr;
PFN_NERIN_GetConnectedDisplays NERIN_GetConnectedDisplays = nullptr;
PFN_NERIN_AcquireDisplay NERIN_AcquireDisplay = nullptr;
PFN_NERIN_ReleaseDisplay NERIN_ReleaseDisplay = nullptr;
PFN_NERIN_GetDisplayModes NERIN_GetDisplayModes = nullptr;
PFN_NERIN_SetDisplayMode NERIN_SetDisplayMode = nullptr;
PFN_NERIN_SetFrameInfoCallback NERIN_SetFrameInfoCallback = nullptr;
PFN_NERIN_ClientDisconnected NERIN_ClientDisconnected = nullptr;
PFN_NERIN_HmdActivated NERIN_HmdActivated = nullptr;
PFN_NERIN_RegisterPoseProviderSubsystem NERIN_RegisterPoseProviderSubsystem = nullptr;
PFN_NERIN_GetPoseProvider NERIN_GetPoseProvider = nullptr;
PFN_NERIN_RegisterMotionEstimatorSubsystem NERIN_RegisterMotionEstimatorSubsystem = nullptr;
PFN_NERIN_GetMotionEstimatorSubsystems NERIN_GetMotionEstimatorSubsystems = nullptr;
PFN_NERIN_CreateMotionEstimator NERIN_CreateMotionEstimator = nullptr;
PFN_NERIN_DestroyMotionEstimator NERIN_DestroyMotionEstimator = nullptr;

namespace
{
// Guards the module handle, the instance count, the saved real entries and every rewrite of the
// global table.
std::mutex s_bindingMutex;
void* s_hModule = nullptr;
// Counts only successful creates minus successful destroys; the library is unloaded when this
// returns to 0.
int32_t s_nInstanceCount = 0;
// The library's own create and destroy, moved here by BLoadLocked; both are null whenever nothing
// is loaded.
PFN_NERIN_CreateInstance s_pRealCreateInstance = nullptr;
PFN_NERIN_DestroyInstance s_pRealDestroyInstance = nullptr;

// Leaves the table as before the first load, so that nothing can reach a
// library that is about to be (or failed to be) unloaded.
void UnbindLocked()
{
// Expands over every entry in the list, so create and destroy are nulled too and must be put back
// to the wrappers just below.
#define NERIN_CLEAR_POINTER(name, ret, params) name = nullptr;
    NERIN_ENTRY_LIST(NERIN_CLEAR_POINTER)
#undef NERIN_CLEAR_POINTER
    NERIN_CreateInstance = LoadAndCreateInstance;
    NERIN_DestroyInstance = DestroyInstanceAndUnload;
    s_pRealCreateInstance = nullptr;
    s_pRealDestroyInstance = nullptr;
}

// Casts the dlsym result to the entry's pointer type and reports whether the symbol was found.
template <typename T>
bool BResolve(void* module, const char* name, T& out)
{
    out = reinterpret_cast<T>(dlsym(module, name));
    return out != nullptr;
}

// Loads the library and binds all 27 entries in their order; false (and
// nothing loaded or bound) on the first failure.
bool BLoadLocked()
{
    // RTLD_NOW resolves the library's own undefined symbols at load, so a broken library fails
    // here rather than at a later call.
    void* module = dlopen("libnerin.so", RTLD_NOW);
    if (!module)
        return false;
    s_hModule = module;
    bool ok = true;
// The `ok &&` short-circuit stops resolving after the first missing symbol; everything resolved
// before it is cleared by UnbindLocked below.
#define NERIN_RESOLVE(name, ret, params) ok = ok && BResolve(module, #name, name);
    NERIN_ENTRY_LIST(NERIN_RESOLVE)
#undef NERIN_RESOLVE
    if (!ok)
    {
        UnbindLocked();
        dlclose(module);
        s_hModule = nullptr;
        return false;
    }
    // Resolving overwrote the two wrapper pointers with the library's symbols; these lines save
    // the real ones and put the wrappers back.
    s_pRealCreateInstance = NERIN_CreateInstance;
    s_pRealDestroyInstance = NERIN_DestroyInstance;
    NERIN_CreateInstance = LoadAndCreateInstance;
    NERIN_DestroyInstance = DestroyInstanceAndUnload;
    return true;
}
} // namespace

NerinResult LoadAndCreateInstance(NerinInstance* instance)
{
    std::lock_guard<std::mutex> lock(s_bindingMutex);
    // Loads only when no module is held, so later creates reuse the same binding. A load that
    // fails leaves the table unbound and returns failure without calling create.
    if (!s_hModule && !BLoadLocked())
        return NerinResult_Failure;
    const NerinResult result = s_pRealCreateInstance(instance);
    // A failed create is not counted, so after a failed first create the library stays loaded with
    // a count of 0 until some destroy runs.
    if (result == NerinResult_Success)
        ++s_nInstanceCount;
    return result;
}

NerinResult DestroyInstanceAndUnload(NerinInstance instance)
{
    std::lock_guard<std::mutex> lock(s_bindingMutex);
    // Null only when nothing is loaded, so destroy without a library fails without touching the
    // count.
    if (!s_pRealDestroyInstance)
        return NerinResult_Failure;
    const NerinResult result = s_pRealDestroyInstance(instance);
    if (result == NerinResult_Success)
        --s_nInstanceCount;
    // Unbinds before dlclose so the table never points into a closed library; after this every
    // entry except create and destroy is null again.
    if (s_nInstanceCount == 0 && s_hModule)
    {
        UnbindLocked();
        dlclose(s_hModule);
        s_hModule = nullptr;
    }
    return result;
}

namespace nerinhost_detail
{
int32_t LiveInstanceCount()
{
    std::lock_guard<std::mutex> lock(s_bindingMutex);
    return s_nInstanceCount;
}

bool BLibraryLoaded()
{
    std::lock_guard<std::mutex> lock(s_bindingMutex);
    return s_hModule != nullptr;
}
} // namespace nerinhost_detail

// ---------------------------------------------------------------------------
// Pose provider

glm::mat4 ConvertAffineToMat4(const vr::HmdMatrix34_t& m)
{
    // glm's constructor takes values one column at a time, so column j receives the runtime's
    // column j. The translation m[r][3] becomes column 3 with w = 1; for example, m[0][3] = 2 ends
    // up as out[3][0] = 2.
    return glm::mat4(m.m[0][0], m.m[1][0], m.m[2][0], 0.0f, //
                     m.m[0][1], m.m[1][1], m.m[2][1], 0.0f, //
                     m.m[0][2], m.m[1][2], m.m[2][2], 0.0f, //
                     m.m[0][3], m.m[1][3], m.m[2][3], 1.0f);
}

glm::mat4 ConvertToMat4(const vr::HmdMatrix44_t& m)
{
    glm::mat4 out;
    // out[c][r] is column c, row r, so assigning m[r][c] keeps each element at the same row and
    // column while changing the storage order.
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            out[c][r] = m.m[r][c];
    return out;
}

glm::mat4 ComposeEyeMatrix(const vr::HmdMatrix34_t& a, const vr::HmdMatrix33_t& b)
{
    glm::mat4 out(1.0f);
    // Each element is row r of A times column j of B, which is (A*B)[r][j], stored at column j,
    // row r. With B as the identity this reduces to ConvertAffineToMat4(A).
    for (int j = 0; j < 3; ++j)
        for (int r = 0; r < 3; ++r)
            out[j][r] = a.m[r][0] * b.m[0][j] + a.m[r][1] * b.m[1][j] + a.m[r][2] * b.m[2][j];
    // The translation is A's alone; B only rotates the basis and adds no offset.
    out[3] = glm::vec4(a.m[0][3], a.m[1][3], a.m[2][3], 1.0f);
    return out;
}

INerinPoseProvider* CNerinPoseProvider::GetInstance()
{
    static CNerinPoseProvider s_provider;
    return &s_provider;
}

NerinResult CNerinPoseProvider::GetPoses(glm::mat4* poses, bool* valid, uint32_t count, uint64_t targetTicks)
{
    if (!poses || !valid)
        return NerinResult_InvalidParameter;
    // Clamps to the runtime's device limit so the stack array below cannot overflow; slots in
    // poses and valid beyond n are not written.
    const uint32_t n = std::min(count, vr::k_unMaxTrackedDeviceCount);
    vr::TrackedDevicePose_t runtimePoses[vr::k_unMaxTrackedDeviceCount];
    memset(runtimePoses, 0, sizeof(runtimePoses[0]) * n);

    // Seconds from now until the target tick, as the log line's conversion to milliseconds shows;
    // a target already past gives a negative prediction.
    const float interval = float(GetSystemTimeFromTicks(targetTicks) - GetSystemTime());
    vr_internal::VRSystem()->GetDeviceToAbsoluteTrackingPose(vr::TrackingUniverseRawAndUncalibrated, interval,
                                                             runtimePoses, n);
    EventWriteStringF("Predicting: %fms", double(interval * 1000.0f));

    for (uint32_t i = 0; i < n; ++i)
    {
        const vr::TrackedDevicePose_t& pose = runtimePoses[i];
        // A pose counts only when valid, connected and tracking normally; any other state produces
        // a zero matrix and false so callers cannot use stale data.
        if (pose.bPoseIsValid && pose.bDeviceIsConnected &&
            pose.eTrackingResult == vr::TrackingResult_Running_OK)
        {
            poses[i] = ConvertAffineToMat4(pose.mDeviceToAbsoluteTracking);
            valid[i] = true;
        }
        else
        {
            poses[i] = glm::mat4(0.0f);
            valid[i] = false;
        }
    }
    return NerinResult_Success;
}

NerinResult CNerinPoseProvider::GetHmdDetails(HmdDetails_t* details)
{
    if (!details)
        return NerinResult_InvalidParameter;
    vr::IVRSystem* system = vr_internal::VRSystem();
    vr::IVRCompositorSystemInternal* compositor = vr_internal::VRCompositorSystemInternal();
    for (int eye = 0; eye < 2; ++eye)
    {
        const vr::EVREye e = vr::EVREye(eye);
        // Near and far planes of 0.1 and 1000 are passed to the projection;
        // GetFullscreenApplicationProjectionMatrix uses the same pair.
        details->projection[eye] = ConvertToMat4(compositor->GetEyeProjection(e, 0.1f, 1000.0f));
        // Eye-to-head transform combined with the compositor's per-eye 3x3, as ComposeEyeMatrix
        // describes.
        details->eyeMatrix[eye] =
            ComposeEyeMatrix(system->GetEyeToHeadTransform(e), compositor->GetEyeMatrix33(e));
    }
    return NerinResult_Success;
}

glm::mat4 CNerinPoseProvider::GetFullscreenApplicationProjectionMatrix(vr::EVREye eye)
{
    return ConvertToMat4(vr_internal::VRSystem()->GetProjectionMatrix(eye, 0.1f, 1000.0f));
}

vr::HiddenAreaMesh_t CNerinPoseProvider::GetHiddenAreaMesh(vr::EVREye eye, vr::EHiddenAreaMeshType type)
{
    return vr_internal::VRSystem()->GetHiddenAreaMesh(eye, type);
}

bool CNerinPoseProvider::ComputeDistortion(vr::EVREye eye, float u, float v,
                                           vr::DistortionCoordinates_t* coordinates)
{
    return vr_internal::VRSystem()->ComputeDistortion(eye, u, v, coordinates);
}

void GetDisplayFrameInfo(DisplayFrameInfo_t* info)
{
    vr::CVRPropertyHelpers* properties = vr_internal::VRProperties();
    vr::IVRSystem* system = vr_internal::VRSystem();
    // Returns before call_once when any of these is missing, so the cached handle is only taken
    // once the runtime interfaces exist.
    if (!info || !properties || !system)
        return;
    static std::once_flag s_containerOnce;
    static vr::PropertyContainerHandle_t s_hmdContainer = vr::k_ulInvalidPropertyContainer;
    // The headset's property container is looked up once per process and reused; the lambda
    // captures the properties helper from that first call.
    std::call_once(
        s_containerOnce, [properties]
        { s_hmdContainer = properties->TrackedDeviceToPropertyContainer(vr::k_unTrackedDeviceIndex_Hmd); });
    // info is left unchanged when device 0 is not a headset, so callers keep whatever they had
    // set.
    if (system->GetTrackedDeviceClass(vr::k_unTrackedDeviceIndex_Hmd) != vr::TrackedDeviceClass_HMD)
        return;
    info->displayTimingB = properties->GetFloatProperty(s_hmdContainer, vr::Prop_DisplayTimingB_Float);
    info->displayTimingA = properties->GetFloatProperty(s_hmdContainer, vr::Prop_DisplayTimingA_Float);
}

// ---------------------------------------------------------------------------
// History dump

namespace
{
// Guards s_sWriteImagePath against the dump handler rewriting it while an image write builds a
// file name from it.
std::mutex s_mutex; // the image prefix; held by the dump handler and each image write
std::string s_sWriteImagePath;

bool ReadBoolSetting(const char* key)
{
    // Both readers fall back, to false and 0.0f, when the settings interface is unavailable, so
    // Initialize still proceeds with the features off.
    vr::CVRSettingHelper* settings = vr_internal::VRSettings();
    return settings && settings->GetBool("dividiv", key);
}

float ReadFloatSetting(const char* key)
{
    vr::CVRSettingHelper* settings = vr_internal::VRSettings();
    return settings ? settings->GetFloat("dividiv", key) : 0.0f;
}
} // namespace

namespace nerinhost_detail
{
std::string FormatDumpTimeStamp(const std::tm& localTime)
{
    char buffer[128];
    const size_t length = strftime(buffer, sizeof(buffer), "%Y-%m-%d-%p_%I_%M_%S", &localTime);
    return std::string(buffer, length);
}

std::string GetWriteImagePrefix()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_sWriteImagePath;
}

void WriteImage(uint64_t id, uint32_t width, uint32_t height, uint32_t /*extra*/, const uint8_t* pixels)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    VR_ASSERT(!s_sWriteImagePath.empty());
    // The file name is the current prefix, a dash, the image id and ".png".
    const std::string fileName = Format("%s-%lu.png", s_sWriteImagePath.c_str(), (unsigned long)id);
    // stb takes int sizes and a row stride of width * 4: refuse what it cannot represent.
    if (!pixels || width == 0 || height == 0 || width > uint32_t(INT_MAX / 4) || height > uint32_t(INT_MAX))
    {
        Log(ELogLevel::Error, "WriteImage: refusing image %lu of %ux%u (pixels %s) for %s\n",
            (unsigned long)id, width, height, pixels ? "present" : "missing", fileName.c_str());
        return;
    }
    // Four channels per pixel, with a stride of width * 4 bytes; a width above INT_MAX / 4
    // (536870911 on 32-bit int) was refused because the stride would not fit an int.
    stbi_write_png(fileName.c_str(), int(width), int(height), 4, pixels, int(width * 4));
}
} // namespace nerinhost_detail

// ---------------------------------------------------------------------------
// Host object

CNerinHost::CNerinHost() = default;

// The mailbox member closes itself. A host that still listens to the log
// (consoles open at quit) must stop listening before it goes away.
CNerinHost::~CNerinHost()
{
    if (!m_vecOpenConsoles.empty())
        GetVRLog()->RemoveLogListener(this);
}

NerinResult CNerinHost::Initialize(const NerinLogCallback& logSink)
{
    // Goes through the wrapper, so this first create is what loads and binds the library; every
    // later entry used here is null until it succeeds.
    NerinResult result = NERIN_CreateInstance(&m_instance);
    if (result != NerinResult_Success)
        return result;
    if (logSink)
    {
        result = NERIN_RegisterLogCallback(m_instance, logSink, nullptr);
        if (result != NerinResult_Success)
            return result;
    }
    // Registration must precede GetPoseProvider, which looks the provider up by the same "Host"
    // name.
    result = NERIN_RegisterPoseProviderSubsystem("Host", CNerinPoseProvider::GetInstance);
    if (result != NerinResult_Success)
        return result;
    NerinPoseProvider poseProvider = 0;
    result = NERIN_GetPoseProvider("Host", &poseProvider);
    if (result != NerinResult_Success)
        return result;
    // The display and estimator chosen here go into the init parameters, so both choices must be
    // made before NERIN_Initialize.
    result = SelectDisplay();
    if (result != NerinResult_Success)
        return result;

    // The estimator's result is not checked; with none found m_motionEstimator stays 0 and
    // initialisation continues.
    if (ReadBoolSetting("motionSmoothing"))
        SelectMotionEstimator();
    else
        Log(ELogLevel::Info, "Motion Smoothing disabled in user settings.");

    result = NERIN_SetFrameInfoCallback(m_instance, GetDisplayFrameInfo);
    if (result != NerinResult_Success)
        return result;

    NerinInitParams params{};
    params.display = m_display;
    params.poseProvider = poseProvider;
    params.motionEstimator = m_motionEstimator;
    params.systemBaseTicks = GetSystemBaseTicks();
    params.reserved = 0;
    params.panelMask = ReadBoolSetting("panelMask") ? 1 : 0;
    // The width setting is scaled by 0.01, so a stored 50 becomes 0.5; with the vignette off the
    // width is 0.
    params.vignetteWidth =
        ReadBoolSetting("panelMaskVignette") ? ReadFloatSetting("panelMaskVignetteWidth") * 0.01f : 0.0f;
    result = NERIN_Initialize(m_instance, &params);
    if (result != NerinResult_Success)
        return result;

    // The mailbox's outcome is only logged; Initialize reports success either way.
    InitializeMailbox();
    return NerinResult_Success;
}

NerinResult CNerinHost::SelectDisplay()
{
    uint32_t count = 0;
    // A first call with a null array returns only the count; the second fills an array of that
    // size.
    NerinResult result = NERIN_GetDisplaySubsystems(&count, nullptr);
    if (result != NerinResult_Success)
        return result;
    if (count == 0)
        return NerinResult_NoValidDisplays;
    std::vector<const char*> names(count, nullptr);
    const size_t allocated = names.size();
    result = NERIN_GetDisplaySubsystems(&count, names.data());
    if (result != NerinResult_Success)
        return result;

    // Walks the allocated size, not the count the second call wrote back, so a shorter list leaves
    // null slots that are skipped.
    for (size_t i = 0; i < allocated; ++i)
    {
        const char* name = names[i];
        if (!name)
            continue;
        NerinDisplayFactory factory = 0;
        if (NERIN_CreateDisplayFactory(m_instance, name, &factory) != NerinResult_Success)
            continue;

        uint32_t displayCount = 0;
        if (NERIN_GetConnectedDisplays(factory, &displayCount, nullptr) != NerinResult_Success ||
            displayCount == 0)
        {
            // Every early exit below releases exactly what this subsystem had acquired so far,
            // display before factory, so nothing leaks when the next name is tried.
            NERIN_DestroyDisplayFactory(factory);
            continue;
        }
        std::vector<NerinDisplayInfo> infos(displayCount, NerinDisplayInfo{});
        if (NERIN_GetConnectedDisplays(factory, &displayCount, infos.data()) != NerinResult_Success ||
            displayCount == 0)
        {
            NERIN_DestroyDisplayFactory(factory);
            continue;
        }
        NerinDisplay display = 0;
        // Only the first connected display and, below, its first mode are tried; a subsystem whose
        // first choice fails is abandoned.
        if (NERIN_AcquireDisplay(factory, &infos[0], &display) != NerinResult_Success)
        {
            NERIN_DestroyDisplayFactory(factory);
            continue;
        }

        uint32_t modeCount = 0;
        if (NERIN_GetDisplayModes(display, &modeCount, nullptr) != NerinResult_Success || modeCount == 0)
        {
            NERIN_ReleaseDisplay(display);
            NERIN_DestroyDisplayFactory(factory);
            continue;
        }
        std::vector<NerinDisplayMode> modes(modeCount, NerinDisplayMode{});
        if (NERIN_GetDisplayModes(display, &modeCount, modes.data()) != NerinResult_Success ||
            modeCount == 0 || NERIN_SetDisplayMode(display, &modes[0]) != NerinResult_Success)
        {
            NERIN_ReleaseDisplay(display);
            NERIN_DestroyDisplayFactory(factory);
            continue;
        }
        if (display == 0)
        {
            NERIN_DestroyDisplayFactory(factory);
            continue;
        }
        Log(ELogLevel::Info, "Using display subsystem: %s", name);
        // The factory is kept alongside the display because Shutdown must destroy it after
        // releasing the display.
        m_display = display;
        m_displayFactory = factory;
        return NerinResult_Success;
    }
    return NerinResult_NoDisplayFound;
}

NerinResult CNerinHost::SelectMotionEstimator()
{
    uint32_t count = 0;
    NerinResult result = NERIN_GetMotionEstimatorSubsystems(&count, nullptr);
    if (result != NerinResult_Success)
        return result;
    if (count == 0)
        return NerinResult_NoValidMotionEstimators;
    std::vector<const char*> names(count, nullptr);
    const size_t allocated = names.size();
    result = NERIN_GetMotionEstimatorSubsystems(&count, names.data());
    if (result != NerinResult_Success)
        return result;
    for (size_t i = 0; i < allocated; ++i)
    {
        NerinMotionEstimator estimator = 0;
        // Same two-call pattern as SelectDisplay; the first name the library can create wins and
        // later ones are never tried.
        if (names[i] && NERIN_CreateMotionEstimator(names[i], &estimator) == NerinResult_Success)
        {
            Log(ELogLevel::Info, "Using motion estimator subsystem: %s", names[i]);
            m_motionEstimator = estimator;
            return NerinResult_Success;
        }
    }
    return NerinResult_NoValidMotionEstimators;
}

bool CNerinHost::InitializeMailbox()
{
    const MailboxStatus status = m_mailbox.Open("nerin_mailbox");
    if (status != vr::VRMailboxError_None)
    {
        Log(ELogLevel::Error, "%s: failed to open nerin mailbox (error:%d)\n", "InitializeMailbox",
            int(status));
        return false;
    }
    // Both handlers capture this; the mailbox is a member, so it cannot outlive the host that
    // receives these calls.
    m_mailbox.RegisterMessageHandler("nerin_dump_history",
                                     [this](const Json::Value& message) { OnMbox_DumpHistory(message); });
    m_mailbox.RegisterMessageHandler("get_debug_commands", [this](const Json::Value& message)
                                     { OnMbox_GetDebugCommands(message); });
    return true;
}

bool CNerinHost::Run()
{
    // Run and Stop report false before Initialize has created an instance, without touching the
    // library.
    if (m_instance == 0)
        return false;
    return NERIN_Run(m_instance, &k_NerinDefaultRunParams) == NerinResult_Success;
}

bool CNerinHost::Stop()
{
    if (m_instance == 0)
        return false;
    return NERIN_Stop(m_instance) == NerinResult_Success;
}

bool CNerinHost::Update()
{
    vr::IVRSystem* system = vr_internal::VRSystem();
    vr::VREvent_t event;
    // Drains every queued event each pass; a null system skips events but still processes the
    // mailbox.
    while (system && system->PollNextEvent(&event, sizeof(event)))
    {
        switch (event.eventType)
        {
        case vr::VREvent_TrackedDeviceActivated:
            if (event.trackedDeviceIndex == vr::k_unTrackedDeviceIndex_Hmd && m_instance != 0)
                NERIN_HmdActivated(m_instance);
            break;
        case vr::VREvent_ConsoleOpened:
            OnConsoleOpened(event.data.console.ulConsoleId);
            break;
        case vr::VREvent_ConsoleClosed:
            OnConsoleClosed(event.data.console.ulConsoleId);
            break;
        case vr::VREvent_Quit:
            Log(ELogLevel::Info, "Received quit message.");
            // Returns at once, leaving any later events queued and skipping mailbox processing for
            // this pass.
            return false;
        case vr::VREvent_ProcessDisconnected:
            if (m_instance != 0)
                NERIN_ClientDisconnected(m_instance, event.data.process.pid);
            break;
        default:
            break;
        }
    }

    // Saves and restores the watchdog's detail text so a stall inside message processing is
    // reported under this label, and the caller's label comes back afterwards.
    const char* previousDetail = CThreadWatchdog::GetDetailString();
    CThreadWatchdog::SetDetailString("CNerinHost::MailboxProcessing");
    m_mailbox.ProcessMessages();
    CThreadWatchdog::SetDetailString(previousDetail);
    return true;
}

void CNerinHost::Shutdown()
{
    if (m_instance == 0)
        return;
    // The library is shut down before the objects it uses are released, and the instance is
    // destroyed last: when it is the last instance, that destroy unloads the library and nulls the
    // other entries.
    NERIN_Shutdown(m_instance);
    NERIN_DestroyMotionEstimator(m_motionEstimator);
    NERIN_ReleaseDisplay(m_display);
    NERIN_DestroyDisplayFactory(m_displayFactory);
    NERIN_DestroyInstance(m_instance);
    // Zeroing the handles makes a second Shutdown a no-op.
    m_motionEstimator = 0;
    m_display = 0;
    m_displayFactory = 0;
    m_instance = 0;
}

void CNerinHost::OnConsoleOpened(uint64_t consoleId)
{
    // A console already tracked is ignored, so the listener is never registered twice and the
    // backlog is not replayed again.
    if (std::find(m_vecOpenConsoles.begin(), m_vecOpenConsoles.end(), consoleId) != m_vecOpenConsoles.end())
        return;
    m_vecOpenConsoles.push_back(consoleId);
    // One listener serves all consoles: it registers on the first open and, in OnConsoleClosed,
    // unregisters when the last closes, matching the destructor's check.
    if (m_vecOpenConsoles.size() == 1)
        GetVRLog()->AddLogListener(this);
    // Replays the existing log buffer into the new console only, so it also shows lines logged
    // before it opened.
    GetVRLog()->DumpLogBufferToListener(this, consoleId);
}

void CNerinHost::OnConsoleClosed(uint64_t consoleId)
{
    // remove shifts matches to the end; if none matched, it returns end and the console was never
    // tracked.
    auto it = std::remove(m_vecOpenConsoles.begin(), m_vecOpenConsoles.end(), consoleId);
    if (it == m_vecOpenConsoles.end())
        return;
    m_vecOpenConsoles.erase(it, m_vecOpenConsoles.end());
    if (m_vecOpenConsoles.empty())
        GetVRLog()->RemoveLogListener(this);
}

void CNerinHost::LogMessage(uint64_t consoleId, const char* logName, uint32_t timestampMs, ELogLevel level,
                            const char* text)
{
    // A console that logs while showing a line would come straight back here.
    static thread_local bool tl_bForwarding = false;
    if (tl_bForwarding)
        return;
    vr::IVRControlPanel* controlPanel = vr_internal::VRControlPanel();
    if (!controlPanel)
        return;
    // The flag is set only around the forward, so one blocked re-entry does not stop later
    // messages on this thread.
    tl_bForwarding = true;
    controlPanel->LogToConsole(consoleId, logName, timestampMs, int32_t(level), text);
    tl_bForwarding = false;
}

void CNerinHost::OnMbox_GetDebugCommands(const Json::Value& message)
{
    // Requests without a string returnAddress get no reply.
    if (!message.isObject() || !message["returnAddress"].isString())
        return;
    Json::Value command(Json::objectValue);
    command["mailbox"] = "nerin_mailbox";
    command["command"] = "nerin_dump_history";
    Json::Value response(Json::objectValue);
    response["type"] = "get_debug_commands_response";
    response["commands"] = Json::Value(Json::arrayValue);
    // Advertises one command, the dump-history message on this same mailbox, which arrives at
    // OnMbox_DumpHistory.
    response["commands"].append(command);
    m_mailbox.SendMailboxResponse(message, std::move(response));
}

void CNerinHost::OnMbox_DumpHistory(const Json::Value& /*message*/)
{
    // Held across the whole rebuild, so no image write sees a half-built prefix.
    std::lock_guard<std::mutex> lock(s_mutex);
    s_sWriteImagePath = Path_StripFilename(Path_GetExecutablePath());
    // The directory is resolved as "../../screenshots" from the executable's own directory.
    s_sWriteImagePath = Path_MakeAbsolute("../../screenshots", s_sWriteImagePath);
    if (!BCreateDirectory(s_sWriteImagePath.c_str()))
    {
        Log(ELogLevel::Error, "%s: failed to create screenshots path: %s", "OnMbox_DumpHistory",
            s_sWriteImagePath.c_str());
        // On failure the prefix is left as the directory path and no dump is requested.
        return;
    }
    const time_t now = time(nullptr);
    std::tm localTime{};
    localtime_r(&now, &localTime);
    // Each dump gets its own time-stamped prefix, and WriteImage appends "-<id>.png" to it.
    s_sWriteImagePath = Path_Join(s_sWriteImagePath, nerinhost_detail::FormatDumpTimeStamp(localTime));
    if (m_instance != 0)
        NERIN_DumpHistory(m_instance, nerinhost_detail::WriteImage);
}
