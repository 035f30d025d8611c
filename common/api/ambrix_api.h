// The runtime client library's published interface: the value types, records
// and abstract interfaces that libambrix_api.so hands to runtime processes,
// and the C entry points through which a process connects to the runtime and
// looks the interfaces up by version string. Both sides compile against this
// one header: the library implements the interfaces, every runtime process
// (the host among them) calls them. Records that cross the library boundary
// have fixed sizes and offsets, checked below; interfaces are plain abstract
// classes with fixed-width parameters so that their virtual tables stay
// stable. An interface's version string changes whenever its operations do.
#pragma once

#include "vrinit_error.h"
#include "vrtypes.h"

#include <cstddef>
#include <cstdint>

#define VR_API_EXPORT extern "C" __attribute__((visibility("default")))

namespace vr
{
// ---------------------------------------------------------------------------
// Basic values

using TrackedDeviceIndex_t = uint32_t;
constexpr TrackedDeviceIndex_t k_unTrackedDeviceIndex_Hmd = 0;
constexpr TrackedDeviceIndex_t k_unTrackedDeviceIndexInvalid = 0xFFFFFFFFu;
// The most devices a pose request can ask for.
constexpr uint32_t k_unMaxTrackedDeviceCount = 64;

// A 64-bit handle of a property container (one per tracked device and more).
using PropertyContainerHandle_t = uint64_t;
constexpr PropertyContainerHandle_t k_ulInvalidPropertyContainer = 0;

// A 64-bit handle of a path in the runtime's path tree.
using PathHandle_t = uint64_t;
constexpr PathHandle_t k_ulInvalidPathHandle = 0;

// A property identifier of the public property numbering.
using TrackedDeviceProperty_t = int32_t;
// The two display timing values the host reports in its frame info.
constexpr TrackedDeviceProperty_t Prop_DisplayTimingA_Float = 2001;
constexpr TrackedDeviceProperty_t Prop_DisplayTimingB_Float = 2042;

// Type tags of property and path values; the value sizes are noted.
using PropertyTypeTag_t = uint32_t;
constexpr PropertyTypeTag_t k_unInvalidPropertyTag = 0;
constexpr PropertyTypeTag_t k_unFloatPropertyTag = 1;  // 4 bytes
constexpr PropertyTypeTag_t k_unInt32PropertyTag = 2;  // 4 bytes
constexpr PropertyTypeTag_t k_unUint64PropertyTag = 3; // 8 bytes
constexpr PropertyTypeTag_t k_unBoolPropertyTag = 4;   // 1 byte
constexpr PropertyTypeTag_t k_unStringPropertyTag = 5; // length + 1, NUL included
constexpr PropertyTypeTag_t k_unDoublePropertyTag = 7; // 8 bytes

// The application type a process connects as.
enum EVRApplicationType : int32_t
{
    VRApplication_Other = 0,
    VRApplication_SystemProcess = 12,
};

// The start-up text a system process passes when it connects.
constexpr const char* k_pchSystemProcessStartupInfo = "{\"is_system_process\" : true }";

enum EVREye : int32_t
{
    Eye_Left = 0,
    Eye_Right = 1,
};

enum ETrackingUniverseOrigin : int32_t
{
    TrackingUniverseSeated = 0,
    TrackingUniverseStanding = 1,
    TrackingUniverseRawAndUncalibrated = 2,
};

enum ETrackedDeviceClass : int32_t
{
    TrackedDeviceClass_Invalid = 0,
    TrackedDeviceClass_HMD = 1,
    TrackedDeviceClass_Controller = 2,
    TrackedDeviceClass_GenericTracker = 3,
    TrackedDeviceClass_TrackingReference = 4,
};

enum ETrackingResult : int32_t
{
    TrackingResult_Uninitialized = 1,
    TrackingResult_Calibrating = 100,
    TrackingResult_Running_OK = 200,
    TrackingResult_Running_OutOfRange = 201,
};

// Result of property and path reads and writes; 0 is success.
enum ETrackedPropertyError : uint32_t
{
    TrackedProp_Success = 0,
    TrackedProp_WrongDataType = 1,
    TrackedProp_UnknownProperty = 2,
    TrackedProp_InvalidDevice = 3,
    TrackedProp_BufferTooSmall = 4,
    TrackedProp_ValueNotProvided = 5,
    TrackedProp_InvalidContainer = 6,
    TrackedProp_InvalidOperation = 7,
    TrackedProp_PermissionDenied = 8,
    TrackedProp_IPCReadFailure = 9,
};

enum EVRSettingsError : int32_t
{
    VRSettingsError_None = 0,
    VRSettingsError_IPCFailed = 1,
    VRSettingsError_WriteFailed = 2,
    VRSettingsError_ReadFailed = 3,
    VRSettingsError_JsonParseFailed = 4,
    VRSettingsError_UnsetSettingHasNoDefault = 5,
};

// Statuses of mailbox operations (32-bit, 0 success). 1, 2, 4, 6 and 9 come
// from the runtime; the others are produced by the client-side mailbox
// classes. Any further value is the runtime's.
enum EVRMailboxError : uint32_t
{
    VRMailboxError_None = 0,
    VRMailboxError_NoMessage = 1,
    VRMailboxError_BufferTooSmall = 2,
    VRMailboxError_NotOpen = 3,
    VRMailboxError_UnknownAddress = 4,
    VRMailboxError_NoInterface = 5,
    VRMailboxError_NameInUse = 6,
    VRMailboxError_NameNotAllowed = 7,
    VRMailboxError_NoReturnAddress = 8,
    VRMailboxError_IPCFailed = 9,
    VRMailboxError_TimedOut = 10,
    VRMailboxError_InvalidJson = 11,
    VRMailboxError_ReplyRejected = 12,
};

// A 64-bit mailbox handle; 0 means no mailbox.
using VRMailboxHandle_t = uint64_t;
constexpr VRMailboxHandle_t k_ulInvalidMailbox = 0;
// Size of the buffer a mailbox address is returned in, NUL included.
constexpr uint32_t k_unMailboxAddressBufferSize = 85;
// The longest message text, NUL included. The runtime refuses to send a
// longer one (VRMailboxError_BufferTooSmall), and readers never allocate more
// than this for one message.
constexpr uint32_t k_unMailboxMessageMaxSize = 16u * 1024u * 1024u;

// ---------------------------------------------------------------------------
// Matrices and vectors (row-major, single precision)

struct HmdMatrix34_t
{
    float m[3][4];
};

struct HmdMatrix33_t
{
    float m[3][3];
};

struct HmdMatrix44_t
{
    float m[4][4];
};

struct HmdVector2_t
{
    float v[2];
};

// ---------------------------------------------------------------------------
// Records

// A predicted or current pose of one tracked device (80 bytes).
struct TrackedDevicePose_t
{
    HmdMatrix34_t mDeviceToAbsoluteTracking;
    HmdVector3_t vVelocity;        // metres per second
    HmdVector3_t vAngularVelocity; // radians per second
    ETrackingResult eTrackingResult;
    bool bPoseIsValid;
    bool bDeviceIsConnected;
};

// Event types the runtime posts that runtime processes act on.
enum EVREventType : uint32_t
{
    VREvent_None = 0,
    VREvent_TrackedDeviceActivated = 100,
    VREvent_ConsoleOpened = 420,
    VREvent_ConsoleClosed = 421,
    VREvent_Quit = 700,
    VREvent_ProcessDisconnected = 701,
};

// Data of the console events: the console's id.
struct VREvent_Console_t
{
    uint64_t ulConsoleId;
};

// Data of the process events: the process id concerned.
struct VREvent_Process_t
{
    uint32_t pid;
    uint32_t oldPid;
    bool bForced;
};

#pragma pack(push, 4)
// The data part of an event: 48 bytes, read as the event type says.
union VREvent_Data_t
{
    VREvent_Console_t console;
    VREvent_Process_t process;
    uint8_t raw[48];
};

// One runtime event (60 bytes): type at 0, device index at 4, the event's
// age at 8 and its data from 12.
struct VREvent_t
{
    uint32_t eventType;
    TrackedDeviceIndex_t trackedDeviceIndex;
    float eventAgeSeconds;
    VREvent_Data_t data;
};
#pragma pack(pop)

enum EHiddenAreaMeshType : int32_t
{
    k_eHiddenAreaMesh_Standard = 0,
    k_eHiddenAreaMesh_Inverse = 1,
    k_eHiddenAreaMesh_LineLoop = 2,
};

// Triangles (or, for the line loop, a closed line) covering the parts of an
// eye's image the lenses hide. The vertices belong to the runtime.
struct HiddenAreaMesh_t
{
    const HmdVector2_t* pVertexData;
    uint32_t unTriangleCount;
};

// Where the lens sends one point of the image, per colour channel, in
// texture coordinates.
struct DistortionCoordinates_t
{
    float rfRed[2];
    float rfGreen[2];
    float rfBlue[2];
};

// One entry of a property batch read: the caller fills the property and the
// buffer, the runtime the tag, the size the value needs and the error.
struct PropertyRead_t
{
    TrackedDeviceProperty_t prop;
    void* pvBuffer;
    uint32_t unBufferSize;
    PropertyTypeTag_t unTag;
    uint32_t unRequiredBufferSize;
    ETrackedPropertyError eError;
};

enum EPropertyWriteType : int32_t
{
    PropertyWrite_Set = 0,
    PropertyWrite_Erase = 1,
};

// One entry of a property batch write.
struct PropertyWrite_t
{
    TrackedDeviceProperty_t prop;
    EPropertyWriteType writeType;
    ETrackedPropertyError eSetError;
    void* pvBuffer;
    uint32_t unBufferSize;
    PropertyTypeTag_t unTag;
    ETrackedPropertyError eError;
};

// One entry of a path batch read (40 bytes). The path is given by handle, or
// by text when pszPath is set.
struct PathRead_t
{
    PathHandle_t ulPath;
    void* pvBuffer;
    uint32_t unBufferSize;
    PropertyTypeTag_t unTag;
    uint32_t unRequiredBufferSize;
    ETrackedPropertyError eError;
    const char* pszPath;
};

enum EPathWriteType : uint32_t
{
    PathWrite_Value = 0,
    PathWrite_Erase = 1,
};

// Options of one path write (8 bytes); the first byte is the notification
// flag: listeners of the path hear of the change.
struct PathWriteOptions_t
{
    bool bNotifyListeners;
    uint8_t reserved[7];
};
constexpr PathWriteOptions_t k_DefaultPathWriteOptions = {true, {}};

// One entry of a path batch write (56 bytes). The path is given by handle
// (pszPath null) or by text (ulPath 0).
struct PathWrite_t
{
    PathHandle_t ulPath;
    EPathWriteType writeType;
    ETrackedPropertyError eSetError;
    void* pvBuffer;
    uint32_t unBufferSize;
    PropertyTypeTag_t unTag;
    ETrackedPropertyError eError;
    const char* pszPath;
    PathWriteOptions_t options;
};

static_assert(sizeof(HmdMatrix34_t) == 48 && sizeof(HmdMatrix33_t) == 36 && sizeof(HmdMatrix44_t) == 64);
static_assert(sizeof(HmdVector3_t) == 12 && sizeof(HmdVector2_t) == 8);
static_assert(sizeof(TrackedDevicePose_t) == 80);
static_assert(offsetof(TrackedDevicePose_t, vVelocity) == 48);
static_assert(offsetof(TrackedDevicePose_t, vAngularVelocity) == 60);
static_assert(offsetof(TrackedDevicePose_t, eTrackingResult) == 72);
static_assert(offsetof(TrackedDevicePose_t, bPoseIsValid) == 76);
static_assert(offsetof(TrackedDevicePose_t, bDeviceIsConnected) == 77);
static_assert(sizeof(VREvent_t) == 60);
static_assert(offsetof(VREvent_t, eventType) == 0 && offsetof(VREvent_t, trackedDeviceIndex) == 4);
static_assert(offsetof(VREvent_t, data) == 12 && sizeof(VREvent_Data_t) == 48);
static_assert(sizeof(PropertyRead_t) == 32);
static_assert(sizeof(PathRead_t) == 40);
static_assert(offsetof(PathRead_t, pvBuffer) == 8 && offsetof(PathRead_t, unBufferSize) == 16);
static_assert(offsetof(PathRead_t, unTag) == 20 && offsetof(PathRead_t, unRequiredBufferSize) == 24);
static_assert(offsetof(PathRead_t, eError) == 28 && offsetof(PathRead_t, pszPath) == 32);
static_assert(sizeof(PathWriteOptions_t) == 8);
static_assert(sizeof(PathWrite_t) == 56);
static_assert(offsetof(PathWrite_t, writeType) == 8 && offsetof(PathWrite_t, eSetError) == 12);
static_assert(offsetof(PathWrite_t, pvBuffer) == 16 && offsetof(PathWrite_t, unBufferSize) == 24);
static_assert(offsetof(PathWrite_t, unTag) == 28 && offsetof(PathWrite_t, eError) == 32);
static_assert(offsetof(PathWrite_t, pszPath) == 40 && offsetof(PathWrite_t, options) == 48);
static_assert(sizeof(DistortionCoordinates_t) == 24);

// ---------------------------------------------------------------------------
// Interfaces. The library owns every interface object it hands out; callers
// never delete them, hence the protected destructors.

// The name under which the runtime hands out its localization manager.
constexpr const char* k_pchLocalizationManagerVersion = "LocalizationManager";

// Connection-level access to tracking, events and display geometry.
class IVRSystem
{
public:
    static constexpr const char* k_pchVersion = "IVRSystem_023";

