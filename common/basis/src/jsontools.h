// Helpers over the JSON document model: reading a document from a string or a
// file with one way of reporting errors, deep-merging objects, and the lenient
// conversions settings files need (booleans, 3-vectors, render-model
// simulation mode). Exceptions of the JSON library never leave these
// functions.
#pragma once

#include "vrtypes.h"

#include <json/json.h>

#include <cstdint>
#include <string>

// Results of ReadJsonFromString and ReadJsonFile.
constexpr int k_nJsonReadOk = 0;
constexpr int k_nJsonReadFileMissing = 1;
constexpr int k_nJsonReadParseFailed = 2;

// 0 when `text` is empty (`out` untouched) or parsed into `out`; 2 when it
// could not be parsed. The error text goes to `*error` when `error` is
// non-null, otherwise into the log.
int ReadJsonFromString(const std::string& text, Json::Value& out, std::string* error);

// 1 when the file does not exist; 2 when it exists but cannot be read;
// otherwise as ReadJsonFromString over the file's text.
int ReadJsonFile(const std::string& path, Json::Value& out, std::string* error);

// Deep merge: every member of `source` is copied into `target`, except that
// members that are objects on both sides are merged recursively. Members only
// in `target` stay; arrays are replaced, not merged. A `target` that is not
// an object (nor null) becomes a copy of `source`; a `source` that is not an
// object changes nothing.
void MergeJsonValues(Json::Value& target, const Json::Value& source);

// A boolean gives its value; a string is true exactly when it is "true";
// anything else gives `defaultValue`.
bool JsonValueToBoolOrDefault(const Json::Value& value, bool defaultValue);

// An array of exactly three numbers or numeric strings. `out` is zeroed first;
// on failure the reason goes to `*error` (when non-null) and the result is
// false, with the components converted so far kept.
bool JsonValueToHMDVector3(const Json::Value& value, vr::HmdVector3_t& out, std::string* error);

enum class ESimulateRenderModel : int32_t
{
    None = 0,
    NameOnly = 1,
    Full = 2,
};

// Empty values, numbers, non-empty containers, true, "true" and "name_only"
// mean NameOnly; "full" means Full; false and any other text mean None.
// Texts are compared ignoring letter case.
ESimulateRenderModel JsonValueToESimulateRenderModel(const Json::Value& value);
