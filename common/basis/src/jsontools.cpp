/*
 * Reads JSON text from strings and files into Json::Value and converts parsed values into
 * booleans, vectors and the render-model setting. ParseJson turns the reader's errors and any
 * exception from the library into a message, and ReportParseFailure either hands that message to
 * the caller's string or logs it, returning k_nJsonReadParseFailed. MergeJsonValues overlays one
 * object onto another, recursing into members that are objects on both sides.
 */
#include "jsontools.h"

#include "logrouter.h"
#include "pathtools.h"

#include <strings.h>

#include <cstring>
#include <exception>
#include <stdexcept>

namespace
{
constexpr const char* kLibraryException = "exception thrown in JSON library";

// Parses `text`; on failure fills `message` with the reader's errors.
bool ParseJson(const std::string& text, Json::Value& out, std::string& message)
{
    try
    {
        Json::Reader reader;
        // The last argument asks the reader to collect comments.
        if (reader.parse(text.data(), text.data() + text.size(), out, true))
            return true;
        message = reader.getFormattedErrorMessages();
    }
    catch (const std::exception&)
    {
        message = kLibraryException;
    }
    return false;
}

int ReportParseFailure(const char* what, const std::string& subject, const std::string& message,
                       std::string* error)
{
    // A caller that supplies `error` gets the message instead of a log line.
    if (error)
        *error = message;
    else
        Log("Parsing of JSON %s \"%s\" failed: %s\n", what, subject.c_str(), message.c_str());
    return k_nJsonReadParseFailed;
}

bool EqualsIgnoreCase(const std::string& text, const char* word)
{
    // The length test comes first because strcasecmp stops at an embedded zero byte: a six-byte
    // string "true\0x" would otherwise match "true".
    return text.size() == strlen(word) && strcasecmp(text.c_str(), word) == 0;
}
} // namespace

int ReadJsonFromString(const std::string& text, Json::Value& out, std::string* error)
{
    // Empty text counts as success and leaves `out` untouched.
    if (text.empty())
        return k_nJsonReadOk;
    std::string message;
    if (ParseJson(text, out, message))
        return k_nJsonReadOk;
    return ReportParseFailure("string", text, message, error);
}

int ReadJsonFile(const std::string& path, Json::Value& out, std::string* error)
{
    if (!Path_Exists(path))
        return k_nJsonReadFileMissing;
    const std::string text = Path_ReadTextFile(path);
    if (text.empty())
    {
        // An empty file is an empty document; one that exists but cannot be
        // read (a directory, no permission) is a failure.
        if (GetFileLength(path.c_str()) == 0)
            return k_nJsonReadOk;
        return ReportParseFailure("file", path, "the file could not be read", error);
    }
    std::string message;
    if (ParseJson(text, out, message))
        return k_nJsonReadOk;
    return ReportParseFailure("file", path, message, error);
}

// Example: target {"a":{"x":1},"b":2} and source {"a":{"y":3},"b":{"z":4}} give
// {"a":{"x":1,"y":3},"b":{"z":4}}. A source that is not an object changes nothing, a scalar or
// array target is replaced as a whole, and a null target is filled member by member.
void MergeJsonValues(Json::Value& target, const Json::Value& source)
{
    if (!source.isObject())
        return;
    if (!target.isObject() && !target.isNull())
    {
        target = source;
        return;
    }
    for (const std::string& name : source.getMemberNames())
    {
        const Json::Value& from = source[name];
        Json::Value& to = target[name];
        if (from.isObject() && to.isObject())
            MergeJsonValues(to, from);
        else
            to = from;
    }
}

bool JsonValueToBoolOrDefault(const Json::Value& value, bool defaultValue)
{
    // Only the exact lowercase string "true" gives true; any other string, "TRUE" included, gives
    // false rather than the default, and numbers give the default.
    if (value.isBool())
        return value.asBool();
    if (value.isString())
        return value.asString() == "true";
    return defaultValue;
}

bool JsonValueToHMDVector3(const Json::Value& value, vr::HmdVector3_t& out, std::string* error)
{
    // The vector is zeroed first, so after a failure the elements before the bad one keep their
    // values: ["1","x",3] leaves {1,0,0}.
    out = vr::HmdVector3_t{{0.0f, 0.0f, 0.0f}};
    auto fail = [error](const char* message)
    {
        if (error)
            *error = message;
        return false;
    };
    if (!value.isArray())
        return fail("the value is not an array");
    if (value.size() != 3)
        return fail("the array does not have 3 elements");

    for (Json::ArrayIndex i = 0; i < 3; ++i)
    {
        const Json::Value& element = value[i];
        if (element.isNumeric())
        {
            out.v[i] = element.asFloat();
            continue;
        }
        if (element.isString())
        {
            // Text that is not a number, or overflows a float, is a conversion
            // failure like any other, not an exception for the caller.
            try
            {
                // std::stof reads a leading number and ignores the rest, so "1.5abc" gives 1.5; it
                // throws for text without a number or for a value that overflows a float.
                out.v[i] = std::stof(element.asString());
                continue;
            }
            catch (const std::exception&)
            {
            }
        }
        return fail("a value in the array could not be converted to a number");
    }
    return true;
}

ESimulateRenderModel JsonValueToESimulateRenderModel(const Json::Value& value)
{
    // empty() is also true for null and for empty arrays and objects, so these give NameOnly, and
    // so do numbers below; only false and unrecognised strings give None.
    if (value.empty())
        return ESimulateRenderModel::NameOnly;
    if (value.isBool())
        return value.asBool() ? ESimulateRenderModel::NameOnly : ESimulateRenderModel::None;
    if (value.isString())
    {
        const std::string text = value.asString();
        if (EqualsIgnoreCase(text, "true") || EqualsIgnoreCase(text, "name_only"))
            return ESimulateRenderModel::NameOnly;
        if (EqualsIgnoreCase(text, "full"))
            return ESimulateRenderModel::Full;
        return ESimulateRenderModel::None;
    }
    return ESimulateRenderModel::NameOnly;
}