    // Copies the next queued event into `event` (`eventSize` bytes, the size
    // of VREvent_t) and returns true; false when no event is queued.
    virtual bool PollNextEvent(VREvent_t* event, uint32_t eventSize) = 0;
    // Fills `poses[0..count)` with the poses predicted `secondsFromNow`
    // ahead (negative: in the past), in the given tracking space.
    virtual void GetDeviceToAbsoluteTrackingPose(ETrackingUniverseOrigin origin, float secondsFromNow,
                                                 TrackedDevicePose_t* poses, uint32_t count) = 0;
    virtual ETrackedDeviceClass GetTrackedDeviceClass(TrackedDeviceIndex_t device) = 0;
    virtual bool IsTrackedDeviceConnected(TrackedDeviceIndex_t device) = 0;
    virtual HmdMatrix44_t GetProjectionMatrix(EVREye eye, float nearZ, float farZ) = 0;
    virtual HmdMatrix34_t GetEyeToHeadTransform(EVREye eye) = 0;
    virtual bool ComputeDistortion(EVREye eye, float u, float v, DistortionCoordinates_t* coordinates) = 0;
    virtual HiddenAreaMesh_t GetHiddenAreaMesh(EVREye eye, EHiddenAreaMeshType type) = 0;

protected:
    ~IVRSystem() = default;
};

// The runtime's settings, by section and key.
class IVRSettings
{
public:
    static constexpr const char* k_pchVersion = "IVRSettings_003";

