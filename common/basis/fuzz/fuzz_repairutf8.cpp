// UTF-8 repair of arbitrary bytes: the output is valid UTF-8 (it converts to
// UTF-16 and back unchanged and repairs to itself), every replaced byte
// becomes exactly one '?', and the answer agrees with the strict converter.
#include "fuzz_check.h"
#include "strtools_public.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* begin = reinterpret_cast<const char*>(data);
    std::string out = "stale";
    const bool clean = RepairUTF8(begin, begin + size, out);

    FUZZ_CHECK(out.size() == size);
    FUZZ_CHECK(clean == (out.compare(0, std::string::npos, begin, size) == 0));
    for (size_t i = 0; i < size; ++i)
        FUZZ_CHECK(out[i] == begin[i] || out[i] == '?');

    std::string again;
    FUZZ_CHECK(RepairUTF8(out, again));
    FUZZ_CHECK(again == out);

    FUZZ_CHECK(UTF16to8(UTF8to16(out)) == out);

    bool convertible = true;
    try
    {
        UTF8to16(std::string(begin, size));
    }
    catch (const std::range_error&)
    {
        convertible = false;
    }
    FUZZ_CHECK(convertible == clean);
    return 0;
}
