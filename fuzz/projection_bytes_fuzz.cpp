// The projection byte form as a forger writes it: the input is a kind byte and a payload, which
// this target frames with a correct header and checksum, so that every input reaches the checks of
// the payload itself.  Bytes either load or are refused with a message, and whatever loads must
// place finite embeddings at finite positions with finite figures.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/checksum.hpp"
#include "fuzz_check.hpp"
#include "projection/serialize.hpp"

namespace {

using korvane::fuzz::require;
namespace projection = korvane::projection;

// A projection with a larger input than this is projected with a prefix of the queries only.
constexpr std::size_t kMaxDimension = 4096;

void put(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
    for (int k = 0; k < width; ++k) out.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
}

std::vector<std::uint8_t> framed(std::uint32_t kind, std::span<const std::uint8_t> payload) {
    static constexpr std::array<std::uint8_t, 8> kMagic{'K', 'V', 'P', 'R', 'O', 'J', '\r', '\n'};
    std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
    put(out, projection::kSerialFormatVersion, 4);
    put(out, kind, 4);
    put(out, payload.size(), 8);
    out.insert(out.end(), payload.begin(), payload.end());
    put(out, korvane::checksum::crc32(out), 4);
    return out;
}

// Ordinary, zero, tiny and huge embeddings of one length.
std::vector<std::vector<double>> queries(std::size_t d) {
    std::vector<std::vector<double>> out(5, std::vector<double>(d, 0.0));
    for (std::size_t j = 0; j < d; ++j) {
        out[0][j] = std::sin(static_cast<double>(j) + 1.0);
        out[1][j] = j % 3 == 0 ? 1.0 : 0.0;
        out[3][j] = 1e-300 * std::cos(static_cast<double>(j));
        out[4][j] = (j % 2 ? -1e300 : 1e300);
    }
    return out;  // out[2] stays the zero vector
}

template <class P>
void check_finite(const P& p) {
    if constexpr (requires { p.explained_variance_ratio(); })
        require(std::isfinite(p.explained_variance_ratio()), "a loaded projection's quality figure is finite");
    // The Laplacian family takes embeddings of any length.
    const std::size_t d = std::is_same_v<P, projection::LaplacianEigenmapProjection> ? 16 : p.dimensionality();
    if (d == 0 || d > kMaxDimension) return;
    for (const auto& e : queries(d)) {
        const projection::ProjectedPoint placed = p.project_rich(e);
        require(std::isfinite(placed.position.r) && std::isfinite(placed.position.theta) &&
                    std::isfinite(placed.position.phi),
                "a loaded projection places a finite embedding at a finite position");
        require(std::isfinite(placed.certainty) && std::isfinite(placed.intensity) &&
                    std::isfinite(placed.projection_magnitude),
                "a loaded projection's rich figures are finite");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint32_t kind = data[0] % 7;  // the five kinds, and two that are none
    const auto loaded = projection::from_bytes(framed(kind, {data + 1, size - 1}));
    if (!loaded) {
        require(!loaded.error().empty(), "refused bytes come with a message");
        return 0;
    }
    std::visit([](const auto& p) { check_finite(p); }, *loaded);
    return 0;
}
