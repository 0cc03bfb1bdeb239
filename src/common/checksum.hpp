// CRC-32 (the IEEE polynomial of zlib, PNG and Ethernet) over byte ranges.
#pragma once

#include <cstdint>
#include <span>

namespace korvane::checksum {

// `crc32(b)` equals Python's `zlib.crc32(b)`; pass a previous result as `seed` to continue it.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t seed = 0) noexcept;

}  // namespace korvane::checksum
