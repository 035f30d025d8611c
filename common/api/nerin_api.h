// The frame-pipeline library's published interface. libnerin.so owns display
// output, frame timing, motion estimation and a history of recent frames; a
// host process drives it through the 27 C entry points declared here (as
// function-pointer types, so that a host can bind them at run time by name)
// and feeds it poses and display geometry through INerinPoseProvider. Both
// sides compile against this one header. Handles are opaque 64-bit values;
// records that cross the boundary have fixed sizes and offsets, checked
// below. Every entry returns a NerinResult (0 success).
#pragma once

#include "ambrix_api.h"
#include "logrouter.h"

#include <glm/mat4x4.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>

#define NERIN_API_EXPORT extern "C" __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// Results

using NerinResult = int32_t;

enum ENerinResult : NerinResult
{
    NerinResult_Success = 0,
    NerinResult_Failure = -1,
    NerinResult_InvalidInstance = -100,
    NerinResult_InvalidDisplayFactory = -101,
    NerinResult_InvalidDisplay = -102,
    NerinResult_InvalidParameter = -103,
    NerinResult_NotSupported = -104,
    NerinResult_AlreadyRunning = -200,
    NerinResult_AlreadyRegistered = -201,
    NerinResult_DuplicatePriority = -202,
    NerinResult_DisplayNotFound = -203,
    NerinResult_ServerConnectionFailed = -204,
    NerinResult_NamespaceInitFailed = -205,
    NerinResult_ServiceConnectMessageFailed = -206,
    NerinResult_VRInitError = -207,
    NerinResult_EventSharedMemoryFailed = -208,
    NerinResult_EnablePrivilegeFailed = -209,
    NerinResult_NoValidDisplays = -210,
    NerinResult_NoDisplayFound = -211,
    NerinResult_VulkanCreateInstanceFailed = -212,
    NerinResult_ChoosePhysicalDeviceFailed = -213,
    NerinResult_MissingRequiredExtension = -214,
    NerinResult_CreateDeviceFailed = -215,
    NerinResult_AllocatorInitializeFailed = -216,
    NerinResult_ResourceCreationFailed = -217,
    NerinResult_InitializeSharedStateFailed = -218,
    NerinResult_CreateDriverVulkanDeviceFailed = -219,
    NerinResult_ThreadFailedToStart = -220,
    NerinResult_Disabled = -221,
    NerinResult_InvalidPoseProvider = -222,
    NerinResult_InvalidMotionEstimator = -223,
    NerinResult_NoValidMotionEstimators = -224,
};

// ---------------------------------------------------------------------------
// Handles (0 is never a valid handle)

using NerinInstance = uint64_t;
using NerinDisplayFactory = uint64_t;
using NerinDisplay = uint64_t;
using NerinMotionEstimator = uint64_t;
using NerinPoseProvider = uint64_t;

// ---------------------------------------------------------------------------
// Records (little-endian; sizes and offsets are part of the interface)

// What the library needs to start: the display and pose provider it works
// with, an optional motion estimator (0: none), the host's time base and the
// panel mask options.
struct NerinInitParams
{
    NerinDisplay display;
    NerinPoseProvider poseProvider;
    NerinMotionEstimator motionEstimator;
    uint64_t systemBaseTicks;
    uint8_t reserved;   // always 0
    uint8_t panelMask;  // 0 or 1
    uint8_t padding[2]; // 0
    float vignetteWidth;
};
static_assert(sizeof(NerinInitParams) == 40);
static_assert(offsetof(NerinInitParams, display) == 0 && offsetof(NerinInitParams, poseProvider) == 8);
static_assert(offsetof(NerinInitParams, motionEstimator) == 16 &&
              offsetof(NerinInitParams, systemBaseTicks) == 24);
static_assert(offsetof(NerinInitParams, reserved) == 32 && offsetof(NerinInitParams, panelMask) == 33);
static_assert(offsetof(NerinInitParams, padding) == 34 && offsetof(NerinInitParams, vignetteWidth) == 36);

