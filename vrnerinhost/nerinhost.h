// The host side of the frame-pipeline library libnerin.so. The library is
// not linked: its 27 entries are global function pointers named after the
// library's symbols, bound on the first instance creation and unbound when
// the last instance is destroyed, so the library is only in memory while the
// host uses it. CNerinHost drives the library through those pointers (display
// and motion-estimator choice, start, stop, runtime events, debug commands)
// and forwards the process log to the runtime's open consoles;
// CNerinPoseProvider answers the library's questions about poses and display
// geometry from the runtime's interfaces, converted to glm's column-major
// matrices.
#pragma once

#include "nerin_api.h"
#include "vrlog.h"
#include "vrmailbox.h"

#include <json/json.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Library binding

#define NERIN_DECLARE_POINTER(name, ret, params) extern PFN_##name name;
NERIN_ENTRY_LIST(NERIN_DECLARE_POINTER)
#undef NERIN_DECLARE_POINTER

// What NERIN_CreateInstance and NERIN_DestroyInstance point at. The first
// create loads "libnerin.so" (RTLD_NOW, through the loader's search path) and
// binds every entry; -1 when it cannot be loaded or an entry is missing. A
// successful create counts an instance, a successful destroy uncounts it, and
// the destroy that brings the count to 0 unloads the library and unbinds the
// entries again. Destroy without a loaded library returns -1.
NerinResult LoadAndCreateInstance(NerinInstance* instance);
NerinResult DestroyInstanceAndUnload(NerinInstance instance);

namespace nerinhost_detail
{
// Instances created through the binding and not yet destroyed.
int32_t LiveInstanceCount();
// The library is loaded and its entries bound.
bool BLibraryLoaded();
// The time stamp of a history dump's file names, "%Y-%m-%d-%p_%I_%M_%S".
std::string FormatDumpTimeStamp(const std::tm& localTime);
// The prefix the image writer currently puts before "-<id>.png".
std::string GetWriteImagePrefix();
// The image writer handed to the library with each dump.
void WriteImage(uint64_t id, uint32_t width, uint32_t height, uint32_t extra, const uint8_t* pixels);
} // namespace nerinhost_detail

// ---------------------------------------------------------------------------
// Pose provider

// Row-major runtime matrices to glm's column-major layout.
glm::mat4 ConvertAffineToMat4(const vr::HmdMatrix34_t& m);
glm::mat4 ConvertToMat4(const vr::HmdMatrix44_t& m);
// The eye matrix: the affine `eyeToHead` applied after the rotation
// `eyeRotation` (upper-left 3x3 = A * B, translation of A, last row 0 0 0 1).
glm::mat4 ComposeEyeMatrix(const vr::HmdMatrix34_t& eyeToHead, const vr::HmdMatrix33_t& eyeRotation);

// The process's pose provider, registered with the library as "Host". It
// keeps no state; the library may call it from any thread, concurrently.
class CNerinPoseProvider final : public INerinPoseProvider
{
public:
    static INerinPoseProvider* GetInstance();

    NerinResult GetPoses(glm::mat4* poses, bool* valid, uint32_t count, uint64_t targetTicks) override;
    NerinResult GetHmdDetails(HmdDetails_t* details) override;
    glm::mat4 GetFullscreenApplicationProjectionMatrix(vr::EVREye eye) override;
    vr::HiddenAreaMesh_t GetHiddenAreaMesh(vr::EVREye eye, vr::EHiddenAreaMeshType type) override;
    bool ComputeDistortion(vr::EVREye eye, float u, float v,
                           vr::DistortionCoordinates_t* coordinates) override;
};

// The frame-info callback: the headset's display timing properties 2001 and
// 2042. Leaves `info` alone when device 0 is not a headset.
void GetDisplayFrameInfo(DisplayFrameInfo_t* info);

// ---------------------------------------------------------------------------
// Host object

class CNerinHost : public ILogListener
{
public:
    CNerinHost();
    virtual ~CNerinHost();
    CNerinHost(const CNerinHost&) = delete;
    CNerinHost& operator=(const CNerinHost&) = delete;

    // Creates the library instance, registers `logSink` (when it holds a
    // target) and the pose provider, chooses display and motion estimator,
    // initialises the library and opens the debug mailbox. Stops at the first
    // library failure and returns it; what was created stays for Shutdown.
    NerinResult Initialize(const NerinLogCallback& logSink);
    // The first display subsystem, in the library's order, whose first
    // connected display can be acquired and set to its first mode. -210 when
    // the library offers none, -211 when none works.
    NerinResult SelectDisplay();
    // The first motion estimator the library can create; -224 when none.
    NerinResult SelectMotionEstimator();
    bool InitializeMailbox();
    bool Run();
    bool Stop();
    // One main-loop pass: runtime events, then mailbox messages. False once
    // the runtime asked the process to quit.
    bool Update();
    // Releases estimator, display, factory and instance, in that order, after
    // shutting the library down. Does nothing when no instance was created.
    void Shutdown();

    void OnConsoleOpened(uint64_t consoleId);
    void OnConsoleClosed(uint64_t consoleId);
    void LogMessage(uint64_t consoleId, const char* logName, uint32_t timestampMs, ELogLevel level,
                    const char* text) override;

    void OnMbox_DumpHistory(const Json::Value& message);
    void OnMbox_GetDebugCommands(const Json::Value& message);

    NerinInstance GetInstanceHandle() const { return m_instance; }
    NerinDisplayFactory GetDisplayFactory() const { return m_displayFactory; }
    NerinDisplay GetDisplay() const { return m_display; }
    NerinMotionEstimator GetMotionEstimator() const { return m_motionEstimator; }
    const std::vector<uint64_t>& GetOpenConsoles() const { return m_vecOpenConsoles; }
    const CVRMailbox& GetMailbox() const { return m_mailbox; }

private:
    NerinInstance m_instance = 0;
    NerinDisplayFactory m_displayFactory = 0;
    NerinDisplay m_display = 0;
    NerinMotionEstimator m_motionEstimator = 0;
    std::vector<uint64_t> m_vecOpenConsoles;
    CVRMailbox m_mailbox;
};
