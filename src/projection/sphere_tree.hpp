// A Barnes-Hut octree over points in 3-D, for the heavy-tailed repulsion of the neighbour
// sphere: a cell far enough from a group of points acts on each of them as one point at its
// centre of mass.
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
    // less tightly bounded). The top is split on the calling thread and the subtrees below it in
    // parallel, joined in a fixed order: its shape never depends on the thread count.
    SphereTree(std::span<const geometry::Vec3> points, double half_width);

    // For every point i: Σ_j q²·(y_i − y_j) into force[i] and Σ_j q into z[i],
    // q = 1 / (1 + |y_i − y_j|²), over every j != i. The points of one leaf share one list of
    // what acts on them: the cells whose side is below theta times their distance from the
    // leaf's bounding sphere, summarised, and the points of every other leaf one by one.
    // Sums run in single precision in a fixed order: the same bits for any thread count.
    void repulsion(double theta, std::span<geometry::Vec3> force, std::span<double> z) const;

private:
    struct Node {
        geometry::Vec3 centre_of_mass{};
        double side_squared = 0.0;
        std::uint32_t begin = 0, end = 0;     // the node's points in tree order
        std::uint32_t first_child = 0;        // children are contiguous
        std::uint32_t child_count = 0;        // 0: a leaf
    };
    struct Leaf {
        std::uint32_t node = 0;
        geometry::Vec3 centre{};              // of the bounding box of its points
        double radius = 0.0;                  // the box's half diagonal
    };
    std::vector<Node> nodes_;
    std::vector<Leaf> leaves_;
    std::vector<geometry::Vec3> sorted_;      // points in tree order
    std::vector<std::uint32_t> order_;        // order_[k]: the point at tree position k
};

}  // namespace korvane::projection
