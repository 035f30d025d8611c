// A scenario: what the sandbox runtime pretends the world looks like. The hub
// loads it from a JSON file and hands its text to every client library, which
// answers settings, properties, tracking, projection and eye queries from it.
// Both sides read it through LoadScenario, so a scenario the hub accepted is
// one every client understands. The file format is described in the
// sandbox's README.
#pragma once

#include "ambrix_api.h"

#include <json/json.h>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace hub
{
// One typed property value, stored as the bytes a property read copies out.
struct ScenarioProperty
{
    vr::PropertyTypeTag_t tag = vr::k_unInvalidPropertyTag;
    std::vector<uint8_t> bytes;
};

struct ScenarioDevice
{
    vr::ETrackedDeviceClass deviceClass = vr::TrackedDeviceClass_Invalid;
    bool bConnected = true;
    bool bPoseValid = true;
    vr::ETrackingResult trackingResult = vr::TrackingResult_Running_OK;
    vr::HmdMatrix34_t pose{};
    vr::HmdVector3_t velocity{};
    vr::HmdVector3_t angularVelocity{};
    std::map<vr::TrackedDeviceProperty_t, ScenarioProperty> properties;
};

// A radial lens model: r' = r (1 + k1 r^2 + k2 r^4) around `center`, each
// colour channel scaled by its own factor.
struct ScenarioDistortion
{
    float center[2] = {0.5f, 0.5f};
    float k1 = 0.0f;
    float k2 = 0.0f;
    float channelScale[3] = {1.0f, 1.0f, 1.0f};
};

struct ScenarioEye
{
    // Tangents of the half-angles: left, right, top, bottom.
    float projectionRaw[4] = {-1.0f, 1.0f, -1.0f, 1.0f};
    vr::HmdMatrix34_t eyeToHead{};
    vr::HmdMatrix33_t eyeMatrix33{};
    // Per mesh type (standard, inverse, line loop): vertices, three per
    // triangle (one per point for the line loop).
    std::array<std::vector<vr::HmdVector2_t>, 3> hiddenAreaMesh;
    ScenarioDistortion distortion;
};

struct Scenario
{
    std::string name;
    Json::Value settings{Json::objectValue};
    int32_t initError = 0;
    std::set<std::string> missingInterfaces;
    // 0: the hub's own start time.
    uint64_t runtimeBaseTicks = 0;
    // Post the device-activated event for every connected device to each
    // process that connects.
    bool bAnnounceDevices = true;
    std::vector<ScenarioDevice> devices;
    std::array<ScenarioEye, 2> eyes;
};

// Fills `out` from a scenario document. False with the reason (naming the
// offending key) in `*error` for anything malformed.
bool LoadScenario(const Json::Value& root, Scenario& out, std::string* error);
// Reads and checks a scenario file; `*raw` (when non-null) gets the document.
bool LoadScenarioFile(const std::string& path, Scenario& out, Json::Value* raw, std::string* error);

// The projection of an eye for the given clip planes.
vr::HmdMatrix44_t ComposeProjection(const float raw[4], float nearZ, float farZ);
// Applies the eye's lens model to the texture coordinates (u, v).
vr::DistortionCoordinates_t ComputeScenarioDistortion(const ScenarioDistortion& model, float u, float v);
} // namespace hub
