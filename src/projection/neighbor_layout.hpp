// The optimiser of the neighbour sphere: t-SNE on a sphere of radius growing with √n, so the
// Cauchy kernel's tail has room. Gradient steps with momentum and gains in the tangent plane, then
// back onto the sphere; early exaggeration first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry/distance.hpp"
#include "projection/neighbor_affinities.hpp"

namespace korvane::projection {

struct NeighborLayoutParams {
    std::size_t exaggeration_iterations = 250;
    std::size_t iterations = 500;  // after the exaggerated ones
    double exaggeration = 12.0;
    // Barnes-Hut opening angle for the tree repulsion: a cell is summarised for a whole leaf
    // when its side is below theta times its distance from the leaf's bounding sphere.
    double theta = 0.8;
    // 0: repulsion and its normalisation from the octree; otherwise estimated from this many
    // uniform samples per point and iteration.
    std::size_t negative_samples = 0;
    // Room enough that the kernel's tail, not the sphere's size, sets how far clusters sit apart;
    // smaller spheres crowded 20,000 text items and kept fewer of their neighbours.
    double radius_per_sqrt_n = 0.4;
    std::uint64_t seed = 0x5EED5EED;
};

// The layout radius for n points.
double layout_radius(std::size_t n, double radius_per_sqrt_n) noexcept;

// Optimises from unit start directions and returns unit 3-vectors. Deterministic for a given
// seed, and the same for any thread count.
std::vector<geometry::Vec3> optimize_neighbor_layout(const Affinities& affinities, std::vector<geometry::Vec3> start,
                                                     const NeighborLayoutParams& params);

}  // namespace korvane::projection
