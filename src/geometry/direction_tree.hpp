// A k-d tree over unit directions, for searches by dot product that must give exactly what a
// scan over every direction gives: the tree only prunes, the dot products it compares are the
// scan's own expression, and ties go to the lower index as a scan in index order would.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace korvane::geometry {

class DirectionTree {
public:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

    // Directions with a non-finite component are left out: no dot product with them compares.
    explicit DirectionTree(std::span<const std::array<double, 3>> directions);

    // p · d_k as the scans compute it.
    double dot(std::size_t k, const std::array<double, 3>& p) const {
        return p[0] * x_[k] + p[1] * y_[k] + p[2] * z_[k];
    }

    struct TopTwo {
        std::size_t best = kNone, second = kNone;
        double best_dot = -std::numeric_limits<double>::infinity();
        double second_dot = -std::numeric_limits<double>::infinity();
    };
    // The two greatest dot products with p, the lower index first among equals.
    TopTwo top_two(const std::array<double, 3>& p) const;

    // Every direction whose dot product with p may reach `min_dot` (a superset: callers test
    // each candidate exactly), in no particular order.
    void candidates_above(const std::array<double, 3>& p, double min_dot, std::vector<std::size_t>& out) const;

private:
    struct Node {
        std::array<double, 3> lo, hi;
        std::uint32_t begin = 0, end = 0;  // range of order_ for a leaf
        std::uint32_t left = 0, right = 0;  // children; 0 for a leaf (the root is never a child)
    };

    std::uint32_t build(std::uint32_t begin, std::uint32_t end);
    double bound(const Node& node, const std::array<double, 3>& p) const;
    void top_two_in(std::uint32_t node, const std::array<double, 3>& p, TopTwo& top) const;

    std::vector<double> x_, y_, z_;
    std::vector<std::uint32_t> order_;  // indices of the finite directions, leaf by leaf
    std::vector<Node> nodes_;
};

}  // namespace korvane::geometry
