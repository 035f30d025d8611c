/*
 * Computes the reflected CRC-32 one byte at a time from a 256-entry table built at compile time.
 * The running register is inverted on entry and again on exit.
 */
#include "crc32.h"

#include <array>

namespace basis
{
namespace
{
constexpr std::array<uint32_t, 256> MakeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i)
    {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> s_crcTable = MakeCrcTable();
} // namespace

uint32_t crc32(uint32_t crc, const void* data, size_t length)
{
    if (length == 0)
        return crc;
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t c = ~crc;
    for (size_t i = 0; i < length; ++i)
        c = s_crcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}
} // namespace basis
