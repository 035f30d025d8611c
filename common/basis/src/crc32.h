// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, register inverted
// before and after). Keys of named system objects and the name hashes of the
// shared object table are derived from it, so every caller in the tree uses
// this one implementation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace basis
{
// Chainable: passing the result of one call as `crc` of the next continues the
// checksum over the concatenated data; 0 starts a new checksum. A zero length
// returns `crc` unchanged.
uint32_t crc32(uint32_t crc, const void* data, size_t length);
} // namespace basis
