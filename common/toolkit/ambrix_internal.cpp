/*
 * Holds process-wide pointers to runtime interfaces, each filled by asking a resolver for its
 * version string. They are handed out through accessors generated from the same X-macro lists that
 * define and clear them. InitInternalInterfaces acquires the standard set in a fixed order, with
 * the localization manager between its halves, and can go on to the client and driver-direct sets.
 * It points the settings, paths and properties helpers at their raw interfaces and registers one
 * atexit cleanup. CVRPathReads sizes a batch of path reads, fills one owned buffer and hands
 * values back in order; CVRPathWrites packs pushed values into one buffer and sends them together.
 */
#include "ambrix_internal.h"

#include "localization.h"
#include "logrouter.h"
#include "vrassert.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace vr_internal
{
namespace
{
// The standard set, in acquisition order: (accessor, interface type). The
// localization manager is acquired between the portal and the
// compositor-system interfaces; see InitInternalInterfaces.
// clang-format off
#define VR_STANDARD_INTERFACES_BEFORE_LOCALIZATION(X) \
    X(VRRenderModels, IVRRenderModels) \
    X(VRRenderModelsInternal, IVRRenderModelsInternal) \
    X(VRResources, IVRResources) \
    X(VRDriverManager, IVRDriverManager) \
    X(VRSettingsRaw, IVRSettings) \
    X(VRSettingsInternal, IVRSettingsInternal) \
    X(VRPathsRaw, IVRPaths) \
    X(VRPathsInternal, IVRPathsInternal) \
    X(VRPropertiesRaw, IVRProperties) \
    X(VRPropertiesInternal, IVRPropertiesInternal) \
    X(VRHubInternal, IVRHubInternal) \
    X(VRDriverInputInternal, IVRDriverInputInternal) \
    X(VRSystemLayerInternal, IVRSystemLayerInternal) \
    X(VRPortalInternal, IVRPortalInternal)

// Acquired after the localization manager, through VR_ACQUIRE at the end of the standard sequence
// in InitInternalInterfaces.
#define VR_STANDARD_INTERFACES_AFTER_LOCALIZATION(X) \
    X(VRCompositorSystemInternal, IVRCompositorSystemInternal) \
    X(VRInput, IVRInput) \
    X(VRInputInternal, IVRInputInternal) \
    X(VRChaperone, IVRChaperone) \
    X(VRChaperoneSetup, IVRChaperoneSetup) \
    X(VRChaperoneInternal, IVRChaperoneInternal) \
    X(VRChaperoneServerDriver, IVRChaperoneServerDriver) \
    X(VRApplications, IVRApplications) \
    X(VRSystem, IVRSystem) \
    X(VRMailbox, IVRMailbox) \
    X(VRDebug, IVRDebug) \
    X(VRBlockQueue, IVRBlockQueue) \
    X(VRControlPanel, IVRControlPanel) \
    X(VRApplicationsInternal, IVRApplicationsInternal) \
    X(VRNotificationsInternal, IVRNotificationsInternal)

// Acquired only when InitInternalInterfaces gets clientSet true or when
// InitInternalClientInterfaces is called directly.
#define VR_CLIENT_INTERFACES(X) \
    X(VROverlay, IVROverlay) \
    X(VROverlayInternal, IVROverlayInternal) \
    X(VRExtendedDisplay, IVRExtendedDisplay) \
    X(VRTrackedCameraInternal, IVRTrackedCameraInternal) \
    X(VRCameraPassthroughInternal, IVRCameraPassthroughInternal)

// Acquired by InitInternalDriverDirectInterface, which InitInternalClientInterfaces also calls
// last.
#define VR_DRIVER_DIRECT_INTERFACE(X) \
    X(VRDriverDirectInternal, IVRDriverDirectInternal)

// Every list together, so the pointer definitions, the accessors and CleanupInternalInterfaces all
// cover the same interfaces.
#define VR_ALL_INTERFACES(X) \
    VR_STANDARD_INTERFACES_BEFORE_LOCALIZATION(X) \
    VR_STANDARD_INTERFACES_AFTER_LOCALIZATION(X) \
    VR_CLIENT_INTERFACES(X) \
    VR_DRIVER_DIRECT_INTERFACE(X)
// clang-format on

#define VR_DEFINE_POINTER(accessor, type) vr::type* g_p##accessor = nullptr;
// Defines g_p<accessor> for each listed interface, starting null. Null means the interface was not
// acquired yet, was not found by the resolver, or was cleared.
VR_ALL_INTERFACES(VR_DEFINE_POINTER)
#undef VR_DEFINE_POINTER

CLocalizationManager* g_pLocalizationManager = nullptr;

// Wrappers that hold a raw interface pointer; VRSettings, VRPaths and VRProperties return them
// only while that pointer is non-null.
vr::CVRSettingHelper g_VRSettingHelper;
vr::CVRPathHelpers g_VRPathHelpers;
vr::CVRPropertyHelpers g_VRPropertyHelpers;

// Keeps atexit from registering CleanupAtExit again when the interfaces are initialized more than
// once.
bool s_bCleanupRegistered = false;

void CleanupAtExit()
{
    CleanupInternalInterfaces();
}

// Stores whatever the resolver returns for the type's k_pchVersion; a null answer leaves that
// pointer null, and its accessor then returns null.
#define VR_ACQUIRE(accessor, type) g_p##accessor = static_cast<vr::type*>(resolver(vr::type::k_pchVersion));

// Each Init function checks this first. With an empty resolver it logs its own name and returns
// without changing any pointer, so values from an earlier init stay in place.
bool BUsableResolver(const InterfaceResolverFn& resolver, const char* caller)
{
    if (resolver)
        return true;
    Log(ELogLevel::Error, "%s called with an empty interface resolver; no interface acquired\n", caller);
    return false;
}
} // namespace

void InitInternalInterfaces(const InterfaceResolverFn& resolver, bool clientSet)
{
    if (!BUsableResolver(resolver, "InitInternalInterfaces"))
        return;

    // The wrappers follow their interfaces as soon as those are acquired.
    g_pVRRenderModels = static_cast<vr::IVRRenderModels*>(resolver(vr::IVRRenderModels::k_pchVersion));
    g_pVRRenderModelsInternal =
        static_cast<vr::IVRRenderModelsInternal*>(resolver(vr::IVRRenderModelsInternal::k_pchVersion));
    g_pVRResources = static_cast<vr::IVRResources*>(resolver(vr::IVRResources::k_pchVersion));
    g_pVRDriverManager = static_cast<vr::IVRDriverManager*>(resolver(vr::IVRDriverManager::k_pchVersion));
    g_pVRSettingsRaw = static_cast<vr::IVRSettings*>(resolver(vr::IVRSettings::k_pchVersion));
    g_pVRSettingsInternal =
        static_cast<vr::IVRSettingsInternal*>(resolver(vr::IVRSettingsInternal::k_pchVersion));
    // A null raw pointer here makes VRSettings() return null rather than a helper with nothing
    // behind it; the paths and properties helpers below work the same way.
    g_VRSettingHelper.m_pSettings = g_pVRSettingsRaw;
    g_pVRPathsRaw = static_cast<vr::IVRPaths*>(resolver(vr::IVRPaths::k_pchVersion));
    g_pVRPathsInternal = static_cast<vr::IVRPathsInternal*>(resolver(vr::IVRPathsInternal::k_pchVersion));
    g_VRPathHelpers.m_pPaths = g_pVRPathsRaw;
    g_pVRPropertiesRaw = static_cast<vr::IVRProperties*>(resolver(vr::IVRProperties::k_pchVersion));
    g_pVRPropertiesInternal =
        static_cast<vr::IVRPropertiesInternal*>(resolver(vr::IVRPropertiesInternal::k_pchVersion));
    g_VRPropertyHelpers.m_pProperties = g_pVRPropertiesRaw;
    g_pVRHubInternal = static_cast<vr::IVRHubInternal*>(resolver(vr::IVRHubInternal::k_pchVersion));
    g_pVRDriverInputInternal =
        static_cast<vr::IVRDriverInputInternal*>(resolver(vr::IVRDriverInputInternal::k_pchVersion));
    g_pVRSystemLayerInternal =
        static_cast<vr::IVRSystemLayerInternal*>(resolver(vr::IVRSystemLayerInternal::k_pchVersion));
    g_pVRPortalInternal = static_cast<vr::IVRPortalInternal*>(resolver(vr::IVRPortalInternal::k_pchVersion));
    // It has no entry in the lists, which expect a k_pchVersion member, so it is acquired here by
    // hand; Localize returns the bare key while it is null.
    g_pLocalizationManager =
        static_cast<CLocalizationManager*>(resolver(vr::k_pchLocalizationManagerVersion));
    // The remaining standard interfaces, in list order.
    VR_STANDARD_INTERFACES_AFTER_LOCALIZATION(VR_ACQUIRE)

    if (clientSet)
    {
        InterfaceResolverFn copy = resolver;
        // Runs with the same resolver and adds the driver-direct interface as well.
        InitInternalClientInterfaces(copy);
    }

    // Registered once: the pointers are cleared at exit however often they
    // were acquired.
    if (!s_bCleanupRegistered)
    {
        s_bCleanupRegistered = true;
        // CleanupAtExit runs at normal process exit and only sets the pointers to null.
        atexit(CleanupAtExit);
    }
}

void InitInternalClientInterfaces(const InterfaceResolverFn& resolver)
{
    if (!BUsableResolver(resolver, "InitInternalClientInterfaces"))
        return;
    // The client list, then the driver-direct interface, whose function checks the resolver again.
    VR_CLIENT_INTERFACES(VR_ACQUIRE)
    InitInternalDriverDirectInterface(resolver);
}

void InitInternalDriverDirectInterface(const InterfaceResolverFn& resolver)
{
    if (!BUsableResolver(resolver, "InitInternalDriverDirectInterface"))
        return;
    VR_DRIVER_DIRECT_INTERFACE(VR_ACQUIRE)
}

void InitInternalInterfacesNonStandard(void* (*pfnGetInterface)(const char* interfaceVersion))
{
    // A null function pointer is refused here, because once wrapped in a lambda it would pass the
    // resolver check and then be called.
    if (!pfnGetInterface)
    {
        Log(ELogLevel::Error, "InitInternalInterfacesNonStandard called without a lookup function\n");
        return;
    }
    // This path always includes the client and driver-direct sets.
    InitInternalInterfaces([pfnGetInterface](const char* version) { return pfnGetInterface(version); }, true);
}

void CleanupInternalInterfaces()
{
#define VR_CLEAR(accessor, type) g_p##accessor = nullptr;
    // Sets every listed pointer back to null; the objects behind them are not touched here.
    VR_ALL_INTERFACES(VR_CLEAR)
#undef VR_CLEAR
    g_pLocalizationManager = nullptr;
    // The helpers are emptied too, so VRSettings, VRPaths and VRProperties return null after
    // cleanup.
    g_VRSettingHelper.m_pSettings = nullptr;
    g_VRPathHelpers.m_pPaths = nullptr;
    g_VRPropertyHelpers.m_pProperties = nullptr;
}

#undef VR_ACQUIRE

#define VR_DEFINE_ACCESSOR(accessor, type)                                                                   \
    vr::type* accessor()                                                                                     \
    {                                                                                                        \
        return g_p##accessor;                                                                                \
    }
// One function per listed interface returning its pointer as stored, which is null before init or
// after cleanup.
VR_ALL_INTERFACES(VR_DEFINE_ACCESSOR)
#undef VR_DEFINE_ACCESSOR

vr::CVRSettingHelper* VRSettings()
{
    // The helper is handed out only while it has a raw interface behind it.
    return g_VRSettingHelper.m_pSettings ? &g_VRSettingHelper : nullptr;
}

vr::CVRPathHelpers* VRPaths()
{
    return g_VRPathHelpers.m_pPaths ? &g_VRPathHelpers : nullptr;
}

vr::CVRPropertyHelpers* VRProperties()
{
    return g_VRPropertyHelpers.m_pProperties ? &g_VRPropertyHelpers : nullptr;
}

CLocalizationManager* LocalizationManager()
{
    return g_pLocalizationManager;
}

std::string Localize(const std::string& context, const std::string& key, const std::string& arg1,
                     const std::string& arg2, const std::string& arg3)
{
    // Without a manager the key itself comes back, so callers still get text to show.
    if (!g_pLocalizationManager)
        return key;
    return g_pLocalizationManager->Localize(context, key, arg1, arg2, arg3);
}

std::string GetResourceFullPath(const char* resourceName)
{
    vr::IVRResources* resources = VRResources();
    // A null name or a missing resources interface gives an empty string without calling the
    // runtime.
    if (!resources || !resourceName)
        return "";

    // Most paths fit the first buffer; a longer one is asked for again with
    // exactly the size the runtime named. The text is taken up to its NUL
    // and never beyond the buffer, whatever the runtime reported.
    constexpr uint32_t k_unFirstBufferSize = 2048;
    char first[k_unFirstBufferSize] = {};
    // The returned count is the size the path needs; 0 means there is no path, so an empty string
    // is returned.
    uint32_t needed = resources->GetResourceFullPath(resourceName, nullptr, first, sizeof(first));
    if (needed == 0)
        return "";
    // A needed size of 300 fits the 2048-byte buffer and is taken from it; 3000 leads to a second
    // call with a 3000-byte buffer.
    if (needed <= sizeof(first))
        return std::string(first, strnlen(first, sizeof(first)));

    std::vector<char> second(needed, '\0');
    uint32_t again = resources->GetResourceFullPath(resourceName, nullptr, second.data(), needed);
    // A result of 0, or a larger size on the second call, means the answer changed between calls.
    // The path is then dropped rather than read from a buffer it may not fit.
    if (again == 0 || again > needed)
    {
        Log(ELogLevel::Warning, "Resource path of %s changed length while it was read (%u, then %u bytes)\n",
            resourceName, needed, again);
        return "";
    }
    return std::string(second.data(), strnlen(second.data(), second.size()));
}

// ---------------------------------------------------------------------------
// Path property batches

namespace
{
// The most bytes a read batch may ask to hold; a runtime answer beyond it is
// treated as a failed batch rather than an allocation the process cannot
// survive.
constexpr size_t k_unMaxPathBatchBytes = 64u * 1024u * 1024u;

// A zeroed record with only the path set; ReadBatch fills in the buffer, size and result fields.
vr::PathRead_t MakeRead(vr::PathHandle_t path)
{
    vr::PathRead_t read = {};
    read.ulPath = path;
    return read;
}
} // namespace

// The handle is resolved once and kept. While resolution fails, the invalid handle is returned and
// a later call tries again.
vr::PathHandle_t CVRPathHandle::GetHandle() const
{
    if (m_ulHandle != vr::k_ulInvalidPathHandle)
        return m_ulHandle;
    // Without the paths interface nothing is cached, so a call made after init can still succeed.
    vr::IVRPaths* paths = VRPathsRaw();
    if (!paths)
        return vr::k_ulInvalidPathHandle;
    vr::PathHandle_t handle = vr::k_ulInvalidPathHandle;
    if (paths->StringToHandle(&handle, m_strPath.c_str()) == vr::TrackedProp_Success)
        m_ulHandle = handle;
    return m_ulHandle;
}

// Reads the records in m_vecReads in two passes: one to learn sizes, one into a single buffer. On
// success m_vecSlices holds one {offset, size} per record and the cursor is at the first; each
// failure calls Invalidate and returns false.
bool CVRPathReads::ReadBatch(vr::PropertyContainerHandle_t root)
{
    vr::IVRPaths* paths = VRPathsRaw();
    if (!paths)
    {
        Log(ELogLevel::Error, "Path batch read of %zu paths under %llu: no paths interface\n",
            m_vecReads.size(), static_cast<unsigned long long>(root));
        Invalidate();
        return false;
    }
    const uint32_t count = static_cast<uint32_t>(m_vecReads.size());

    // First pass on a copy: learn how many bytes each value needs.
    std::vector<vr::PathRead_t> sizing = m_vecReads;
    // Null buffers and zero sizes ask only for the required sizes, and working on a copy leaves
    // m_vecReads as the caller built it.
    for (vr::PathRead_t& read : sizing)
    {
        read.pvBuffer = nullptr;
        read.unBufferSize = 0;
    }
    vr::ETrackedPropertyError error = paths->ReadPathBatch(root, sizing.data(), count);
    if (error != vr::TrackedProp_Success)
    {
        Invalidate();
        return false;
    }

    // Required sizes of 4, 1 and 10 give a total of 15 and, below, the slices {0,4}, {4,1} and
    // {5,10}.
    size_t total = 0;
    for (const vr::PathRead_t& read : sizing)
        total += read.unRequiredBufferSize;
    if (total > k_unMaxPathBatchBytes)
    {
        Log(ELogLevel::Error, "Path batch read of %u paths under %llu asks for %zu bytes; refused\n", count,
            static_cast<unsigned long long>(root), total);
        Invalidate();
        return false;
    }

    // Second pass into one buffer, each record given its own slice.
    m_vecBuffer.assign(total, 0);
    m_vecSlices.clear();
    m_vecSlices.reserve(count);
    size_t offset = 0;
    for (size_t i = 0; i < m_vecReads.size(); ++i)
    {
        const uint32_t size = sizing[i].unRequiredBufferSize;
        vr::PathRead_t& read = m_vecReads[i];
        // A record that needs no bytes gets a null buffer rather than a pointer that may lie at
        // the end of the buffer.
        read.pvBuffer = size ? m_vecBuffer.data() + offset : nullptr;
        read.unBufferSize = size;
        // The result fields are reset so nothing left from an earlier batch is read as this
        // batch's answer.
        read.unTag = vr::k_unInvalidPropertyTag;
        read.unRequiredBufferSize = 0;
        read.eError = vr::TrackedProp_Success;
        // Slices are kept apart from the records so the Next functions read by offsets into
        // m_vecBuffer, whatever the runtime writes back into the records.
        m_vecSlices.push_back({offset, size});
        offset += size;
    }
    error = paths->ReadPathBatch(root, m_vecReads.data(), count);
    if (error != vr::TrackedProp_Success)
    {
        Invalidate();
        return false;
    }
    // The Next functions hand out records from the first one, in the order the paths were given.
    m_nCursor = 0;
    return true;
}

bool CVRPathReads::ReadBatch(vr::PropertyContainerHandle_t root, const vr::PathHandle_t* paths,
                             uint32_t count)
{
    m_vecReads.clear();
    m_vecReads.reserve(count);
    // A null array yields an empty batch, whatever count says.
    for (uint32_t i = 0; i < count && paths; ++i)
        m_vecReads.push_back(MakeRead(paths[i]));
    return ReadBatch(root);
}

bool CVRPathReads::ReadBatch(vr::PropertyContainerHandle_t root, const CVRPathHandle* paths, uint32_t count)
{
    m_vecReads.clear();
    m_vecReads.reserve(count);
    // A path that cannot be resolved goes in with k_ulInvalidPathHandle, and the batch is still
    // sent.
    for (uint32_t i = 0; i < count && paths; ++i)
        m_vecReads.push_back(MakeRead(paths[i].GetHandle()));
    return ReadBatch(root);
}

const vr::PathRead_t* CVRPathReads::TakeNext(Slice* slice)
{
    VR_ASSERT(IsValid());
    // The check repeats the assertion, so an invalid or used-up batch still yields null.
    if (!IsValid() || m_nCursor >= m_vecSlices.size())
        return nullptr;
    *slice = m_vecSlices[m_nCursor];
    // Each call consumes one record, even when the caller then returns its default, so Next calls
    // must match the paths one for one.
    return &m_vecReads[m_nCursor++];
}

template <typename T>
T CVRPathReads::NextValue(T defaultValue, vr::PropertyTypeTag_t unTag)
{
    Slice slice{};
    const vr::PathRead_t* pRead = TakeNext(&slice);
    // A record the runtime failed still counts as read, and the default is returned for it.
    if (!pRead || pRead->eError != vr::TrackedProp_Success)
        return defaultValue;
    VR_ASSERT_MSG(pRead->unTag == unTag, "pRead->unTag == unTag");
    VR_ASSERT_MSG(pRead->unRequiredBufferSize == sizeof(T), "pRead->unRequiredBufferSize == sizeof( T )");
    // The value is read only from bytes this batch owns.
    if (slice.size < sizeof(T))
        return defaultValue;
    T value;
    // memcpy is used instead of a cast because slice offsets need not be aligned: after a 1-byte
    // bool, a double starts at offset 1.
    memcpy(&value, m_vecBuffer.data() + slice.offset, sizeof(T));
    return value;
}

bool CVRPathReads::NextBool(bool defaultValue)
{
    // A byte that is not 0 or 1 must not become an invalid bool.
    Slice slice{};
    const vr::PathRead_t* pRead = TakeNext(&slice);
    if (!pRead || pRead->eError != vr::TrackedProp_Success)
        return defaultValue;
    const vr::PropertyTypeTag_t unTag = vr::k_unBoolPropertyTag;
    VR_ASSERT_MSG(pRead->unTag == unTag, "pRead->unTag == unTag");
    VR_ASSERT_MSG(pRead->unRequiredBufferSize == sizeof(bool), "pRead->unRequiredBufferSize == sizeof( T )");
    if (slice.size < 1)
        return defaultValue;
    // Any non-zero byte reads as true.
    return m_vecBuffer[slice.offset] != 0;
}

float CVRPathReads::NextFloat(float defaultValue)
{
    return NextValue<float>(defaultValue, vr::k_unFloatPropertyTag);
}

double CVRPathReads::NextDouble(double defaultValue)
{
    return NextValue<double>(defaultValue, vr::k_unDoublePropertyTag);
}

int32_t CVRPathReads::NextInt32(int32_t defaultValue)
{
    return NextValue<int32_t>(defaultValue, vr::k_unInt32PropertyTag);
}

uint64_t CVRPathReads::NextUInt64(uint64_t defaultValue)
{
    return NextValue<uint64_t>(defaultValue, vr::k_unUint64PropertyTag);
}

std::string CVRPathReads::NextString(const char* defaultValue)
{
    // A null default is treated as an empty string.
    const std::string fallback = defaultValue ? defaultValue : "";
    Slice slice{};
    const vr::PathRead_t* pRead = TakeNext(&slice);
    if (!pRead || pRead->eError != vr::TrackedProp_Success)
        return fallback;
    VR_ASSERT(pRead->unTag == vr::k_unStringPropertyTag);
    VR_ASSERT(pRead->unBufferSize > 0u);
    if (slice.size == 0)
        return fallback;
    // The text ends at its NUL or one byte before the end of its slice.
    const char* text = reinterpret_cast<const char*>(m_vecBuffer.data() + slice.offset);
    // With a slice size of 6, "hello" plus its NUL gives "hello", and six bytes "abcdef" with no
    // NUL give "abcde".
    return std::string(text, strnlen(text, slice.size - 1));
}

bool CVRPathReads::NextBlob(void* pData, uint32_t size, vr::PropertyTypeTag_t tag)
{
    VR_ASSERT(pData);
    Slice slice{};
    const vr::PathRead_t* pRead = TakeNext(&slice);
    // Tag and size must match the record exactly, and the slice must hold size bytes. Any mismatch
    // or failed record returns false with pData untouched.
    if (!pRead || !pData || pRead->eError != vr::TrackedProp_Success || pRead->unTag != tag ||
        pRead->unRequiredBufferSize != size || slice.size < size)
        return false;
    // A zero-size blob copies nothing but still counts as read.
    if (size)
        memcpy(pData, m_vecBuffer.data() + slice.offset, size);
    return true;
}

// Every record starts as a copy of m_template, a plain value write with default options. Room for
// one 8-byte value per expected write is reserved; strings may need more.
CVRPathWrites::CVRPathWrites(uint32_t expectedWrites)
{
    m_template = {};
    m_template.writeType = vr::PathWrite_Value;
    m_template.eSetError = vr::TrackedProp_Success;
    m_template.options = vr::k_DefaultPathWriteOptions;
    m_vecWrites.reserve(expectedWrites);
    m_vecBuffer.reserve(expectedWrites * sizeof(uint64_t));
}

void CVRPathWrites::PushRecord(vr::PathHandle_t handle, const char* path, uint32_t size,
                               vr::PropertyTypeTag_t tag, const vr::PathWriteOptions_t& options)
{
    vr::PathWrite_t write = m_template;
    // A text path takes precedence: the record then carries the text and an invalid handle.
    write.ulPath = path ? vr::k_ulInvalidPathHandle : handle;
    write.pszPath = path;
    write.unBufferSize = size;
    write.unTag = tag;
    write.options = options;
    m_vecWrites.push_back(write);
}

void CVRPathWrites::PushBytes(vr::PathHandle_t handle, const char* path, const void* data, uint32_t size,
                              vr::PropertyTypeTag_t tag, const vr::PathWriteOptions_t& options)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // Only bytes are stored here. The record's buffer pointer is set in Write, since m_vecBuffer
    // may reallocate while values are still being pushed.
    m_vecBuffer.insert(m_vecBuffer.end(), bytes, bytes + size);
    PushRecord(handle, path, size, tag, options);
}

