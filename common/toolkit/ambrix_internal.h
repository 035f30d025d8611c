// Process-wide access to the runtime's interfaces. Once a process is
// connected, every interface the common code may need is fetched once by
// version string and kept in a plain pointer; the rest of the program
// reaches them only through the accessors here, which read those pointers
// without locking (acquisition and cleanup happen on the main thread while no
// other thread uses them). Also here: path property batches, which read and
// write many typed path values in one round trip each.
#pragma once

#include "ambrix_api.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CLocalizationManager;

namespace vr_internal
{
// Maps an interface version string to the runtime's interface, or null.
using InterfaceResolverFn = std::function<void*(const char* interfaceVersion)>;

// Acquires the interfaces of the standard set in their fixed order, then,
// when `clientSet` is true, the client set. A missing interface is a null
// pointer. An empty resolver acquires nothing and changes nothing. The
// cleanup is registered to run at process exit.
void InitInternalInterfaces(const InterfaceResolverFn& resolver, bool clientSet);
// The client set: overlay, overlay-internal, extended display, tracked
// camera, camera passthrough, then the driver-direct interface.
void InitInternalClientInterfaces(const InterfaceResolverFn& resolver);
void InitInternalDriverDirectInterface(const InterfaceResolverFn& resolver);
// InitInternalInterfaces over a plain lookup function, with the client set.
void InitInternalInterfacesNonStandard(void* (*pfnGetInterface)(const char* interfaceVersion));
// Forgets every interface, the localization manager and the wrappers' targets.
void CleanupInternalInterfaces();

vr::IVRRenderModels* VRRenderModels();
vr::IVRRenderModelsInternal* VRRenderModelsInternal();
vr::IVRResources* VRResources();
vr::IVRDriverManager* VRDriverManager();
vr::IVRSettings* VRSettingsRaw();
// The settings, paths and properties accessors hand out a wrapper over the
// raw interface; null when the raw interface is missing.
vr::CVRSettingHelper* VRSettings();
vr::IVRSettingsInternal* VRSettingsInternal();
vr::IVRPaths* VRPathsRaw();
vr::CVRPathHelpers* VRPaths();
vr::IVRPathsInternal* VRPathsInternal();
vr::IVRProperties* VRPropertiesRaw();
vr::CVRPropertyHelpers* VRProperties();
vr::IVRPropertiesInternal* VRPropertiesInternal();
vr::IVRHubInternal* VRHubInternal();
vr::IVRDriverInputInternal* VRDriverInputInternal();
vr::IVRSystemLayerInternal* VRSystemLayerInternal();
vr::IVRPortalInternal* VRPortalInternal();
vr::IVRCompositorSystemInternal* VRCompositorSystemInternal();
vr::IVRInput* VRInput();
vr::IVRInputInternal* VRInputInternal();
vr::IVRChaperone* VRChaperone();
vr::IVRChaperoneSetup* VRChaperoneSetup();
vr::IVRChaperoneInternal* VRChaperoneInternal();
vr::IVRChaperoneServerDriver* VRChaperoneServerDriver();
vr::IVRApplications* VRApplications();
vr::IVRSystem* VRSystem();
vr::IVRMailbox* VRMailbox();
vr::IVRDebug* VRDebug();
vr::IVRBlockQueue* VRBlockQueue();
vr::IVRControlPanel* VRControlPanel();
vr::IVRApplicationsInternal* VRApplicationsInternal();
vr::IVRNotificationsInternal* VRNotificationsInternal();
vr::IVROverlay* VROverlay();
vr::IVROverlayInternal* VROverlayInternal();
vr::IVRExtendedDisplay* VRExtendedDisplay();
vr::IVRTrackedCameraInternal* VRTrackedCameraInternal();
vr::IVRCameraPassthroughInternal* VRCameraPassthroughInternal();
vr::IVRDriverDirectInternal* VRDriverDirectInternal();
// The runtime's localization manager, or null.
CLocalizationManager* LocalizationManager();

// The localized text of `key` in `context` with up to three arguments
// substituted; without a localization manager, `key` unchanged.
std::string Localize(const std::string& context, const std::string& key, const std::string& arg1 = "",
                     const std::string& arg2 = "", const std::string& arg3 = "");

// The full path of a runtime resource; "" without a resources interface or
// when the runtime does not know the resource.
std::string GetResourceFullPath(const char* resourceName);

// ---------------------------------------------------------------------------
// Path property batches

// A path given by text whose handle is resolved through the paths interface
// on first use and kept; a path that cannot be resolved is retried on the
// next use.
class CVRPathHandle
{
public:
    explicit CVRPathHandle(std::string path) : m_strPath(std::move(path)) {}

    const std::string& GetPath() const { return m_strPath; }
    // The handle, or vr::k_ulInvalidPathHandle without a paths interface or
    // when the runtime does not know the path.
    vr::PathHandle_t GetHandle() const;

private:
    std::string m_strPath;
    mutable vr::PathHandle_t m_ulHandle = vr::k_ulInvalidPathHandle;
};

// Reads the values of many paths in two round trips (sizes, then values) and
// hands them out one by one in request order through the Next* readers.
class CVRPathReads
{
public:
    CVRPathReads() = default;

