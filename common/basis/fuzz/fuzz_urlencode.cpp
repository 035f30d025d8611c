// URL encoding of arbitrary bytes with each encoder: the output holds only
// kept characters and escapes, decodes back to the input, and a destination
// too small for the whole result receives an empty string, never a prefix
// and never a byte past its size (destinations are exact-size heap blocks).
#include "fuzz_check.h"
#include "strtools_public.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace
{
struct Encoder
{
    void (*pfnEncode)(char*, size_t, const char*, size_t);
    bool (*pfnNeedsEscape)(char);
    bool plusForSpace;
};

const Encoder s_encoders[] = {
    {V_URLEncode, CharNeedsEscape_Component, true},
    {V_URLEncodeNoPlusForSpace, CharNeedsEscape_Component, false},
    {V_URLEncodeFullPath, CharNeedsEscape_FullPath, false},
};

bool IsUpperHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const Encoder& encoder = s_encoders[data[0] % 3];
    const size_t smallSize = data[1];
    const std::string src(reinterpret_cast<const char*>(data + 2), size - 2);
    std::unique_ptr<char[]> source(new char[src.size()]);
    memcpy(source.get(), src.data(), src.size());

    // Three bytes per source byte plus the terminator always suffice.
    const size_t fullSize = src.size() * 3 + 1;
    std::unique_ptr<char[]> full(new char[fullSize]);
    encoder.pfnEncode(full.get(), fullSize, source.get(), src.size());
    const size_t length = strnlen(full.get(), fullSize);
    FUZZ_CHECK(length < fullSize);
    FUZZ_CHECK(src.empty() == (length == 0));

    // Every output byte is a kept character, '+' for a space under the plus
    // rule, or part of a '%' escape with upper-case hex digits.
    size_t sourceBytes = 0;
    for (size_t i = 0; i < length; ++sourceBytes)
    {
        const char c = full[i];
        if (c == '%')
        {
            FUZZ_CHECK(i + 2 < length && IsUpperHex(full[i + 1]) && IsUpperHex(full[i + 2]));
            const char decoded =
                static_cast<char>(iHexCharToInt(full[i + 1]) * 16 + iHexCharToInt(full[i + 2]));
            FUZZ_CHECK(encoder.pfnNeedsEscape(decoded) && !(decoded == ' ' && encoder.plusForSpace));
            i += 3;
        }
        else
        {
            FUZZ_CHECK(!encoder.pfnNeedsEscape(c) || (c == '+' && encoder.plusForSpace));
            i += 1;
        }
    }
    FUZZ_CHECK(sourceBytes == src.size());

    // Round trip through the matching decoder.
    std::unique_ptr<char[]> back(new char[length + 1]);
    auto decode = encoder.plusForSpace ? V_URLDecode : V_URLDecodeNoPlusForSpace;
    const size_t produced = decode(back.get(), length + 1, full.get(), length);
    FUZZ_CHECK(produced == src.size());
    FUZZ_CHECK(memcmp(back.get(), src.data(), produced) == 0);

    // All or nothing into a destination of arbitrary size.
    std::unique_ptr<char[]> small(new char[smallSize]);
    encoder.pfnEncode(small.get(), smallSize, source.get(), src.size());
    if (smallSize > 0)
    {
        const size_t smallLength = strnlen(small.get(), smallSize);
        FUZZ_CHECK(smallLength < smallSize);
        FUZZ_CHECK(smallLength == 0 ||
                   (smallLength == length && memcmp(small.get(), full.get(), length) == 0));
    }
    return 0;
}
