// A Barnes-Hut octree over points in 3-D, for the heavy-tailed repulsion of the neighbour
// sphere: a cell far enough from a point acts on it as one point at its centre of mass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry/distance.hpp"

namespace korvane::projection {

class SphereTree {
public:
    // Over points inside the cube [−half_width, half_width]³ (points outside still work, only
    // less tightly bounded). Built on the calling thread, so its shape never depends on threads.
    SphereTree(std::span<const geometry::Vec3> points, double half_width);

    // For point i: Σ_j q²·(y_i − y_j) into `force` and Σ_j q into `z`, q = 1 / (1 + |y_i − y_j|²),
    // over every j != i, with cells whose side is below theta times their distance summarised.
    void repulsion(std::size_t i, double theta, geometry::Vec3& force, double& z) const;

private:
    struct Node {
        geometry::Vec3 centre_of_mass{};
        double side_squared = 0.0;
        std::uint32_t begin = 0, end = 0;     // the node's points in tree order
        std::uint32_t first_child = 0;        // children are contiguous
        std::uint32_t child_count = 0;        // 0: a leaf
    };
    std::vector<Node> nodes_;
    std::vector<geometry::Vec3> sorted_;      // points in tree order
    std::vector<std::uint32_t> place_;        // place_[i]: where point i sits in tree order
};

}  // namespace korvane::projection
