// A fitted projection as bytes, and back.
//
// Layout, little-endian throughout:
//   magic "KVPROJ\r\n" | u32 format version | u32 kind | u64 payload length | payload | u32 CRC-32
// The CRC covers everything before it. Doubles are stored as their IEEE bit patterns, so a loaded
// projection holds exactly the fitted values and projects bit-identically. Loading checks the
// frame, the checksum, then every length and invariant the projection relies on; a payload that
// fails any of them is rejected with a message, never loaded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "projection/kernel_pca.hpp"
#include "projection/laplacian.hpp"
#include "projection/neighbor_sphere.hpp"
#include "projection/pca.hpp"
#include "projection/umap.hpp"

namespace korvane::projection {

inline constexpr std::uint32_t kSerialFormatVersion = 1;

enum class SerialKind : std::uint32_t { Pca = 1, Random = 2, KernelPca = 3, Laplacian = 4, Umap = 5, NeighborSphere = 6 };

// Alternatives in the order of SerialKind.
using SerializableProjection = std::variant<PcaProjection, RandomProjection, KernelPcaProjection,
                                            LaplacianEigenmapProjection, UmapSphereProjection, NeighborSphereProjection>;

std::vector<std::uint8_t> to_bytes(const PcaProjection& p);
std::vector<std::uint8_t> to_bytes(const RandomProjection& p);
std::vector<std::uint8_t> to_bytes(const KernelPcaProjection& p);
std::vector<std::uint8_t> to_bytes(const LaplacianEigenmapProjection& p);
std::vector<std::uint8_t> to_bytes(const UmapSphereProjection& p);
std::vector<std::uint8_t> to_bytes(const NeighborSphereProjection& p);

// The projection, or why the bytes are not one (a sentence without a trailing period).
Result<SerializableProjection, std::string> from_bytes(std::span<const std::uint8_t> bytes);

// The class name a kind is known by in Python ("PcaProjection", ..., "UmapSphereProjection").
const char* serial_kind_name(SerialKind kind) noexcept;

}  // namespace korvane::projection
