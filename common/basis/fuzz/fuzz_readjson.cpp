// JSON reading on arbitrary text: the reader never crashes or lets an
// exception escape, and whatever it accepts can be written and read back.
// The parsed value is also fed through the merge and conversion helpers.
#include "jsontools.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{
void Check(bool condition)
{
    if (!condition)
        abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Json::Value value;
    std::string error;
    const int result = ReadJsonFromString(text, value, &error);
    Check(result == k_nJsonReadOk || result == k_nJsonReadParseFailed);
    if (result != k_nJsonReadOk)
    {
        Check(!error.empty());
        return 0;
    }

    Json::StreamWriterBuilder writer;
    const std::string written = Json::writeString(writer, value);
    Json::Value reread;
    Check(ReadJsonFromString(written, reread, &error) == k_nJsonReadOk);

    vr::HmdVector3_t vector;
    JsonValueToHMDVector3(value, vector, &error);
    JsonValueToBoolOrDefault(value, true);
    JsonValueToESimulateRenderModel(value);

    Json::Value merged(Json::objectValue);
    MergeJsonValues(merged, value);
    MergeJsonValues(merged, reread);
    if (value.isObject())
    {
        for (const std::string& name : value.getMemberNames())
        {
            JsonValueToHMDVector3(value[name], vector, nullptr);
            JsonValueToESimulateRenderModel(value[name]);
        }
    }
    return 0;
}