namespace
{
// Texts longer than a 32-bit size can describe are cut; nothing writes them.
uint32_t TextSize(const char* value)
{
    // "abc" gives 4 with the NUL included, so the terminator is written too.
    size_t length = strlen(value);
    return length >= UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length + 1);
}
} // namespace

// Defines the typed Push overloads and PushWrite for one kind of path, handle or text. A bool is
// stored as a single 0 or 1 byte, matching NextBool, and a null string as an empty one, a single
// NUL byte. PushWrite adds a record without bytes, and Write checks that the records' sizes add up
// to the bytes pushed.
#define VR_DEFINE_PUSH(PathType, pathHandle, pathText)                                                       \
    void CVRPathWrites::Push(PathType path, bool value, const vr::PathWriteOptions_t& options)               \
    {                                                                                                        \
        const uint8_t byte = value ? 1 : 0;                                                                  \
        PushBytes(pathHandle, pathText, &byte, 1, vr::k_unBoolPropertyTag, options);                         \
    }                                                                                                        \
    void CVRPathWrites::Push(PathType path, int32_t value, const vr::PathWriteOptions_t& options)            \
    {                                                                                                        \
        PushBytes(pathHandle, pathText, &value, sizeof(value), vr::k_unInt32PropertyTag, options);           \
    }                                                                                                        \
    void CVRPathWrites::Push(PathType path, uint64_t value, const vr::PathWriteOptions_t& options)           \
    {                                                                                                        \
        PushBytes(pathHandle, pathText, &value, sizeof(value), vr::k_unUint64PropertyTag, options);          \
    }                                                                                                        \
    void CVRPathWrites::Push(PathType path, float value, const vr::PathWriteOptions_t& options)              \
    {                                                                                                        \
        PushBytes(pathHandle, pathText, &value, sizeof(value), vr::k_unFloatPropertyTag, options);           \
    }                                                                                                        \
    void CVRPathWrites::Push(PathType path, double value, const vr::PathWriteOptions_t& options)             \
    {                                                                                                        \
        PushBytes(pathHandle, pathText, &value, sizeof(value), vr::k_unDoublePropertyTag, options);          \
    }                                                                                                        \
    void CVRPathWrites::Push(PathType path, const char* value, const vr::PathWriteOptions_t& options)        \
    {                                                                                                        \
        const char* text = value ? value : "";                                                               \
        PushBytes(pathHandle, pathText, text, TextSize(text), vr::k_unStringPropertyTag, options);           \
    }                                                                                                        \
    void CVRPathWrites::PushWrite(PathType path, uint32_t size, vr::PropertyTypeTag_t tag,                   \
                                  const vr::PathWriteOptions_t& options)                                     \
    {                                                                                                        \
        PushRecord(pathHandle, pathText, size, tag, options);                                                \
    }

