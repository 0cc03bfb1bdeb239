// How much of the input neighbourhood a 3-D layout keeps: the quality figure of the neighbour
// layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "geometry/distance.hpp"

namespace korvane::projection {

// Mean, over nodes with a non-empty row, of the share of the row's first min(limit, row length)
// neighbours found among that many nearest layout neighbours of the node (by angle). 1 when no
// node has a row. Rows list input neighbours best first; row i spans [offsets[i], offsets[i + 1]).
double neighbor_preservation(std::span<const std::size_t> offsets, std::span<const std::uint32_t> neighbors,
                             std::span<const geometry::Vec3> positions, std::size_t limit);

}  // namespace korvane::projection
