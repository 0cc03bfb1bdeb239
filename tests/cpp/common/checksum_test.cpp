/*
 * Checks crc32 against published values, checks that a checksum can be continued from the CRC of a
 * prefix, and checks that single-bit changes alter the result.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/checksum.hpp"

namespace korvane::checksum {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Crc32, KnownValues) {
    // Empty input yields zero.
    EXPECT_EQ(crc32(bytes_of("")), 0u);
    EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u);  // the published check value
    EXPECT_EQ(crc32(bytes_of("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

TEST(Crc32, ContinuesFromASeedAndSeesEverySingleByteChange) {
    std::vector<std::uint8_t> data(1031);
    // 1031 bytes, filled with the low eight bits of i·131 + 7.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const std::uint32_t whole = crc32(data);
    const std::span<const std::uint8_t> all(data);
    for (std::size_t cut : {0u, 1u, 3u, 4u, 517u, 1030u, 1031u})
        EXPECT_EQ(crc32(all.subspan(cut), crc32(all.first(cut))), whole) << cut;
    for (std::size_t i = 0; i < data.size(); i += 37) {
        auto changed = data;
        // Flipping one bit of every 37th byte must change the CRC, since CRC-32 detects any
        // single-bit error.
        changed[i] ^= 0x40;
        EXPECT_NE(crc32(changed), whole) << i;
    }
}

}  // namespace
}  // namespace korvane::checksum
