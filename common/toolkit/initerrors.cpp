/*
 * Turns runtime initialisation error values into text for logs and for messages shown to users.
 * Both public functions are a switch generated from an X-macro list. GetIDForVRInitError expands
 * VR_INIT_ERROR_LIST from the included header into one case per enumerator, and
 * GetEnglishStringForHmdError expands the English list defined here. Lookup falls through a chain:
 * English description, then identifier, then a formatted "Unknown error (n)". Every result is a
 * string literal except the last, which lives in a per-thread buffer.
 */
#include "initerrors.h"

#include <cstdio>

namespace
{
// English descriptions for user-facing messages, keyed by the enumerator name.
// Values without a row here are described by their identifier.
// clang-format off
#define VR_INIT_ERROR_ENGLISH_LIST(X) \
    X(None, "No Error (0)") \
    X(Init_InstallationNotFound, "Installation Not Found (100)") \
    X(Init_InstallationCorrupt, "Installation Corrupt (101)") \
    X(Init_VRPortalDLLNotFound, "vrportal Shared Lib Not Found (102)") \
    X(Init_FileNotFound, "File Not Found (103)") \
    X(Init_FactoryNotFound, "Factory Function Not Found (104)") \
    X(Init_InterfaceNotFound, "Interface Not Found (105)") \
    X(Init_InvalidInterface, "Invalid Interface (106)") \
    X(Init_UserConfigDirectoryInvalid, "User Config Directory Invalid (107)") \
    X(Init_HmdNotFound, "Hmd Not Found (108)") \
    X(Init_NotInitialized, "Not Initialized (109)") \
    X(Init_PathRegistryNotFound, "Installation path could not be located (110)") \
    X(Init_NoConfigPath, "Config path could not be located (111)") \
    X(Init_NoLogPath, "Log path could not be located (112)") \
    X(Init_PathRegistryNotWritable, "Unable to write path registry (113)") \
    X(Init_AppInfoInitFailed, "App info manager init failed (114)") \
    X(Init_Retry, "Internal Retry (115)") \
    X(Init_InitCanceledByUser, "User Canceled Init (116)") \
    X(Init_AnotherAppLaunching, "Another app was already launching (117)") \
    X(Init_SettingsInitFailed, "Settings manager init failed (118)") \
    X(Init_ShuttingDown, "VR system shutting down (119)") \
    X(Init_TooManyObjects, "Too many tracked objects (120)") \
    X(Init_NoServerForBackgroundApp, "Not starting vrhub for background app (121)") \
    X(Init_NotSupportedWithCompositor, "The requested interface is incompatible with the compositor and the compositor is running (122)") \
    X(Init_NotAvailableToUtilityApps, "This interface is not available to utility applications (123)") \
    X(Init_Internal, "vrhub internal error (124)") \
    X(Init_HmdDriverIdIsNone, "Hmd DriverId is invalid (125)") \
    X(Init_HmdNotFoundPresenceFailed, "Hmd Not Found Presence Failed (126)") \
    X(Init_VRStatusNotFound, "VR Status Not Found (127)") \
    X(Init_VRStatusStartupFailed, "VR Status startup failed (128)") \
    X(Init_LowPowerWatchdogNotSupported, "Low Power Watchdog Not Supported (129)") \
    X(Init_InvalidApplicationType, "Invalid Application Type (130)") \
    X(Init_NotAvailableToWatchdogApps, "Not available to watchdog apps (131)") \
    X(Init_WatchdogDisabledInSettings, "Watchdog disabled in settings (132)") \
    X(Init_VRDeckNotFound, "VR Deck Not Found (133)") \
    X(Init_VRDeckStartupFailed, "VR Deck startup failed (134)") \
    X(Init_VRLodgeNotFound, "VR Lodge Not Found (135)") \
    X(Init_VRLodgeStartupFailed, "VR lodge startup failed (136)") \
    X(Init_RebootingBusy, "Rebooting In Progress (137)") \
    X(Init_FirmwareUpdateBusy, "Firmware Update In Progress (138)") \
    X(Init_FirmwareRecoveryBusy, "Firmware Recovery In Progress (139)") \
    X(Init_USBServiceBusy, "USB Service Busy (140)") \
    X(Init_VRDeckServicePending, "VR Deck startup failed, vrwarden was pending for too long (160)") \
    X(Init_VRDeckServiceTimeout, "VR Deck startup failed, attempt to communicate with vrwarden timed out (161)") \
    X(Init_VRDeckServiceStopped, "VR Deck startup failed, vrwarden was stopped (162)") \
    X(Init_VRDeckAlreadyStarted, "VR Deck startup failed, vrdeck was already running (163)") \
    X(Init_VRDeckCopyFailed, "VR Deck startup failed, required files did not copy correctly (164)") \
    X(Init_VRDeckTokenFailure, "VR Deck startup failed, unable to create appropriate token (165)") \
    X(Init_VRDeckEnvironmentFailure, "VR Deck startup failed, unable to create appropriate environment (166)") \
    X(Init_VRDeckPathFailure, "VR Deck startup failed, path error (167)") \
    X(Driver_Failed, "Driver Failed (200)") \
    X(Driver_Unknown, "Driver Not Known (201)") \
    X(Driver_HmdUnknown, "HMD Not Known (202)") \
    X(Driver_NotLoaded, "Driver Not Loaded (203)") \
    X(Driver_RuntimeOutOfDate, "Driver runtime is out of date (204)") \
    X(Driver_HmdInUse, "HMD already in use by another application (205)") \
    X(Driver_NotCalibrated, "Device is not calibrated (206)") \
    X(Driver_CalibrationInvalid, "Device Calibration is invalid (207)") \
    X(Driver_HmdDisplayNotFound, "HMD detected over USB, but Monitor not found (208)") \
    X(Driver_TrackedDeviceInterfaceUnknown, "Driver Tracked Device Interface unknown (209)") \
    X(Driver_HmdDriverIdOutOfBounds, "Hmd DriverId is our of bounds (211)") \
    X(Driver_HmdDisplayMirrored, "HMD detected over USB, but Monitor may be mirrored instead of extended (212)") \
    X(Driver_HmdDisplayNotFoundLaptop, "On laptop, HMD detected over USB, but Monitor not found (213)") \
    X(Driver_PeerDriverNotInstalled, "The current HMD requires an additional driver that is not installed (214)") \
    X(Driver_WirelessHmdNotConnected, "A wireless HMD driver is present, but the wireless HMD has not connected yet (215)") \
    X(IPC_ServerInitFailed, "VR Hub Init Failed (300)") \
    X(IPC_ConnectFailed, "Connect to VR Hub Failed (301)") \
    X(IPC_SharedStateInitFailed, "Shared IPC State Init Failed (302)") \
    X(IPC_CompositorInitFailed, "Shared IPC Compositor Init Failed (303)") \
    X(IPC_MutexInitFailed, "Shared IPC Mutex Init Failed (304)") \
    X(IPC_Failed, "Shared IPC Failed (305)") \
    X(IPC_CompositorConnectFailed, "Shared IPC Compositor Connect Failed (306)") \
    X(IPC_CompositorInvalidConnectResponse, "Shared IPC Compositor Invalid Connect Response (307)") \
    X(IPC_ConnectFailedAfterMultipleAttempts, "Shared IPC Connect Failed After Multiple Attempts (308)") \
    X(IPC_ConnectFailedAfterTargetExited, "Shared IPC Connect Failed After Target Exited (309)") \
    X(IPC_NamespaceUnavailable, "Shared IPC Namespace Unavailable (310)") \
    X(Compositor_Failed, "Compositor failed to initialize (400)") \
    X(Compositor_D3D11HardwareRequired, "Compositor failed to find DX11 hardware (401)") \
    X(Compositor_FirmwareRequiresUpdate, "Compositor requires mandatory firmware update (402)") \
    X(Compositor_OverlayInitFailed, "Compositor initialization succeeded, but overlay init failed (403)") \
    X(Compositor_ScreenshotsInitFailed, "Compositor initialization succeeded, but screenshot init failed (404)") \
    X(Compositor_UnableToCreateDevice, "Compositor unable to create graphics device (405)") \
    X(Compositor_FailedToInitializeEncoder, "Driver unable to initialize video encoder (499)") \
    X(VendorSpecific_UnableToConnectToOculusRuntime, "Unable to connect to Oculus Runtime (1000)") \
    X(VendorSpecific_HmdFound_CantOpenDevice, "HMD found, but can not open device (1101)") \
    X(VendorSpecific_HmdFound_UnableToRequestConfigStart, "HMD found, but unable to request config (1102)") \
    X(VendorSpecific_HmdFound_NoStoredConfig, "HMD found, but no stored config (1103)") \
    X(VendorSpecific_HmdFound_ConfigTooBig, "HMD found, but config too big (1104)") \
    X(VendorSpecific_HmdFound_ConfigTooSmall, "HMD found, but config too small (1105)") \
    X(VendorSpecific_HmdFound_UnableToInitZLib, "HMD found, but unable to init ZLib (1106)") \
    X(VendorSpecific_HmdFound_CantReadFirmwareVersion, "HMD found, but problems with the data (1107)") \
    X(VendorSpecific_HmdFound_UnableToSendUserDataStart, "HMD found, but problems with the data (1108)") \
    X(VendorSpecific_HmdFound_UnableToGetUserDataStart, "HMD found, but problems with the data (1109)") \
    X(VendorSpecific_HmdFound_UnableToGetUserDataNext, "HMD found, but problems with the data (1110)") \
    X(VendorSpecific_HmdFound_UserDataAddressRange, "HMD found, but problems with the data (1111)") \
    X(VendorSpecific_HmdFound_UserDataError, "HMD found, but problems with the data (1112)") \
    X(VendorSpecific_HmdFound_ConfigFailedSanityCheck, "HMD found, but failed configuration check (1113)") \
    X(VendorSpecific_OculusRuntimeBadInstall, "Unable to connect to Oculus Runtime, possible bad install (1114)") \
    X(VendorSpecific_HmdFound_UnexpectedConfiguration_1, "HMD found, but problems with the data (1115)") \
    X(Quarn_QuarnInstallationNotFound, "Unable to find Quarn installation (2000)")
// clang-format on

// Text for values outside the list. The buffer is per thread, so that
// concurrent callers never see each other's text; it stays valid until the
// same thread formats another unknown value.
const char* FormatUnknownError(vr::EVRInitError error)
{
    // 128 bytes is ample. The fixed text, an int of at most 11 characters such as "-2147483648",
    // the closing parenthesis and the NUL need 28 bytes at most.
    thread_local char tl_szUnknownError[128];
    // snprintf bounds the write to the buffer and always NUL-terminates it. The cast gives %d the
    // int it expects, so a value of 999 gives "Unknown error (999)".
    snprintf(tl_szUnknownError, sizeof(tl_szUnknownError), "Unknown error (%d)", static_cast<int>(error));
    return tl_szUnknownError;
}
} // namespace