    virtual void SetBool(const char* section, const char* key, bool value, EVRSettingsError* error) = 0;
    virtual void SetInt32(const char* section, const char* key, int32_t value, EVRSettingsError* error) = 0;
    virtual void SetFloat(const char* section, const char* key, float value, EVRSettingsError* error) = 0;
    virtual void SetString(const char* section, const char* key, const char* value,
                           EVRSettingsError* error) = 0;
    // The getters return the setting, its default when unset, or
    // false/0/empty; `error` may be null.
    virtual bool GetBool(const char* section, const char* key, EVRSettingsError* error) = 0;
    virtual int32_t GetInt32(const char* section, const char* key, EVRSettingsError* error) = 0;
    virtual float GetFloat(const char* section, const char* key, EVRSettingsError* error) = 0;
    // Copies the text, NUL-terminated and cut to fit, into `value`.
    virtual void GetString(const char* section, const char* key, char* value, uint32_t valueSize,
                           EVRSettingsError* error) = 0;
    virtual void RemoveSection(const char* section, EVRSettingsError* error) = 0;
    virtual void RemoveKeyInSection(const char* section, const char* key, EVRSettingsError* error) = 0;

protected:
    ~IVRSettings() = default;
};

// Typed properties of tracked devices and other containers, in batches.
class IVRProperties
{
public:
    static constexpr const char* k_pchVersion = "IVRProperties_001";

