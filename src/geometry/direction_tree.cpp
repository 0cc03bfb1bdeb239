/*
 * Builds a k-d tree over the finite directions so dot-product searches can skip whole boxes while
 * returning what a full scan would. Coordinates live in three parallel arrays indexed by the
 * caller's direction index, and `order_` is permuted so each node owns a contiguous range of it.
 * Nodes sit in `nodes_` with the root at 0, so a child index of 0 marks a leaf. `bound` gives a
 * node's largest possible dot product, which both `top_two` and `candidates_above` use to prune.
 */
#include "geometry/direction_tree.hpp"

#include <algorithm>
#include <cmath>

namespace korvane::geometry {
namespace {

// Ranges of at most this many directions become leaves and are scanned directly.
constexpr std::uint32_t kLeafSize = 8;
// A bound computed from a node's box may round below a dot product computed inside it; pruning
// only beyond this margin keeps every candidate the scan could pick.
constexpr double kBoundSlack = 1e-9;

}  // namespace

DirectionTree::DirectionTree(std::span<const std::array<double, 3>> directions) {
    const std::size_t n = directions.size();
    x_.resize(n);
    y_.resize(n);
    z_.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        x_[k] = directions[k][0];
        y_[k] = directions[k][1];
        z_[k] = directions[k][2];
        if (std::isfinite(x_[k]) && std::isfinite(y_[k]) && std::isfinite(z_[k]))
            order_.push_back(static_cast<std::uint32_t>(k));
    }
    nodes_.reserve(2 * (order_.size() / kLeafSize + 1));
    if (!order_.empty()) build(0, static_cast<std::uint32_t>(order_.size()));
}

std::uint32_t DirectionTree::build(std::uint32_t begin, std::uint32_t end) {
    // The slot is claimed before recursing, so a parent always precedes its children and no child
    // gets index 0.
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    nodes_.emplace_back();
    Node node;
    node.lo = {x_[order_[begin]], y_[order_[begin]], z_[order_[begin]]};
    node.hi = node.lo;
    for (std::uint32_t i = begin; i < end; ++i) {
        const std::array<double, 3> v{x_[order_[i]], y_[order_[i]], z_[order_[i]]};
        for (int a = 0; a < 3; ++a) {
            node.lo[a] = std::min(node.lo[a], v[a]);
            node.hi[a] = std::max(node.hi[a], v[a]);
        }
    }
    node.begin = begin;
    node.end = end;
    // Halving a range of more than 8 leaves at least 4 directions on each side, so recursion
    // always shrinks and ends.
    if (end - begin > kLeafSize) {
        int axis = 0;
        for (int a = 1; a < 3; ++a)
            if (node.hi[a] - node.lo[a] > node.hi[axis] - node.lo[axis]) axis = a;
        const auto& coord = axis == 0 ? x_ : axis == 1 ? y_ : z_;
        // Splitting at the median of the widest axis keeps the tree balanced however the
        // directions cluster.
        const std::uint32_t mid = begin + (end - begin) / 2;
        std::nth_element(order_.begin() + begin, order_.begin() + mid, order_.begin() + end,
                         [&](std::uint32_t a, std::uint32_t b) { return coord[a] < coord[b]; });
        node.left = build(begin, mid);
        node.right = build(mid, end);
    }
    // Written back only after both recursive calls, because their `emplace_back` may reallocate
    // `nodes_` and a reference held across them could dangle.
    nodes_[index] = node;
    return index;
}

double DirectionTree::bound(const Node& node, const std::array<double, 3>& p) const {
    double b = 0.0;
    // For each axis, the larger of p·lo and p·hi is the most that coordinate can add inside the
    // box. For p = (1, 0, 0) and x in [-0.5, 0.2], that is 0.2.
    for (int a = 0; a < 3; ++a) b += std::max(p[a] * node.lo[a], p[a] * node.hi[a]);
    return b + kBoundSlack;
}

DirectionTree::TopTwo DirectionTree::top_two(const std::array<double, 3>& p) const {
    TopTwo top;
    if (!nodes_.empty()) top_two_in(0, p, top);
    return top;
}

void DirectionTree::top_two_in(std::uint32_t index, const std::array<double, 3>& p, TopTwo& top) const {
    const Node& node = nodes_[index];
    // Nothing is pruned until two candidates exist, and a bound equal to the runner-up is still
    // visited, so a tying lower index is not lost.
    if (top.second != kNone && bound(node, p) < top.second_dot) return;
    if (node.left == 0) {
        for (std::uint32_t i = node.begin; i < node.end; ++i) {
            const std::size_t k = order_[i];
            const double d = dot(k, p);
            // On equal products the lower index wins. A tie with a higher index falls through to
            // the runner-up test below.
            if (d > top.best_dot || (d == top.best_dot && k < top.best)) {
                top.second = top.best;
                top.second_dot = top.best_dot;
                top.best = k;
                top.best_dot = d;
            } else if (d > top.second_dot || (d == top.second_dot && k < top.second)) {
                top.second = k;
                top.second_dot = d;
            }
        }
        return;
    }
    // The side that can hold the larger products first, so the other is more often pruned.
    std::uint32_t first = node.left, second = node.right;
    if (bound(nodes_[second], p) > bound(nodes_[first], p)) std::swap(first, second);
    top_two_in(first, p, top);
    top_two_in(second, p, top);
}

void DirectionTree::candidates_above(const std::array<double, 3>& p, double min_dot,
                                     std::vector<std::size_t>& out) const {
    if (nodes_.empty()) return;
    std::vector<std::uint32_t> stack{0};
    while (!stack.empty()) {
        const Node& node = nodes_[stack.back()];
        stack.pop_back();
        // A node is skipped only when its padded bound is below `min_dot`, so the result may
        // contain extra directions but never misses one.
        if (bound(node, p) < min_dot) continue;
        if (node.left == 0) {
            for (std::uint32_t i = node.begin; i < node.end; ++i) out.push_back(order_[i]);
        } else {
            stack.push_back(node.left);
            stack.push_back(node.right);
        }
    }
}

}  // namespace korvane::geometry
