// URL decoding of arbitrary bytes into destinations of every interesting size:
// never a write past the given size (the destination is an exact-size heap
// block), always a terminated result, the same text as a straightforward
// model of the decoding rules, and the same result when decoding in place.
#include "fuzz_check.h"
#include "strtools_public.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace
{
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The decoding rules written out plainly, without any buffer handling.
std::string ModelDecode(const std::string& in, bool plusIsSpace)
{
    std::string out;
    for (size_t i = 0; i < in.size();)
    {
        if (in[i] == '+' && plusIsSpace)
        {
            out += ' ';
            i += 1;
        }
        else if (in[i] != '%')
        {
            out += in[i];
            i += 1;
        }
        else if (i + 2 >= in.size())
        {
            break;
        }
        else if (HexValue(in[i + 1]) >= 0 && HexValue(in[i + 2]) >= 0)
        {
            out += static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
            i += 3;
        }
        else
        {
            out.append(in, i, 3);
            i += 3;
        }
    }
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    const bool plusIsSpace = (control & 1) != 0;
    const std::string src(reinterpret_cast<const char*>(data + 1), size - 1);

    // Destination sizes around the source length, where the edge cases live.
    size_t dstSize;
    switch ((control >> 1) % 6)
    {
    case 0:
        dstSize = 0;
        break;
    case 1:
        dstSize = src.size() > 0 ? src.size() - 1 : 0;
        break;
    case 2:
        dstSize = src.size();
        break;
    case 3:
        dstSize = src.size() + 1;
        break;
    case 4:
        dstSize = control >> 4;
        break;
    default:
        dstSize = src.size() * 2 + 1;
        break;
    }

    auto decode = plusIsSpace ? V_URLDecode : V_URLDecodeNoPlusForSpace;
    // The source is copied to its own exact-size block so reads past its
    // length are caught as well.
    std::unique_ptr<char[]> source(new char[src.size()]);
    memcpy(source.get(), src.data(), src.size());
    std::unique_ptr<char[]> dst(new char[dstSize]);
    const size_t produced = decode(dst.get(), dstSize, source.get(), src.size());

    const std::string expected = ModelDecode(src, plusIsSpace);
    if (dstSize == 0)
    {
        FUZZ_CHECK(produced == 0);
        return 0;
    }
    FUZZ_CHECK(produced < dstSize);
    FUZZ_CHECK(dst[produced] == '\0');
    if (dstSize >= src.size() && expected.size() < dstSize)
    {
        FUZZ_CHECK(produced == expected.size());
        FUZZ_CHECK(memcmp(dst.get(), expected.data(), produced) == 0);
    }
    else
    {
        FUZZ_CHECK(produced == 0);
    }

    // In place: the source buffer doubles as the destination.
    std::unique_ptr<char[]> inPlace(new char[src.size() + 1]);
    memcpy(inPlace.get(), src.data(), src.size());
    const size_t producedInPlace = decode(inPlace.get(), src.size() + 1, inPlace.get(), src.size());
    FUZZ_CHECK(producedInPlace == expected.size());
    FUZZ_CHECK(memcmp(inPlace.get(), expected.data(), producedInPlace) == 0);
    FUZZ_CHECK(inPlace[producedInPlace] == '\0');
    return 0;
}