    // Reads `count` entries; each entry gets its own tag, required size and
    // error. The result is an error of the batch as a whole.
    virtual ETrackedPropertyError ReadPropertyBatch(PropertyContainerHandle_t container,
                                                    PropertyRead_t* batch, uint32_t count) = 0;
    virtual ETrackedPropertyError WritePropertyBatch(PropertyContainerHandle_t container,
                                                     PropertyWrite_t* batch, uint32_t count) = 0;
    virtual PropertyContainerHandle_t TrackedDeviceToPropertyContainer(TrackedDeviceIndex_t device) = 0;

protected:
    ~IVRProperties() = default;
};

// Typed values stored under paths, in batches relative to a root.
class IVRPaths
{
public:
    static constexpr const char* k_pchVersion = "IVRPaths_002";

    virtual ETrackedPropertyError ReadPathBatch(PropertyContainerHandle_t root, PathRead_t* batch,
                                                uint32_t count) = 0;
    virtual ETrackedPropertyError WritePathBatch(PropertyContainerHandle_t root, PathWrite_t* batch,
                                                 uint32_t count) = 0;
    // Resolves a path text to its handle.
    virtual ETrackedPropertyError StringToHandle(PathHandle_t* handle, const char* path) = 0;
    // Copies the handle's path text into `buffer`; `*requiredSize` (when
    // non-null) gets the size it needs, NUL included.
    virtual ETrackedPropertyError HandleToString(PathHandle_t handle, char* buffer, uint32_t bufferSize,
                                                 uint32_t* requiredSize) = 0;

protected:
    ~IVRPaths() = default;
};

// Files shipped with the runtime and its drivers.
class IVRResources
{
public:
    static constexpr const char* k_pchVersion = "IVRResources_001";