// Passed to NERIN_Run: how many frame intervals ahead of the next vsync the
// library asks for its predicted poses. Hosts pass 2.0.
struct NerinRunParams
{
    float predictionFrames;
};
static_assert(sizeof(NerinRunParams) == 4);
constexpr NerinRunParams k_NerinDefaultRunParams = {2.0f};

// One connected display as a display factory reports it. The host treats it
// as opaque and only hands an element back to NERIN_AcquireDisplay.
struct NerinDisplayInfo
{
    uint64_t displayId;
    uint32_t subsystemIndex;
    uint32_t displayIndex;
    uint32_t nativeWidth;
    uint32_t nativeHeight;
    char name[128];
    uint8_t reserved[104];
};
static_assert(sizeof(NerinDisplayInfo) == 256);
static_assert(offsetof(NerinDisplayInfo, name) == 24);

// One mode of a display; opaque to the host like NerinDisplayInfo.
struct NerinDisplayMode
{
    uint32_t width;
    uint32_t height;
    float refreshRateHz;
    uint32_t modeIndex;
};
static_assert(sizeof(NerinDisplayMode) == 16);

// Display timing of the headset, filled per frame by the host's frame-info
// callback. The library sets the frame index before the call.
struct DisplayFrameInfo_t
{
    float displayTimingA; // headset float property 2001
    float displayTimingB; // headset float property 2042
    uint64_t frameIndex;
};
static_assert(offsetof(DisplayFrameInfo_t, displayTimingA) == 0);
static_assert(offsetof(DisplayFrameInfo_t, displayTimingB) == 4);
static_assert(sizeof(glm::mat4) == 64, "poses and matrices cross the boundary as 16 packed floats");

// ---------------------------------------------------------------------------
// The pose provider: implemented by the host, called by the library from its
// own threads, possibly concurrently. Matrices are column-major (element
// [column][row]). The virtual operations keep this slot order.

class INerinPoseProvider
{
public:
    struct HmdDetails_t
    {
        glm::mat4 projection[2]; // per eye
        glm::mat4 eyeMatrix[2];  // per eye: eye-to-head transform after the eye's rotation
    };

    // Predicted poses of tracked devices 0..count-1 at system time
    // `targetTicks`; `valid[i]` tells whether poses[i] is usable.
    virtual NerinResult GetPoses(glm::mat4* poses, bool* valid, uint32_t count, uint64_t targetTicks) = 0;
    virtual NerinResult GetHmdDetails(HmdDetails_t* details) = 0;
    virtual glm::mat4 GetFullscreenApplicationProjectionMatrix(vr::EVREye eye) = 0;
    virtual vr::HiddenAreaMesh_t GetHiddenAreaMesh(vr::EVREye eye, vr::EHiddenAreaMeshType type) = 0;
    virtual bool ComputeDistortion(vr::EVREye eye, float u, float v,
                                   vr::DistortionCoordinates_t* coordinates) = 0;

protected:
    ~INerinPoseProvider() = default;
};
static_assert(sizeof(INerinPoseProvider::HmdDetails_t) == 256);
static_assert(offsetof(INerinPoseProvider::HmdDetails_t, eyeMatrix) == 128);

// ---------------------------------------------------------------------------
// Callbacks

// Log sink: level, message text, context pointer (as registered).
using NerinLogCallback = std::function<void(ELogLevel level, const char* message, void* context)>;
// Receives one image of a history dump: id, width, height, a value hosts
// ignore (the frame's age in frames) and width*height RGBA pixels, rows packed.
using NerinImageWriterFn = void (*)(uint64_t id, uint32_t width, uint32_t height, uint32_t extra,
                                    const uint8_t* rgba);
// Asked once per frame for the headset's display timing.
using NerinFrameInfoCallbackFn = void (*)(DisplayFrameInfo_t* info);
// Returns the process-wide pose provider of a pose-provider subsystem.
using NerinPoseProviderFactoryFn = INerinPoseProvider* (*)();