// Identifier lookup. A value matched by a generated case returns a literal; anything else leaves
// the switch and is formatted as unknown.
const char* GetIDForVRInitError(vr::EVRInitError error)
{
    switch (error)
    {
// Each row X(name, value) of the header's list becomes one case. Token pasting builds the label
// vr::VRInitError_##name, and #name stringizes the name so adjacent literals join. For example,
// IPC_ConnectFailed gives case vr::VRInitError_IPC_ConnectFailed: return
// "VRInitError_IPC_ConnectFailed". The second argument is not used.
#define VR_INIT_ERROR_ID_CASE(name, value)                                                                   \
    case vr::VRInitError_##name:                                                                             \
        return "VRInitError_" #name;
        // Because each row becomes a case label, two names sharing one value would be duplicate
        // cases, and the file would fail to compile.
        VR_INIT_ERROR_LIST(VR_INIT_ERROR_ID_CASE)
#undef VR_INIT_ERROR_ID_CASE
    }
    // Reached only for values with no case, since this switch has no default label.
    return FormatUnknownError(error);
}

// English lookup. Only the rows of the list above have cases; every other value, whether listed in
// the header or not, is handed to GetIDForVRInitError.
const char* GetEnglishStringForHmdError(vr::EVRInitError error)
{
    switch (error)
    {
// Same pattern as the identifier cases, but the row's text literal is returned as it stands, so
// the pointer has static storage and needs no copying.
#define VR_INIT_ERROR_ENGLISH_CASE(name, text)                                                               \
    case vr::VRInitError_##name:                                                                             \
        return text;
        // Every name in the English list must be an existing vr::VRInitError_ enumerator, or the
        // expansion fails to compile. Several rows share one description, such as the seven that
        // read "HMD found, but problems with the data", so only the number in parentheses tells
        // them apart.
        VR_INIT_ERROR_ENGLISH_LIST(VR_INIT_ERROR_ENGLISH_CASE)
#undef VR_INIT_ERROR_ENGLISH_CASE
    default:
        // The explicit default makes the fallback below the single exit for every value without an
        // English row.
        break;
    }
    // Second step of the chain. A value absent from the English list but present in the header's
    // list comes back as its identifier. A value in neither, say 999, comes back as "Unknown error
    // (999)".
    return GetIDForVRInitError(error);
}