    // Copies the resource's content into `buffer` and returns its size; a
    // size above `bufferSize` means nothing was copied. 0: not found.
    virtual uint32_t LoadSharedResource(const char* resourceName, char* buffer, uint32_t bufferSize) = 0;
    // Writes the full path of a resource (optionally inside a type
    // directory; null for none) into `buffer` and returns the size the path
    // needs, NUL included. A result above `bufferSize` means the path was not
    // written; 0 means the resource was not found.
    virtual uint32_t GetResourceFullPath(const char* resourceName, const char* resourceTypeDirectory,
                                         char* buffer, uint32_t bufferSize) = 0;

protected:
    ~IVRResources() = default;
};

// Named mailboxes for small text messages between runtime processes.
class IVRMailbox
{
public:
    static constexpr const char* k_pchVersion = "IVRMailbox_002";

    // Registers a mailbox under `name`; the handle goes to `*handle` and its
    // address, NUL-terminated, into `address` (`addressSize` bytes; the
    // runtime's addresses fit in k_unMailboxAddressBufferSize).
    virtual EVRMailboxError RegisterMailbox(const char* name, VRMailboxHandle_t* handle, char* address,
                                            uint32_t addressSize) = 0;
    virtual EVRMailboxError UndoRegisterMailbox(VRMailboxHandle_t handle) = 0;
    virtual EVRMailboxError SendMessage(VRMailboxHandle_t handle, const char* destinationAddress,
                                        const char* text) = 0;
    // Copies the next message, NUL-terminated, into `buffer`. NoMessage when
    // none waits; BufferTooSmall with `*neededSize` set (NUL included) when
    // it does not fit, the message then stays queued.
    virtual EVRMailboxError ReadMessage(VRMailboxHandle_t handle, char* buffer, uint32_t bufferSize,
                                        uint32_t* neededSize) = 0;

protected:
    ~IVRMailbox() = default;
};

// The runtime's consoles.
class IVRControlPanel
{
public:
    static constexpr const char* k_pchVersion = "IVRControlPanel_006";

    // Shows one log line on a console: `consoleId` 0 for every open
    // console, otherwise that one. `level` is the log level (0 Fatal to 4
    // Detail).
    virtual void LogToConsole(uint64_t consoleId, const char* logName, uint32_t timeMs, int32_t level,
                              const char* text) = 0;

protected:
    ~IVRControlPanel() = default;
};

// The client side of the runtime's own processes.
class IVRPortalInternal
{
public:
    static constexpr const char* k_pchVersion = "IVRPortalInternal_XXX";

    // The runtime's time base in system ticks (nanoseconds of the raw
    // monotonic clock), or 0 when it has none.
    virtual uint64_t GetRuntimeBaseTicks() = 0;

protected:
    ~IVRPortalInternal() = default;
};

// Display geometry as the frame pipeline uses it.
class IVRCompositorSystemInternal
{
public:
    static constexpr const char* k_pchVersion = "IVRCompositorSystemInternal_XXX";