// ---------------------------------------------------------------------------
// Entry points. List calls X(name, return type, parameter list) once per entry
// in binding order; a host resolves the symbols in this order.
//
// The enumeration entries (GetDisplaySubsystems, GetConnectedDisplays,
// GetDisplayModes, GetMotionEstimatorSubsystems) fill only `*count` when the
// array is null; otherwise they write up to `*count` elements and set
// `*count` to the number written.

#define NERIN_ENTRY_LIST(X)                                                                                  \
    X(NERIN_CreateInstance, NerinResult, (NerinInstance * instance))                                         \
    X(NERIN_DestroyInstance, NerinResult, (NerinInstance instance))                                          \
    X(NERIN_RegisterLogCallback, NerinResult,                                                                \
      (NerinInstance instance, NerinLogCallback callback, void* context))                                    \
    X(NERIN_Initialize, NerinResult, (NerinInstance instance, const NerinInitParams* params))                \
    X(NERIN_Shutdown, NerinResult, (NerinInstance instance))                                                 \
    X(NERIN_RunFrame, NerinResult, (NerinInstance instance))                                                 \
    X(NERIN_Run, NerinResult, (NerinInstance instance, const NerinRunParams* params))                        \
    X(NERIN_Stop, NerinResult, (NerinInstance instance))                                                     \
    X(NERIN_DumpHistory, NerinResult, (NerinInstance instance, NerinImageWriterFn writer))                   \
    X(NERIN_RegisterDisplaySubsystem, NerinResult, (const char* name, int32_t priority))                     \
    X(NERIN_GetDisplaySubsystems, NerinResult, (uint32_t * count, const char** names))                       \
    X(NERIN_CreateDisplayFactory, NerinResult,                                                               \
      (NerinInstance instance, const char* subsystem, NerinDisplayFactory* factory))                         \
    X(NERIN_DestroyDisplayFactory, NerinResult, (NerinDisplayFactory factory))                               \
    X(NERIN_GetConnectedDisplays, NerinResult,                                                               \
      (NerinDisplayFactory factory, uint32_t * count, NerinDisplayInfo * displays))                          \
    X(NERIN_AcquireDisplay, NerinResult,                                                                     \
      (NerinDisplayFactory factory, const NerinDisplayInfo* info, NerinDisplay* display))                    \
    X(NERIN_ReleaseDisplay, NerinResult, (NerinDisplay display))                                             \
    X(NERIN_GetDisplayModes, NerinResult,                                                                    \
      (NerinDisplay display, uint32_t * count, NerinDisplayMode * modes))                                    \
    X(NERIN_SetDisplayMode, NerinResult, (NerinDisplay display, const NerinDisplayMode* mode))               \
    X(NERIN_SetFrameInfoCallback, NerinResult, (NerinInstance instance, NerinFrameInfoCallbackFn callback))  \
    X(NERIN_ClientDisconnected, NerinResult, (NerinInstance instance, uint32_t pid))                         \
    X(NERIN_HmdActivated, NerinResult, (NerinInstance instance))                                             \
    X(NERIN_RegisterPoseProviderSubsystem, NerinResult,                                                      \
      (const char* subsystem, NerinPoseProviderFactoryFn factory))                                           \
    X(NERIN_GetPoseProvider, NerinResult, (const char* subsystem, NerinPoseProvider* provider))              \
    X(NERIN_RegisterMotionEstimatorSubsystem, NerinResult, (const char* name, int32_t priority))             \
    X(NERIN_GetMotionEstimatorSubsystems, NerinResult, (uint32_t * count, const char** names))               \
    X(NERIN_CreateMotionEstimator, NerinResult, (const char* subsystem, NerinMotionEstimator* estimator))    \
    X(NERIN_DestroyMotionEstimator, NerinResult, (NerinMotionEstimator estimator))

// PFN_<entry>: the pointer type of each entry.
#define NERIN_DECLARE_PFN(name, ret, params) using PFN_##name = ret(*) params;
NERIN_ENTRY_LIST(NERIN_DECLARE_PFN)
#undef NERIN_DECLARE_PFN

constexpr uint32_t k_unNerinEntryCount = 27;
