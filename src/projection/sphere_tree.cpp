#include "projection/sphere_tree.hpp"

#include <algorithm>
#include <array>

namespace korvane::projection {
namespace {

using geometry::Vec3;

constexpr std::uint32_t kLeafSize = 8;
constexpr int kMaxDepth = 40;  // below this, coincident points stay together in one leaf

}  // namespace

SphereTree::SphereTree(std::span<const Vec3> points, double half_width) {
    const std::size_t n = points.size();
    std::vector<std::uint32_t> order(n), scratch(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::vector<std::uint8_t> octant(n);

    struct Pending {
        std::uint32_t node;
        Vec3 centre;
        double half;
        int depth;
    };
    std::vector<Pending> stack;
    nodes_.reserve(2 * (n / kLeafSize + 1));
    nodes_.push_back(Node{{}, 4.0 * half_width * half_width, 0, static_cast<std::uint32_t>(n), 0, 0});
    stack.push_back({0, {0.0, 0.0, 0.0}, half_width, 0});
    while (!stack.empty()) {
        const Pending job = stack.back();
        stack.pop_back();
        const std::uint32_t begin = nodes_[job.node].begin, end = nodes_[job.node].end;
        Vec3 sum{0.0, 0.0, 0.0};
        for (std::uint32_t k = begin; k < end; ++k) {
            const Vec3& p = points[order[k]];
            for (int c = 0; c < 3; ++c) sum[c] += p[c];
        }
        const double count = static_cast<double>(end - begin);
        nodes_[job.node].centre_of_mass = {sum[0] / count, sum[1] / count, sum[2] / count};
        if (end - begin <= kLeafSize || job.depth >= kMaxDepth) continue;

        std::array<std::uint32_t, 9> bucket{};
        for (std::uint32_t k = begin; k < end; ++k) {
            const Vec3& p = points[order[k]];
            const auto o = static_cast<std::uint8_t>((p[0] >= job.centre[0] ? 1 : 0) | (p[1] >= job.centre[1] ? 2 : 0) |
                                                     (p[2] >= job.centre[2] ? 4 : 0));
            octant[k] = o;
            ++bucket[o + 1];
        }
        for (int o = 0; o < 8; ++o) bucket[o + 1] += bucket[o];
        std::array<std::uint32_t, 8> fill{};
        for (int o = 0; o < 8; ++o) fill[o] = begin + bucket[o];
        for (std::uint32_t k = begin; k < end; ++k) scratch[fill[octant[k]]++] = order[k];
        std::copy(scratch.begin() + begin, scratch.begin() + end, order.begin() + begin);

        const double half = job.half / 2.0;
        const auto first_child = static_cast<std::uint32_t>(nodes_.size());
        std::uint32_t children = 0;
        for (int o = 0; o < 8; ++o) {
            if (bucket[o + 1] == bucket[o]) continue;
            const Vec3 centre{job.centre[0] + ((o & 1) ? half : -half), job.centre[1] + ((o & 2) ? half : -half),
                              job.centre[2] + ((o & 4) ? half : -half)};
            nodes_.push_back(Node{{}, 4.0 * half * half, begin + bucket[o], begin + bucket[o + 1], 0, 0});
            stack.push_back({first_child + children, centre, half, job.depth + 1});
            ++children;
        }
        nodes_[job.node].first_child = first_child;
        nodes_[job.node].child_count = children;
    }

    sorted_.resize(n);
    place_.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        sorted_[k] = points[order[k]];
        place_[order[k]] = static_cast<std::uint32_t>(k);
    }
}

void SphereTree::repulsion(std::size_t i, double theta, Vec3& force, double& z) const {
    const Vec3 y = sorted_[place_[i]];
    const std::uint32_t self = place_[i];
    const double theta_squared = theta * theta;
    Vec3 f{0.0, 0.0, 0.0};
    double sum = 0.0;
    std::uint32_t stack[8 * (kMaxDepth + 2)];
    std::size_t top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const Node& node = nodes_[stack[--top]];
        const bool holds_self = self >= node.begin && self < node.end;
        if (!holds_self && node.child_count != 0) {
            const double dx = y[0] - node.centre_of_mass[0], dy = y[1] - node.centre_of_mass[1],
                         dz = y[2] - node.centre_of_mass[2];
            const double d2 = dx * dx + dy * dy + dz * dz;
            if (node.side_squared < theta_squared * d2) {
                const double count = static_cast<double>(node.end - node.begin);
                const double q = 1.0 / (1.0 + d2);
                const double w = count * q * q;
                sum += count * q;
                f[0] += w * dx;
                f[1] += w * dy;
                f[2] += w * dz;
                continue;
            }
        }
        if (node.child_count == 0) {
            for (std::uint32_t k = node.begin; k < node.end; ++k) {
                if (k == self) continue;
                const Vec3& p = sorted_[k];
                const double dx = y[0] - p[0], dy = y[1] - p[1], dz = y[2] - p[2];
                const double q = 1.0 / (1.0 + dx * dx + dy * dy + dz * dz);
                const double w = q * q;
                sum += q;
                f[0] += w * dx;
                f[1] += w * dy;
                f[2] += w * dz;
            }
            continue;
        }
        for (std::uint32_t c = 0; c < node.child_count; ++c) stack[top++] = node.first_child + c;
    }
    force = f;
    z = sum;
}

}  // namespace korvane::projection