// The handle overloads pass no text; the text overloads below pass an invalid handle and the text.
VR_DEFINE_PUSH(vr::PathHandle_t, path, nullptr)
VR_DEFINE_PUSH(const char*, vr::k_ulInvalidPathHandle, path)
#undef VR_DEFINE_PUSH

bool CVRPathWrites::Write(vr::PropertyContainerHandle_t root)
{
    // Point every record at its slice of the buffer, in order.
    uint8_t* pNext = m_vecBuffer.data();
    // Records take consecutive slices in push order, recomputed on every call: a 4-byte int then a
    // 1-byte bool get offsets 0 and 4.
    uint8_t* const pEnd = m_vecBuffer.data() + m_vecBuffer.size();
    bool bFits = true;
    for (vr::PathWrite_t& write : m_vecWrites)
    {
        // A record larger than the bytes left gets no buffer, and the loop goes on so every record
        // is checked.
        if (static_cast<size_t>(pEnd - pNext) < write.unBufferSize)
        {
            bFits = false;
            write.pvBuffer = nullptr;
            continue;
        }
        write.pvBuffer = write.unBufferSize ? pNext : nullptr;
        pNext += write.unBufferSize;
    }
    VR_ASSERT_MSG(bFits && pNext == pEnd, "pNext == ( m_buffer.data() + m_buffer.size() )");
    // One pushed float (4 bytes) plus a 4-byte PushWrite record claim 8 bytes against 4 stored, so
    // nothing is sent.
    if (!bFits || pNext != pEnd)
    {
        // The runtime would read past the pushed values or miss some.
        Log(ELogLevel::Error,
            "Path batch write of %zu records under %llu: records describe other bytes than pushed\n",
            m_vecWrites.size(), static_cast<unsigned long long>(root));
        return false;
    }

    // The layout is checked first, so a mismatch is reported even when the interface is missing.
    vr::IVRPaths* paths = VRPathsRaw();
    if (!paths)
    {
        Log(ELogLevel::Error, "Path batch write of %zu records under %llu: no paths interface\n",
            m_vecWrites.size(), static_cast<unsigned long long>(root));
        return false;
    }
    // Only the call's overall result is checked; the per-record eSetError values stay in
    // m_vecWrites.
    return paths->WritePathBatch(root, m_vecWrites.data(), static_cast<uint32_t>(m_vecWrites.size())) ==
           vr::TrackedProp_Success;
}
} // namespace vr_internal
