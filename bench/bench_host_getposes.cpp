// The host's pose request for 64 devices against a runtime that answers at
// once (it copies 64 prepared pose records), next to the bare copy of those
// 64 records: what remains is the host's own work per request (prediction
// interval, trace marker, validity checks and the conversion to column-major
// matrices), which should stay well under a microsecond per device.
#include "ambrix_internal.h"
#include "bench_ratios.h"
#include "nerinhost.h"
#include "systemtime.h"

#include <cstring>

namespace
{
// Answers every pose request with one memcpy of its prepared records. The bare-copy benchmark and
// the host's request therefore pay the same runtime cost, and the difference between them is the
// host's own work.
class CInstantSystem final : public vr::IVRSystem
{
public:
    CInstantSystem()
    {
        // Fills all 64 records. Element [r][c] of device i is i + r*4 + c; for example, device 2,
        // row 1, column 3 holds 2 + 4 + 3 = 9. The values differ from one another, so the
        // conversion to matrices copies real data.
        for (uint32_t i = 0; i < vr::k_unMaxTrackedDeviceCount; ++i)
        {
            vr::TrackedDevicePose_t& pose = m_poses[i];
            memset(&pose, 0, sizeof(pose));
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 4; ++c)
                    pose.mDeviceToAbsoluteTracking.m[r][c] = float(i + r * 4 + c);
            pose.eTrackingResult = vr::TrackingResult_Running_OK;
            // Devices 3, 7, 11 and so on fail this test, so 16 of the 64 records are invalid and
            // the host's validity checks take both branches.
            pose.bPoseIsValid = (i % 4) != 3; // a few invalid ones, as in real use
            pose.bDeviceIsConnected = true;
        }
    }
    bool PollNextEvent(vr::VREvent_t*, uint32_t) override { return false; }
    void GetDeviceToAbsoluteTrackingPose(vr::ETrackingUniverseOrigin, float, vr::TrackedDevicePose_t* poses,
                                         uint32_t count) override
    {
        // Copies the first count prepared records, so count must not exceed the size of m_poses.
        memcpy(poses, m_poses, sizeof(m_poses[0]) * count);
    }
    vr::ETrackedDeviceClass GetTrackedDeviceClass(vr::TrackedDeviceIndex_t) override
    {
        return vr::TrackedDeviceClass_HMD;
    }
    bool IsTrackedDeviceConnected(vr::TrackedDeviceIndex_t) override { return true; }
    vr::HmdMatrix44_t GetProjectionMatrix(vr::EVREye, float, float) override { return {}; }
    vr::HmdMatrix34_t GetEyeToHeadTransform(vr::EVREye) override { return {}; }
    bool ComputeDistortion(vr::EVREye, float, float, vr::DistortionCoordinates_t*) override { return false; }
    vr::HiddenAreaMesh_t GetHiddenAreaMesh(vr::EVREye, vr::EHiddenAreaMeshType) override { return {}; }

    vr::TrackedDevicePose_t m_poses[vr::k_unMaxTrackedDeviceCount];
};

// A global, so the capture-free factory lambda below can return its address.
CInstantSystem s_system;

void BM_BareCopyOf64PoseRecords(benchmark::State& state)
{
    vr::TrackedDevicePose_t out[vr::k_unMaxTrackedDeviceCount];
    for (auto _ : state)
    {
        s_system.GetDeviceToAbsoluteTrackingPose(vr::TrackingUniverseRawAndUncalibrated, 0.0f, out,
                                                 vr::k_unMaxTrackedDeviceCount);
        benchmark::DoNotOptimize(out);
        // Keeps the compiler from dropping the copy, since out is otherwise never read.
        benchmark::ClobberMemory();
    }
    // Counts devices, not requests, so the per-item time is the per-device cost that the goal is
    // stated in.
    state.SetItemsProcessed(int64_t(state.iterations()) * vr::k_unMaxTrackedDeviceCount);
}
BENCHMARK(BM_BareCopyOf64PoseRecords);

void BM_HostGetPoses64(benchmark::State& state)
{
    // Makes the host's interface lookup return s_system for the IVRSystem version and null for any
    // other version.
    vr_internal::InitInternalInterfaces(
        [](const char* version) -> void*
        {
            return strcmp(version, vr::IVRSystem::k_pchVersion) == 0 ? static_cast<vr::IVRSystem*>(&s_system)
                                                                     : nullptr;
        },
        false);
    INerinPoseProvider* provider = CNerinPoseProvider::GetInstance();
    glm::mat4 poses[vr::k_unMaxTrackedDeviceCount];
    bool valid[vr::k_unMaxTrackedDeviceCount];
    // The target is computed once before the loop, so every request asks for the same time point.
    const uint64_t target = GetSystemTimeInTicks() + 20000000;
    for (auto _ : state)
    {
        provider->GetPoses(poses, valid, vr::k_unMaxTrackedDeviceCount, target);
        benchmark::DoNotOptimize(poses);
        benchmark::DoNotOptimize(valid);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * vr::k_unMaxTrackedDeviceCount);
}
BENCHMARK(BM_HostGetPoses64);
} // namespace

int main(int argc, char** argv)
{
    // Pairs the host request (measured) with the bare copy (anchor).
    return bench::RunWithRatios(argc, argv,
                                {
                                    {"BM_HostGetPoses64", "BM_BareCopyOf64PoseRecords",
                                     "host cost per device well under 1 us (time / 64)"},
                                });
}