    // Reads the current record list again.
    bool ReadBatch(vr::PropertyContainerHandle_t root);
    // Replace the record list with one record per path, then read.
    bool ReadBatch(vr::PropertyContainerHandle_t root, const vr::PathHandle_t* paths, uint32_t count);
    bool ReadBatch(vr::PropertyContainerHandle_t root, const CVRPathHandle* paths, uint32_t count);

    // True while a value is left to hand out.
    bool IsValid() const { return m_nCursor < m_vecReads.size(); }

    // The next value, or `defaultValue` when it is missing. Reading when no
    // value is left, or a value of another type or size, raises an
    // assertion; a value of the wrong type is still returned when its bytes
    // are there.
    bool NextBool(bool defaultValue);
    float NextFloat(float defaultValue);
    double NextDouble(double defaultValue);
    int32_t NextInt32(int32_t defaultValue);
    uint64_t NextUInt64(uint64_t defaultValue);
    std::string NextString(const char* defaultValue);
    // Copies a value of exactly `size` bytes and type `tag` into `data`;
    // false otherwise.
    bool NextBlob(void* data, uint32_t size, vr::PropertyTypeTag_t tag);

private:
    // Where one record's value lives in m_vecBuffer.
    struct Slice
    {
        size_t offset;
        uint32_t size;
    };

    template <typename T>
    T NextValue(T defaultValue, vr::PropertyTypeTag_t unTag);
    // The record at the cursor (advancing it), or null when none is left.
    const vr::PathRead_t* TakeNext(Slice* slice);
    void Invalidate() { m_nCursor = m_vecReads.size(); }

    std::vector<vr::PathRead_t> m_vecReads;
    std::vector<Slice> m_vecSlices;
    std::vector<uint8_t> m_vecBuffer;
    size_t m_nCursor = 0;
};

// Collects typed values with their paths into one buffer and sends them in
// one batch.
class CVRPathWrites
{
public:
    explicit CVRPathWrites(uint32_t expectedWrites = 0);

    void Push(vr::PathHandle_t path, bool value,
              const vr::PathWriteOptions_t& options = vr::k_DefaultPathWriteOptions);
    void Push(vr::PathHandle_t path, int32_t value,
              const vr::PathWriteOptions_t& options = vr::k_DefaultPathWriteOptions);
    void Push(vr::PathHandle_t path, uint64_t value,
              const vr::PathWriteOptions_t& options = vr::k_DefaultPathWriteOptions);
    void Push(vr::PathHandle_t path, float value,
              const vr::PathWriteOptions_t& options = vr::k_DefaultPathWriteOptions);
    void Push(vr::PathHandle_t path, double value,
              const vr::PathWriteOptions_t& options = vr::k_DefaultPathWriteOptions);
    // A null text is written as the empty text.
    void Push(vr::PathHandle_t path, const char* value,
              const vr::PathWriteOptions_t& options = vr::k_DefaultPathWriteOptions);

    // The same with the path given as text; the text must outlive Write.
    void Push(const char* path, bool value,
              const vr::PathWriteOptions_t& options = vr::k_DefaultPathWriteOptions);
    void Push(const char* path, int32_t value,
              const vr::PathWriteOptions_t& options = vr::k_DefaultPathWriteOptions);
    void Push(const char* path, uint64_t value,
              const vr::PathWriteOptions_t& options = vr::k_DefaultPathWriteOptions);
    void Push(const char* path, float value,
              const vr::PathWriteOptions_t& options = vr::k_DefaultPathWriteOptions);
    void Push(const char* path, double value,
              const vr::PathWriteOptions_t& options = vr::k_DefaultPathWriteOptions);
    void Push(const char* path, const char* value,
              const vr::PathWriteOptions_t& options = vr::k_DefaultPathWriteOptions);

    // A record of `size` bytes of type `tag` whose data is not copied here;
    // what such a record means is the paths interface's business.
    void PushWrite(vr::PathHandle_t path, uint32_t size, vr::PropertyTypeTag_t tag,
                   const vr::PathWriteOptions_t& options = vr::k_DefaultPathWriteOptions);
    void PushWrite(const char* path, uint32_t size, vr::PropertyTypeTag_t tag,
                   const vr::PathWriteOptions_t& options = vr::k_DefaultPathWriteOptions);

    // Sends every record; true when the paths interface accepted the batch.
    // A batch whose records claim more or fewer bytes than were pushed is
    // not sent.
    bool Write(vr::PropertyContainerHandle_t root);

    const std::vector<vr::PathWrite_t>& Records() const { return m_vecWrites; }

private:
    void PushBytes(vr::PathHandle_t handle, const char* path, const void* data, uint32_t size,
                   vr::PropertyTypeTag_t tag, const vr::PathWriteOptions_t& options);
    void PushRecord(vr::PathHandle_t handle, const char* path, uint32_t size, vr::PropertyTypeTag_t tag,
                    const vr::PathWriteOptions_t& options);

    vr::PathWrite_t m_template;
    std::vector<uint8_t> m_vecBuffer;
    std::vector<vr::PathWrite_t> m_vecWrites;
};
} // namespace vr_internal
