// Finds a training point again by its exact values, so a layout returns a training item's fitted
// position bit for bit instead of placing it anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace korvane::projection {

class ExactLookup {
public:
    ExactLookup() = default;
    // Over n row-major points of width d; of equal rows only the first is kept.
    ExactLookup(std::span<const double> points, std::size_t n, std::size_t d);

    // The first training row equal to `u` value for value, if any.
    std::optional<std::size_t> find(std::span<const double> u, std::span<const double> points) const;

private:
    std::size_t d_ = 0;
    // (hash, index) of the distinct training points, sorted by hash then index.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> entries_;
};

}  // namespace korvane::projection