    virtual HmdMatrix44_t GetEyeProjection(EVREye eye, float nearZ, float farZ) = 0;
    // The eye's rotation applied before its eye-to-head transform.
    virtual HmdMatrix33_t GetEyeMatrix33(EVREye eye) = 0;

protected:
    ~IVRCompositorSystemInternal() = default;
};

// Interfaces that exist for other runtime processes; this tree acquires them
// by version but calls none of their operations.
#define VR_DECLARE_OPAQUE_INTERFACE(name, version)                                                           \
    class name                                                                                               \
    {                                                                                                        \
    public:                                                                                                  \
        static constexpr const char* k_pchVersion = version;                                                 \
                                                                                                             \
    protected:                                                                                               \
        ~name() = default;                                                                                   \
    };

VR_DECLARE_OPAQUE_INTERFACE(IVRRenderModels, "IVRRenderModels_006")
VR_DECLARE_OPAQUE_INTERFACE(IVRRenderModelsInternal, "IVRRenderModelsInternal_XXX")
VR_DECLARE_OPAQUE_INTERFACE(IVRDriverManager, "IVRDriverManager_001")
VR_DECLARE_OPAQUE_INTERFACE(IVRSettingsInternal, "IVRSettingsInternal_001")
VR_DECLARE_OPAQUE_INTERFACE(IVRPathsInternal, "IVRPathsInternal_XXX")
VR_DECLARE_OPAQUE_INTERFACE(IVRPropertiesInternal, "IVRPropertiesInternal_001")
VR_DECLARE_OPAQUE_INTERFACE(IVRHubInternal, "IVRHubInternal_XXX")
VR_DECLARE_OPAQUE_INTERFACE(IVRDriverInputInternal, "IVRDriverInputInternal_XXX")
VR_DECLARE_OPAQUE_INTERFACE(IVRSystemLayerInternal, "IVRSystemLayerInternal_XXX")
VR_DECLARE_OPAQUE_INTERFACE(IVRInput, "IVRInput_010")
VR_DECLARE_OPAQUE_INTERFACE(IVRInputInternal, "IVRInputInternal_002")
VR_DECLARE_OPAQUE_INTERFACE(IVRChaperone, "IVRChaperone_004")
VR_DECLARE_OPAQUE_INTERFACE(IVRChaperoneSetup, "IVRChaperoneSetup_006")
VR_DECLARE_OPAQUE_INTERFACE(IVRChaperoneInternal, "IVRChaperoneInternal_XXX")
VR_DECLARE_OPAQUE_INTERFACE(IVRChaperoneServerDriver, "IVRChaperoneServerDriver_XXX")
VR_DECLARE_OPAQUE_INTERFACE(IVRApplications, "IVRApplications_007")
VR_DECLARE_OPAQUE_INTERFACE(IVRDebug, "IVRDebug_001")
VR_DECLARE_OPAQUE_INTERFACE(IVRBlockQueue, "IVRBlockQueue_005")
VR_DECLARE_OPAQUE_INTERFACE(IVRApplicationsInternal, "IVRApplicationsInternal_XXX")
VR_DECLARE_OPAQUE_INTERFACE(IVRNotificationsInternal, "IVRNotificationsInternal_001")
VR_DECLARE_OPAQUE_INTERFACE(IVROverlay, "IVROverlay_028")
VR_DECLARE_OPAQUE_INTERFACE(IVROverlayInternal, "IVROverlayInternal_XXX")
VR_DECLARE_OPAQUE_INTERFACE(IVRExtendedDisplay, "IVRExtendedDisplay_001")
VR_DECLARE_OPAQUE_INTERFACE(IVRTrackedCameraInternal, "IVRTrackedCameraInternal_XXX")
VR_DECLARE_OPAQUE_INTERFACE(IVRCameraPassthroughInternal, "IVRCameraPassthroughInternal_001")
VR_DECLARE_OPAQUE_INTERFACE(IVRDriverDirectInternal, "IVRDriverDirectInternal_XXX")

#undef VR_DECLARE_OPAQUE_INTERFACE

// ---------------------------------------------------------------------------
// Convenience wrappers over one raw interface each. The interface accessors
// of the runtime client code hand these out; the raw interface is the only
// member, so the wrapper is exactly as cheap as the pointer.

class CVRSettingHelper
{
public:
    explicit CVRSettingHelper(IVRSettings* settings = nullptr) : m_pSettings(settings) {}

