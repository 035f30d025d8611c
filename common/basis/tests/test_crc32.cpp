/*
 * Checks basis::crc32 against the standard check value, fixed known strings, chaining of a running
 * value over split input, and the zero-length case, which must return the running value unchanged
 * even for a null pointer.
 */
#include "crc32.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Crc32, CheckValueOfTheStandardTestString)
{
    EXPECT_EQ(basis::crc32(0, "123456789", 9), 0xCBF43926u);
}

TEST(Crc32, ChainsOverConcatenatedData)
{
    // Feeding the result for "1234" back in as the running value must equal one pass over all nine
    // bytes.
    EXPECT_EQ(basis::crc32(basis::crc32(0, "1234", 4), "56789", 5), basis::crc32(0, "123456789", 9));
}

TEST(Crc32, ZeroLengthReturnsTheRunningValue)
{
    EXPECT_EQ(basis::crc32(0x12345678u, "ignored", 0), 0x12345678u);
    EXPECT_EQ(basis::crc32(0, nullptr, 0), 0u);
}

TEST(Crc32, KnownValues)
{
    struct Case
    {
        const char* text;
        uint32_t crc;
    };
    const Case cases[] = {
        {"a", 0xE8B7BE43u},
        {"abc", 0x352441C2u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(basis::crc32(0, c.text, std::strlen(c.text)), c.crc) << c.text;
}
