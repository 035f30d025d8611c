/*
 * Parses a scenario JSON document into a Scenario value, checking the type and shape of each
 * member and stopping at the first problem with a "where: what" message. LoadScenario first resets
 * the output to defaults, including identity eye matrices, and then reads each optional top-level
 * member; a member that is absent keeps its default. Devices and eyes go through ReadDevice and
 * ReadEye, which build on the small readers for floats, matrices, booleans, typed properties and
 * meshes. LoadScenarioFile reads the file with ReadJsonFile and hands the parsed root to
 * LoadScenario. The last two functions build a projection matrix from an eye's raw extents and
 * evaluate the eye's radial distortion model.
 */
#include "scenario.h"

#include "jsontools.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace hub
{
namespace
{
// Writes "where: what" only when the caller passed an error string, and always returns false, so
// each reader can end with `return Fail(...)`.
bool Fail(std::string* error, const std::string& where, const std::string& what)
{
    if (error)
        *error = where + ": " + what;
    return false;
}

bool ReadFloat(const Json::Value& value, float& out)
{
    if (!value.isNumeric())
        return false;
    const double d = value.asDouble();
    // Rejects NaN, infinities and magnitudes above 3.0e38, which is just under float's largest
    // value, so the narrowing cast below cannot overflow; 1e39, for example, is refused.
    if (!std::isfinite(d) || std::fabs(d) > 3.0e38)
        return false;
    out = static_cast<float>(d);
    return true;
}

// The array length must equal `count` exactly and `out` must hold `count` floats; on failure, the
// elements read before the bad one are already written.
bool ReadFloats(const Json::Value& value, float* out, unsigned count)
{
    if (!value.isArray() || value.size() != count)
        return false;
    for (unsigned i = 0; i < count; ++i)
        if (!ReadFloat(value[i], out[i]))
            return false;
    return true;
}

// A row-major matrix given as `rows` arrays of `columns` numbers.
bool ReadMatrix(const Json::Value& value, float* out, unsigned rows, unsigned columns)
{
    // Row r is written starting at out + r * columns; for a 3x4 pose, row 2 starts at out + 8.
    if (!value.isArray() || value.size() != rows)
        return false;
    for (unsigned r = 0; r < rows; ++r)
        if (!ReadFloats(value[r], out + r * columns, columns))
            return false;
    return true;
}

std::string MatrixShape(unsigned rows, unsigned columns)
{
    return "expected " + std::to_string(rows) + " rows of " + std::to_string(columns) + " finite numbers";
}

bool ReadBool(const Json::Value& object, const char* key, bool& out, const std::string& where,
              std::string* error)
{
    // A missing key is not an error and leaves `out` as it was, so the caller's default survives;
    // a key that is present but not a bool fails with the path where.key.
    if (!object.isMember(key))
        return true;
    if (!object[key].isBool())
        return Fail(error, where + "." + key, "expected true or false");
    out = object[key].asBool();
    return true;
}

template <typename T>
void StoreBytes(ScenarioProperty& property, vr::PropertyTypeTag_t tag, const T& value)
{
    // Copies the raw bytes of `value`, so the byte count follows T: a double stores 8 bytes and a
    // uint8_t stores 1.
    property.tag = tag;
    property.bytes.resize(sizeof(T));
    memcpy(property.bytes.data(), &value, sizeof(T));
}

// A property value: a number is a float, text a string, true/false a bool;
// {"type": "int32"|"uint64"|"double"|"float"|"bool"|"string", "value": v}
// names the type.
bool ReadProperty(const Json::Value& value, ScenarioProperty& out, const std::string& where,
                  std::string* error)
{
    std::string type;
    const Json::Value* pValue = &value;
    // The typed object form names the type explicitly; a bare value has its type inferred. A bare
    // number always becomes a float, so an integer property must use the typed form to keep its
    // full value.
    if (value.isObject())
    {
        if (!value["type"].isString() || !value.isMember("value"))
            return Fail(error, where, "a typed property needs \"type\" (text) and \"value\"");
        type = value["type"].asString();
        pValue = &value["value"];
    }
    else if (value.isNumeric())
        type = "float";
    else if (value.isString())
        type = "string";
    else if (value.isBool())
        type = "bool";
    else
        return Fail(error, where, "expected a number, text, true/false or a typed value");

    const Json::Value& v = *pValue;
    if (type == "float")
    {
        float f = 0.0f;
        if (!ReadFloat(v, f))
            return Fail(error, where, "expected a finite number");
        StoreBytes(out, vr::k_unFloatPropertyTag, f);
    }
    else if (type == "double")
    {
        if (!v.isNumeric())
            return Fail(error, where, "expected a number");
        StoreBytes(out, vr::k_unDoublePropertyTag, v.asDouble());
    }
    else if (type == "int32")
    {
        if (!v.isInt())
            return Fail(error, where, "expected a 32-bit integer");
        // isInt accepts only values that fit in a signed 32-bit integer, so the cast cannot
        // truncate.
        StoreBytes(out, vr::k_unInt32PropertyTag, static_cast<int32_t>(v.asInt()));
    }
    else if (type == "uint64")
    {
        if (!v.isUInt64())
            return Fail(error, where, "expected an unsigned 64-bit integer");
        StoreBytes(out, vr::k_unUint64PropertyTag, static_cast<uint64_t>(v.asUInt64()));
    }
    else if (type == "bool")
    {
        if (!v.isBool())
            return Fail(error, where, "expected true or false");
        // A bool is stored as a single byte holding 0 or 1.
        StoreBytes(out, vr::k_unBoolPropertyTag, static_cast<uint8_t>(v.asBool() ? 1 : 0));
    }
    else if (type == "string")
    {
        if (!v.isString())
            return Fail(error, where, "expected text");
        // A string is stored with a terminating zero byte, so "abc" takes 4 bytes.
        const std::string text = v.asString();
        out.tag = vr::k_unStringPropertyTag;
        out.bytes.assign(text.begin(), text.end());
        out.bytes.push_back(0);
    }
    else
        return Fail(error, where, "unknown property type \"" + type + "\"");
    return true;
}

bool ReadDeviceClass(const Json::Value& value, vr::ETrackedDeviceClass& out)
{
    static const std::map<std::string, vr::ETrackedDeviceClass> s_names = {
        {"invalid", vr::TrackedDeviceClass_Invalid},
        {"hmd", vr::TrackedDeviceClass_HMD},
        {"controller", vr::TrackedDeviceClass_Controller},
        {"tracker", vr::TrackedDeviceClass_GenericTracker},
        {"reference", vr::TrackedDeviceClass_TrackingReference},
    };
    // The integers 0 through 4 are cast straight to the enum without a table lookup, and any other
    // integer is refused; text is looked up in s_names.
    if (value.isInt() && value.asInt() >= 0 && value.asInt() <= 4)
    {
        out = static_cast<vr::ETrackedDeviceClass>(value.asInt());
        return true;
    }
    if (!value.isString())
        return false;
    auto it = s_names.find(value.asString());
    if (it == s_names.end())
        return false;
    out = it->second;
    return true;
}

bool ReadDevice(const Json::Value& value, ScenarioDevice& out, const std::string& where, std::string* error)
{
    if (!value.isObject())
        return Fail(error, where, "expected an object");
    // Members that are absent leave the matching fields of `out` unchanged, so the caller's
    // default-constructed device supplies them.
    if (value.isMember("class") && !ReadDeviceClass(value["class"], out.deviceClass))
        return Fail(
            error, where + ".class",
            "expected 0-4 or one of \"invalid\", \"hmd\", \"controller\", \"tracker\", \"reference\"");
    if (!ReadBool(value, "connected", out.bConnected, where, error) ||
        !ReadBool(value, "poseValid", out.bPoseValid, where, error))
        return false;
    if (value.isMember("trackingResult"))
    {
        if (!value["trackingResult"].isInt())
            return Fail(error, where + ".trackingResult", "expected an integer");
        out.trackingResult = static_cast<vr::ETrackingResult>(value["trackingResult"].asInt());
    }
    // The pose is reset to identity, with zero translation, before it is read, so a device that
    // has no "pose" ends up at the origin.
    out.pose = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
    if (value.isMember("pose") && !ReadMatrix(value["pose"], &out.pose.m[0][0], 3, 4))
        return Fail(error, where + ".pose", MatrixShape(3, 4));
    if (value.isMember("velocity") && !ReadFloats(value["velocity"], out.velocity.v, 3))
        return Fail(error, where + ".velocity", "expected 3 finite numbers");
    if (value.isMember("angularVelocity") && !ReadFloats(value["angularVelocity"], out.angularVelocity.v, 3))
        return Fail(error, where + ".angularVelocity", "expected 3 finite numbers");
    if (value.isMember("properties"))
    {
        const Json::Value& properties = value["properties"];
        if (!properties.isObject())
            return Fail(error, where + ".properties", "expected an object keyed by property number");
        for (const std::string& key : properties.getMemberNames())
        {
            char* end = nullptr;
            // The key must be a complete decimal number from 0 to INT32_MAX. "12a" fails because
            // `end` stops at 'a', "" fails through key.empty(), and "-1" fails the range test. "7"
            // and "07" both map to id 7, and whichever is read later replaces the other.
            const long id = strtol(key.c_str(), &end, 10);
            if (key.empty() || *end != '\0' || id < 0 || id > INT32_MAX)
                return Fail(error, where + ".properties." + key, "the key must be a property number");
            // operator[] creates the map entry before it is parsed; if parsing fails, a partly
            // filled entry remains, but the whole load fails anyway.
            if (!ReadProperty(properties[key], out.properties[static_cast<int32_t>(id)],
                              where + ".properties." + key, error))
                return false;
        }
    }
    return true;
}

bool ReadMesh(const Json::Value& value, std::vector<vr::HmdVector2_t>& out, bool bTriangles,
              const std::string& where, std::string* error)
{
    if (!value.isArray())
        return Fail(error, where, "expected an array of [x, y] points");
    // The vector is cleared first, so a mesh given in the scenario replaces any earlier points
    // rather than appending to them.
    out.clear();
    for (const Json::Value& point : value)
    {
        vr::HmdVector2_t v{};
        if (!ReadFloats(point, v.v, 2))
            return Fail(error, where, "expected an array of [x, y] points");
        out.push_back(v);
    }
    // Triangle lists must have a multiple of 3 points; for example, 6 points make two triangles
    // and 7 are refused. Line loops have no such rule.
    if (bTriangles && out.size() % 3 != 0)
        return Fail(error, where, "a triangle list needs a multiple of 3 points");
    return true;
}

bool ReadEye(const Json::Value& value, ScenarioEye& out, const std::string& where, std::string* error)
{
    if (!value.isObject())
        return Fail(error, where, "expected an object");
    if (value.isMember("projectionRaw") && !ReadFloats(value["projectionRaw"], out.projectionRaw, 4))
        return Fail(error, where + ".projectionRaw", "expected 4 finite numbers: left, right, top, bottom");
    // The check applies to whatever extents `out` holds, including the defaults when
    // "projectionRaw" is absent. Equal extents would make ComposeProjection divide by zero.
    if (out.projectionRaw[0] == out.projectionRaw[1] || out.projectionRaw[2] == out.projectionRaw[3])
        return Fail(error, where + ".projectionRaw", "left must differ from right and top from bottom");
    if (value.isMember("eyeToHead") && !ReadMatrix(value["eyeToHead"], &out.eyeToHead.m[0][0], 3, 4))
        return Fail(error, where + ".eyeToHead", MatrixShape(3, 4));
    if (value.isMember("eyeMatrix33") && !ReadMatrix(value["eyeMatrix33"], &out.eyeMatrix33.m[0][0], 3, 3))
        return Fail(error, where + ".eyeMatrix33", MatrixShape(3, 3));
    if (value.isMember("hiddenAreaMesh"))
    {
        const Json::Value& meshes = value["hiddenAreaMesh"];
        if (!meshes.isObject())
            return Fail(error, where + ".hiddenAreaMesh", "expected an object");
        // Index 0, 1 or 2 selects both the key and the hiddenAreaMesh slot. Only index 2, the line
        // loop, is exempt from the multiple-of-3 rule.
        static const char* const s_keys[3] = {"standard", "inverse", "lineLoop"};
        for (int type = 0; type < 3; ++type)
            if (meshes.isMember(s_keys[type]) &&
                !ReadMesh(meshes[s_keys[type]], out.hiddenAreaMesh[type], type != 2,
                          where + ".hiddenAreaMesh." + s_keys[type], error))
                return false;
    }
    if (value.isMember("distortion"))
    {
        const Json::Value& d = value["distortion"];
        const std::string at = where + ".distortion";
        if (!d.isObject())
            return Fail(error, at, "expected an object");
        if (d.isMember("center") && !ReadFloats(d["center"], out.distortion.center, 2))
            return Fail(error, at + ".center", "expected 2 finite numbers");
        // Unlike center and channelScale, which keep their prior values when absent, k1 and k2 are
        // set to 0 whenever a "distortion" object is given without "k".
        float k[2] = {0.0f, 0.0f};
        if (d.isMember("k") && !ReadFloats(d["k"], k, 2))
            return Fail(error, at + ".k", "expected 2 finite numbers");
        out.distortion.k1 = k[0];
        out.distortion.k2 = k[1];
        if (d.isMember("channelScale") && !ReadFloats(d["channelScale"], out.distortion.channelScale, 3))
            return Fail(error, at + ".channelScale", "expected 3 finite numbers");
    }
    return true;
}
} // namespace

bool LoadScenario(const Json::Value& root, Scenario& out, std::string* error)
{
    // The reset and the identity eye matrices are applied before the root is checked, so even a
    // failed load leaves `out` in its default state rather than holding stale data.
    out = Scenario();
    for (auto& eye : out.eyes)
    {
        eye.eyeToHead = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
        eye.eyeMatrix33 = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    }
    if (!root.isObject())
        return Fail(error, "scenario", "expected a JSON object");
    // Any Json::Exception thrown while reading the members becomes an ordinary error message
    // instead of propagating to the caller.
    try
    {
        if (root.isMember("name"))
        {
            if (!root["name"].isString())
                return Fail(error, "name", "expected text");
            out.name = root["name"].asString();
        }
        if (root.isMember("settings"))
        {
            const Json::Value& settings = root["settings"];
            if (!settings.isObject())
                return Fail(error, "settings", "expected an object of sections");
            // Every section must be an object, but the keys inside the sections are not checked;
            // the settings value is kept exactly as given.
            for (const std::string& section : settings.getMemberNames())
                if (!settings[section].isObject())
                    return Fail(error, "settings." + section, "a section must be an object");
            out.settings = settings;
        }
        if (root.isMember("initError"))
        {
            if (!root["initError"].isInt())
                return Fail(error, "initError", "expected an init error number");
            out.initError = root["initError"].asInt();
        }
        if (root.isMember("missingInterfaces"))
        {
            const Json::Value& missing = root["missingInterfaces"];
            if (!missing.isArray())
                return Fail(error, "missingInterfaces", "expected an array of interface versions");
            for (const Json::Value& version : missing)
            {
                if (!version.isString())
                    return Fail(error, "missingInterfaces", "expected an array of interface versions");
                // A set is used, so duplicate versions collapse into one entry.
                out.missingInterfaces.insert(version.asString());
            }
        }
        if (root.isMember("runtimeBaseTicks"))
        {
            if (!root["runtimeBaseTicks"].isUInt64())
                return Fail(error, "runtimeBaseTicks", "expected a tick count (0: the hub's start time)");
            out.runtimeBaseTicks = root["runtimeBaseTicks"].asUInt64();
        }
        if (!ReadBool(root, "announceDevices", out.bAnnounceDevices, "scenario", error))
            return false;
        if (root.isMember("devices"))
        {
            const Json::Value& devices = root["devices"];
            // The device count is capped at k_unMaxTrackedDeviceCount, and each device's position
            // in the array becomes its index in out.devices.
            if (!devices.isArray() || devices.size() > vr::k_unMaxTrackedDeviceCount)
                return Fail(error, "devices",
                            "expected an array of at most " + std::to_string(vr::k_unMaxTrackedDeviceCount) +
                                " devices");
            // The resize supplies default-constructed devices, which ReadDevice then overwrites
            // only for the members that are present.
            out.devices.resize(devices.size());
            for (Json::ArrayIndex i = 0; i < devices.size(); ++i)
                if (!ReadDevice(devices[i], out.devices[i], "devices[" + std::to_string(i) + "]", error))
                    return false;
        }
        if (root.isMember("eyes"))
        {
            const Json::Value& eyes = root["eyes"];
            // Exactly two eyes are required; index 0 is the left eye and index 1 the right.
            if (!eyes.isArray() || eyes.size() != 2)
                return Fail(error, "eyes", "expected an array of two eyes (left, right)");
            for (Json::ArrayIndex i = 0; i < 2; ++i)
                if (!ReadEye(eyes[i], out.eyes[i], "eyes[" + std::to_string(i) + "]", error))
                    return false;
        }
    }
    catch (const Json::Exception& e)
    {
        return Fail(error, "scenario", std::string("exception thrown in JSON library: ") + e.what());
    }
    return true;
}

bool LoadScenarioFile(const std::string& path, Scenario& out, Json::Value* raw, std::string* error)
{
    Json::Value root;
    std::string reason;
    const int result = ReadJsonFile(path, root, &reason);
    // A missing file is reported as "no such file". Other read failures use ReadJsonFile's reason,
    // or a generic message when that reason is empty.
    if (result == k_nJsonReadFileMissing)
        return Fail(error, path, "no such file");
    if (result != k_nJsonReadOk)
        return Fail(error, path, reason.empty() ? "cannot be read" : reason);
    std::string detail;
    if (!LoadScenario(root, out, &detail))
        return Fail(error, path, detail);
    // The raw document is handed back only after the scenario has loaded successfully.
    if (raw)
        *raw = std::move(root);
    return true;
}

// Builds a 4x4 projection from the left, right, top and bottom extents. For example, raw {-1, 1,
// -1, 1} with near 0.1 and far 100 gives idx = idy = 0.5, so m00 = m11 = 1 and m02 = m12 = 0.
// Depth is 99.9, so m22 = -100/99.9 ≈ -1.001 and m23 = -10/99.9 ≈ -0.1001, while m32 = -1.
vr::HmdMatrix44_t ComposeProjection(const float raw[4], float nearZ, float farZ)
{
    const float left = raw[0], right = raw[1], top = raw[2], bottom = raw[3];
    const float idx = 1.0f / (right - left);
    // Nothing here guards against right == left or bottom == top; for eyes loaded from a scenario,
    // ReadEye has already refused equal extents.
    const float idy = 1.0f / (bottom - top);
    const float sx = right + left;
    const float sy = bottom + top;
    const float depth = farZ - nearZ;
    vr::HmdMatrix44_t m{};
    m.m[0][0] = 2.0f * idx;
    m.m[0][2] = sx * idx;
    m.m[1][1] = 2.0f * idy;
    m.m[1][2] = sy * idy;
    // When near equals far, the depth is 0, and the fixed values -1 and 0 are used instead of
    // dividing by zero.
    m.m[2][2] = depth != 0.0f ? -farZ / depth : -1.0f;
    m.m[2][3] = depth != 0.0f ? -farZ * nearZ / depth : 0.0f;
    m.m[3][2] = -1.0f;
    return m;
}

// Scales the offset from the center by 1 + k1·r² + k2·r⁴ and then by each channel's factor. For
// example, center (0.5, 0.5), k1 = 0.1, k2 = 0 and u = v = 1 give dx = dy = 0.5, r2 = 0.5 and
// radial = 1.05; with a channel scale of 1, both coordinates become 0.5 + 0.5 × 1.05 = 1.025.
vr::DistortionCoordinates_t ComputeScenarioDistortion(const ScenarioDistortion& model, float u, float v)
{
    const float dx = u - model.center[0];
    const float dy = v - model.center[1];
    const float r2 = dx * dx + dy * dy;
    const float radial = 1.0f + model.k1 * r2 + model.k2 * r2 * r2;
    float* channels[3];
    vr::DistortionCoordinates_t out{};
    // Collecting the three channel arrays in pointers lets one loop fill red, green and blue in
    // that order, using channelScale[0], [1] and [2].
    channels[0] = out.rfRed;
    channels[1] = out.rfGreen;
    channels[2] = out.rfBlue;
    for (int c = 0; c < 3; ++c)
    {
        const float scale = radial * model.channelScale[c];
        channels[c][0] = model.center[0] + dx * scale;
        channels[c][1] = model.center[1] + dy * scale;
    }
    return out;
}
} // namespace hub