    bool GetBool(const char* section, const char* key, EVRSettingsError* error = nullptr)
    {
        return m_pSettings->GetBool(section, key, error);
    }
    int32_t GetInt32(const char* section, const char* key, EVRSettingsError* error = nullptr)
    {
        return m_pSettings->GetInt32(section, key, error);
    }
    float GetFloat(const char* section, const char* key, EVRSettingsError* error = nullptr)
    {
        return m_pSettings->GetFloat(section, key, error);
    }
    void SetBool(const char* section, const char* key, bool value, EVRSettingsError* error = nullptr)
    {
        m_pSettings->SetBool(section, key, value, error);
    }
    void SetInt32(const char* section, const char* key, int32_t value, EVRSettingsError* error = nullptr)
    {
        m_pSettings->SetInt32(section, key, value, error);
    }
    void SetFloat(const char* section, const char* key, float value, EVRSettingsError* error = nullptr)
    {
        m_pSettings->SetFloat(section, key, value, error);
    }

    IVRSettings* m_pSettings;
};

class CVRPathHelpers
{
public:
    explicit CVRPathHelpers(IVRPaths* paths = nullptr) : m_pPaths(paths) {}

    ETrackedPropertyError ReadPathBatch(PropertyContainerHandle_t root, PathRead_t* batch, uint32_t count)
    {
        return m_pPaths->ReadPathBatch(root, batch, count);
    }
    ETrackedPropertyError WritePathBatch(PropertyContainerHandle_t root, PathWrite_t* batch, uint32_t count)
    {
        return m_pPaths->WritePathBatch(root, batch, count);
    }
    // The handle of `path`, or k_ulInvalidPathHandle when it cannot be resolved.
    PathHandle_t StringToHandle(const char* path)
    {
        PathHandle_t handle = k_ulInvalidPathHandle;
        if (m_pPaths->StringToHandle(&handle, path) != TrackedProp_Success)
            return k_ulInvalidPathHandle;
        return handle;
    }

    IVRPaths* m_pPaths;
};

class CVRPropertyHelpers
{
public:
    explicit CVRPropertyHelpers(IVRProperties* properties = nullptr) : m_pProperties(properties) {}

    // A float property read with a one-entry batch; 0.0 when it is missing
    // or not a float (the reason goes to `*error` when non-null).
    float GetFloatProperty(PropertyContainerHandle_t container, TrackedDeviceProperty_t prop,
                           ETrackedPropertyError* error = nullptr)
    {
        float value = 0.0f;
        PropertyRead_t read = {prop, &value, sizeof(value), k_unInvalidPropertyTag, 0, TrackedProp_Success};
        ETrackedPropertyError result = m_pProperties->ReadPropertyBatch(container, &read, 1);
        if (result == TrackedProp_Success)
            result = read.eError;
        if (result == TrackedProp_Success && read.unTag != k_unFloatPropertyTag)
            result = TrackedProp_WrongDataType;
        if (error)
            *error = result;
        return result == TrackedProp_Success ? value : 0.0f;
    }
    PropertyContainerHandle_t TrackedDeviceToPropertyContainer(TrackedDeviceIndex_t device)
    {
        return m_pProperties->TrackedDeviceToPropertyContainer(device);
    }

    IVRProperties* m_pProperties;
};

} // namespace vr

// ---------------------------------------------------------------------------
// The library's entry points.

// Connects the process to the runtime as `applicationType`, with the start-up
// text (a JSON object; see k_pchSystemProcessStartupInfo). Returns the init
// token; `*error` is VRInitError_None on success.
VR_API_EXPORT uint32_t VR_InitInternal2(vr::EVRInitError* error, vr::EVRApplicationType applicationType,
                                        const char* startupInfo);
// The current init token; when it differs from the one a caller cached its
// interface pointers under, those pointers are stale.
VR_API_EXPORT uint32_t VR_GetInitToken();
// True when the runtime offers the interface version.
VR_API_EXPORT bool VR_IsInterfaceVersionValid(const char* interfaceVersion);
// The interface of that version, or null (with the reason in `*error` when
// `error` is non-null).
VR_API_EXPORT void* VR_GetGenericInterface(const char* interfaceVersion, vr::EVRInitError* error);
// Closes the connection; interface pointers handed out become invalid.
VR_API_EXPORT void VR_ShutdownInternal();
// The control-panel interface while connected and offered, or null.
VR_API_EXPORT vr::IVRControlPanel* VRControlPanel();
