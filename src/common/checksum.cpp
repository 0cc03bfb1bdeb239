/*
 * Computes CRC-32 over a byte span using four lookup tables built at compile time. Whole four-byte
 * words update the state with four lookups at once, and the remaining bytes use the first table
 * one byte at a time. The two paths leave the same state, so any length works.
 */
#include "common/checksum.hpp"

#include <array>

namespace korvane::checksum {
namespace {

// Slicing by four: table[k][b] is the CRC of byte b followed by k zero bytes.
constexpr std::array<std::array<std::uint32_t, 256>, 4> make_tables() {
    std::array<std::array<std::uint32_t, 256>, 4> t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t c = b;
        // Eight shift-and-xor steps per byte value, least significant bit first.
        for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][b] = c;
    }
    for (std::size_t k = 1; k < 4; ++k)
        for (std::uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFFu];
    return t;
}

constexpr auto kTables = make_tables();

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t seed) noexcept {
    // Complemented on entry and on exit: seed 0 starts from all ones, and a previous result's
    // final complement is undone so the state carries on.
    std::uint32_t c = ~seed;
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    for (; i + 4 <= n; i += 4) {
        // The word is assembled little-endian in code, so byte i lands in the low bits whatever
        // the host's byte order, matching the byte loop.
        c ^= static_cast<std::uint32_t>(bytes[i]) | static_cast<std::uint32_t>(bytes[i + 1]) << 8 |
             static_cast<std::uint32_t>(bytes[i + 2]) << 16 | static_cast<std::uint32_t>(bytes[i + 3]) << 24;
        // The lowest byte has three more bytes after it, so it uses table 3; the highest uses
        // table 0.
        c = kTables[3][c & 0xFFu] ^ kTables[2][(c >> 8) & 0xFFu] ^ kTables[1][(c >> 16) & 0xFFu] ^ kTables[0][c >> 24];
    }
    for (; i < n; ++i) c = kTables[0][(c ^ bytes[i]) & 0xFFu] ^ (c >> 8);
    return ~c;
}

}  // namespace korvane::checksum
