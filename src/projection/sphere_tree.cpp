/*
 * Builds an octree over 3-D points and uses it to sum, for every point, a heavy-tailed repulsion
 * from all the other points. The constructor reorders the points so that each node owns one
 * contiguous range. It splits the top of the tree on the calling thread, builds the subtrees below
 * that in parallel in their own node vectors, and splices them back in a fixed order. It then
 * gives each leaf a bounding sphere. `repulsion` walks the tree once per leaf to build one list of
 * sources relative to the leaf's centre, evaluates every point of the leaf against that list, and
 * writes the results back in input order through `order_`.
 */
#include "projection/sphere_tree.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "common/parallel.hpp"
#include "common/simd.hpp"

namespace korvane::projection {
namespace {

using geometry::Vec3;
using V8 = float __attribute__((vector_size(32)));

// A node with at most this many points is not split further.
constexpr std::uint32_t kLeafSize = 32;
constexpr int kMaxDepth = 40;  // below this, coincident points stay together in one leaf
// Passed to parallel::for_each_chunk as the grain of the loop over leaves in `repulsion`.
constexpr std::size_t kLeafGrain = 16;
// Subtrees of at most this many points are built in parallel once the top of the tree is split.
constexpr std::uint32_t kSubtreePoints = 4096;
// The number of floats in one V8: 32 bytes / 4 bytes.
constexpr std::size_t kLanes = 8;

// What acts on one leaf, relative to the leaf's centre, padded to whole vectors with weight 0.
struct Sources {
    // Parallel arrays of equal length. Each offset is taken from the leaf centre in double and
    // only then narrowed to float, so the float precision is spent on small offsets.
    std::vector<float> x, y, z, weight;

    // Keeps the vectors' capacity, so one Sources reused across the leaves of a chunk stops
    // reallocating.
    void clear() {
        x.clear();
        y.clear();
        z.clear();
        weight.clear();
    }
    void add(const Vec3& p, const Vec3& centre, double w) {
        x.push_back(static_cast<float>(p[0] - centre[0]));
        y.push_back(static_cast<float>(p[1] - centre[1]));
        z.push_back(static_cast<float>(p[2] - centre[2]));
        weight.push_back(static_cast<float>(w));
    }
    // Rounds the length up to a multiple of 8, which accumulate needs because it reads whole
    // vectors. For example, 13 entries gain 3 zero-weight entries at the centre, which add nothing
    // because w·q is 0.
    void pad() {
        while (x.size() % kLanes != 0) add({0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, 0.0);
    }
};

// One point against a padded list: lane l takes the entries e ≡ l mod 8, and the lanes fold in
// a fixed tree. The point itself, if listed, adds exactly 1 to the sum of q and nothing to the
// force.
KORVANE_AVX2_CLONES
void accumulate(const float* __restrict xs, const float* __restrict ys, const float* __restrict zs,
                const float* __restrict ws, std::size_t count, float px, float py, float pz, float out[4]) noexcept {
    // Each of the 8 lanes keeps its own partial sums until the fold at the end.
    V8 fx = {}, fy = {}, fz = {}, sum = {};
    const V8 one = {1, 1, 1, 1, 1, 1, 1, 1};
    // `count` must be a multiple of kLanes; otherwise the last copies read past the arrays.
    for (std::size_t e = 0; e < count; e += kLanes) {
        V8 x, y, z, w;
        // memcpy loads from float pointers that need not be 32-byte aligned.
        std::memcpy(&x, xs + e, sizeof x);
        std::memcpy(&y, ys + e, sizeof y);
        std::memcpy(&z, zs + e, sizeof z);
        std::memcpy(&w, ws + e, sizeof w);
        // The scalar is broadcast to all 8 lanes. Both the point and the sources are relative to
        // the same leaf centre.
        const V8 dx = px - x, dy = py - y, dz = pz - z;
        // For example, squared distance 3 gives q = 0.25, so the entry adds w·0.25 to the sum and
        // w·0.0625 times the offset to the force.
        const V8 q = one / (one + (dx * dx + dy * dy + dz * dz));
        const V8 wq = w * q;
        sum += wq;
        const V8 wqq = wq * q;
        fx += wqq * dx;
        fy += wqq * dy;
        fz += wqq * dz;
    }
    // Output order is force x, y, z, then the sum of q; `repulsion` reads them in that order.
    const V8* lanes[4] = {&fx, &fy, &fz, &sum};
    for (int c = 0; c < 4; ++c) {
        const V8& a = *lanes[c];
        out[c] = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
    }
}

}  // namespace

SphereTree::SphereTree(std::span<const Vec3> points, double half_width) {
    const std::size_t n = points.size();
    // The points move with their indices, so every level reads and writes them in sequence
    // rather than gathering them from wherever they sit in the input.
    std::vector<std::uint32_t> order(n), scratch(n);
    // order[k] is the input index of sorted_[k]; it starts as the identity and is permuted
    // alongside sorted_.
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    sorted_.assign(points.begin(), points.end());
    // `scratch` and `moved` receive the scatter of one node's range before it is copied back;
    // `octant` caches each position's octant between the counting pass and the scatter.
    std::vector<Vec3> moved(n);
    std::vector<std::uint8_t> octant(n);

    // `node` indexes the vector being grown, not always nodes_. `centre` and `half` describe the
    // node's cube.
    struct Pending {
        std::uint32_t node;
        Vec3 centre;
        double half;
        int depth;
    };
    // Splits below `root` of `nodes`, depth first. With `deferred`, a node of at most
    // kSubtreePoints points is listed there instead of split: the subtrees touch disjoint ranges
    // of the points, so they are built apart and joined in the order they were listed.
    const auto grow = [&](std::vector<Node>& nodes, const Pending& root, std::vector<Pending>* deferred) {
        // LIFO stack, so the tree is built depth first. Children are appended before any of them
        // is popped, which keeps each family contiguous.
        std::vector<Pending> stack{root};
        while (!stack.empty()) {
            const Pending job = stack.back();
            stack.pop_back();
            const std::uint32_t begin = nodes[job.node].begin, end = nodes[job.node].end;
            // A deferred node gets neither a centre of mass nor children here; its subtree build
            // recomputes both for the copied root.
            if (deferred != nullptr && end - begin <= kSubtreePoints) {
                deferred->push_back(job);
                continue;
            }
            Vec3 sum{0.0, 0.0, 0.0};
            for (std::uint32_t k = begin; k < end; ++k) {
                const Vec3& p = sorted_[k];
                for (int c = 0; c < 3; ++c) sum[c] += p[c];
            }
            // Never zero for a child, since empty octants get no node.
            const double count = static_cast<double>(end - begin);
            nodes[job.node].centre_of_mass = {sum[0] / count, sum[1] / count, sum[2] / count};
            // A node that stops here stays a leaf with child_count 0, holding 32 or fewer points,
            // or any number of coincident points once depth 40 is reached.
            if (end - begin <= kLeafSize || job.depth >= kMaxDepth) continue;

            // bucket[o + 1] counts octant o. After the prefix sum, bucket[o] is octant o's start
            // within the range. For example, counts 3, 0, 5 give starts 0, 3, 3, 8.
            std::array<std::uint32_t, 9> bucket{};
            for (std::uint32_t k = begin; k < end; ++k) {
                const Vec3& p = sorted_[k];
                // Bit 0 is x, bit 1 is y, bit 2 is z. Points on a splitting plane go to the upper
                // side.
                const auto o = static_cast<std::uint8_t>((p[0] >= job.centre[0] ? 1 : 0) |
                                                         (p[1] >= job.centre[1] ? 2 : 0) |
                                                         (p[2] >= job.centre[2] ? 4 : 0));
                octant[k] = o;
                ++bucket[o + 1];
            }
            for (int o = 0; o < 8; ++o) bucket[o + 1] += bucket[o];
            std::array<std::uint32_t, 8> fill{};
            for (int o = 0; o < 8; ++o) fill[o] = begin + bucket[o];
            // A stable counting sort: points keep their relative order within an octant.
            for (std::uint32_t k = begin; k < end; ++k) {
                const std::uint32_t to = fill[octant[k]]++;
                scratch[to] = order[k];
                moved[to] = sorted_[k];
            }
            // Only the node's own range is copied back, so concurrent subtree builds never
            // overlap.
            std::copy(scratch.begin() + begin, scratch.begin() + end, order.begin() + begin);
            std::copy(moved.begin() + begin, moved.begin() + end, sorted_.begin() + begin);

            // side_squared is (2·half)² = 4·half². A root half_width of 1 gives 4, and its
            // children give 1.
            const double half = job.half / 2.0;
            const auto first_child = static_cast<std::uint32_t>(nodes.size());
            std::uint32_t children = 0;
            for (int o = 0; o < 8; ++o) {
                // Skipping empty octants leaves 1 to 8 children per inner node.
                if (bucket[o + 1] == bucket[o]) continue;
                // Each axis moves by ±half according to the octant's bit.
                const Vec3 centre{job.centre[0] + ((o & 1) ? half : -half), job.centre[1] + ((o & 2) ? half : -half),
                                  job.centre[2] + ((o & 4) ? half : -half)};
                nodes.push_back(Node{{}, 4.0 * half * half, begin + bucket[o], begin + bucket[o + 1], 0, 0});
                stack.push_back({first_child + children, centre, half, job.depth + 1});
                ++children;
            }
            nodes[job.node].first_child = first_child;
            nodes[job.node].child_count = children;
        }
    };

    nodes_.reserve(2 * (n / kLeafSize + 1));
    nodes_.push_back(Node{{}, 4.0 * half_width * half_width, 0, static_cast<std::uint32_t>(n), 0, 0});
    std::vector<Pending> deferred;
    grow(nodes_, {0, {0.0, 0.0, 0.0}, half_width, 0}, &deferred);
    std::vector<std::vector<Node>> subtrees(deferred.size());
    // Grain 1 lets each deferred subtree be its own piece of work. Each subtree writes only
    // subtrees[t] and its own range of the shared buffers.
    parallel::for_each_chunk(deferred.size(), 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t t = first; t < last; ++t) {
            // The copied root keeps its begin, end and side_squared as local node 0.
            subtrees[t].push_back(nodes_[deferred[t].node]);
            grow(subtrees[t], {0, deferred[t].centre, deferred[t].half, deferred[t].depth}, nullptr);
        }
    });
    // A subtree's node l > 0 lands at base + l − 1; its root replaces the node it was built for.
    for (std::size_t t = 0; t < deferred.size(); ++t) {
        // For example, with base 100, a local first_child of 1 becomes 100. The root is included
        // in this loop, so its first_child is shifted before it is copied over the deferred node.
        const auto base = static_cast<std::uint32_t>(nodes_.size());
        for (Node& node : subtrees[t]) {
            if (node.child_count != 0) node.first_child += base - 1;
        }
        nodes_[deferred[t].node] = subtrees[t][0];
        nodes_.insert(nodes_.end(), subtrees[t].begin() + 1, subtrees[t].end());
        // Releases the subtree's memory once it has been spliced in.
        subtrees[t] = {};
    }

    order_ = std::move(order);
    // Leaves are collected in node order, skipping any empty node, so leaf order is fixed and
    // independent of the thread count.
    for (std::uint32_t v = 0; v < nodes_.size(); ++v) {
        const Node& node = nodes_[v];
        if (node.child_count != 0 || node.begin == node.end) continue;
        // The box bounds the leaf's actual points, so it is usually tighter than its cube.
        Vec3 lo = sorted_[node.begin], hi = lo;
        for (std::uint32_t k = node.begin + 1; k < node.end; ++k) {
            for (int c = 0; c < 3; ++c) {
                lo[c] = std::min(lo[c], sorted_[k][c]);
                hi[c] = std::max(hi[c], sorted_[k][c]);
            }
        }
        // For example, a 2×2×1 box has half extents (1, 1, 0.5) and radius √2.25 = 1.5.
        const Vec3 half{(hi[0] - lo[0]) / 2.0, (hi[1] - lo[1]) / 2.0, (hi[2] - lo[2]) / 2.0};
        leaves_.push_back(Leaf{v, {lo[0] + half[0], lo[1] + half[1], lo[2] + half[2]},
                               std::sqrt(half[0] * half[0] + half[1] * half[1] + half[2] * half[2])});
    }
}

void SphereTree::repulsion(double theta, std::span<Vec3> force, std::span<double> z) const {
    const double theta_squared = theta * theta;
    // Every point belongs to exactly one leaf and order_ is a permutation, so chunks write
    // disjoint entries of force and z. Both spans need at least as many entries as there are
    // points.
    parallel::for_each_chunk(leaves_.size(), kLeafGrain, [&](std::size_t first, std::size_t last) {
        Sources sources;
        std::vector<std::uint32_t> stack;
        for (std::size_t l = first; l < last; ++l) {
            const Leaf& leaf = leaves_[l];
            const Node& own = nodes_[leaf.node];
            sources.clear();
            // Every walk starts from the root, node 0.
            stack.assign(1, 0);
            while (!stack.empty()) {
                const Node& node = nodes_[stack.back()];
                stack.pop_back();
                // Nodes whose range contains the leaf's range, including the leaf itself, are
                // never summarised. They are opened, or for the leaf itself listed point by point,
                // which adds each point's self term.
                const bool holds_leaf = node.begin <= own.begin && own.end <= node.end;
                if (!holds_leaf && node.child_count != 0) {
                    const double dx = node.centre_of_mass[0] - leaf.centre[0],
                                 dy = node.centre_of_mass[1] - leaf.centre[1],
                                 dz = node.centre_of_mass[2] - leaf.centre[2];
                    // The distance from the centre of mass to the surface of the leaf's bounding
                    // sphere; it is not positive when the centre of mass lies inside the sphere,
                    // so such a node is opened.
                    const double gap = std::sqrt(dx * dx + dy * dy + dz * dz) - leaf.radius;
                    // This tests side < θ·gap without square roots. For example, θ = 0.5, side 1
                    // and gap 3 give 1 < 2.25, so the node is summarised.
                    if (gap > 0.0 && node.side_squared < theta_squared * gap * gap) {
                        // A summary weighs as many points as the node holds.
                        sources.add(node.centre_of_mass, leaf.centre, static_cast<double>(node.end - node.begin));
                        continue;
                    }
                }
                if (node.child_count == 0) {
                    for (std::uint32_t k = node.begin; k < node.end; ++k) sources.add(sorted_[k], leaf.centre, 1.0);
                    continue;
                }
                // Children pushed last first, so they are visited in order.
                for (std::uint32_t c = node.child_count; c-- > 0;) stack.push_back(node.first_child + c);
            }
            // Padding after the walk keeps every real source ahead of the zero-weight fill.
            sources.pad();
            for (std::uint32_t k = own.begin; k < own.end; ++k) {
                const Vec3& p = sorted_[k];
                float sums[4];
                accumulate(sources.x.data(), sources.y.data(), sources.z.data(), sources.weight.data(), sources.x.size(),
                           static_cast<float>(p[0] - leaf.centre[0]), static_cast<float>(p[1] - leaf.centre[1]),
                           static_cast<float>(p[2] - leaf.centre[2]), sums);
                // Maps the tree position back to the caller's index.
                const std::uint32_t i = order_[k];
                force[i] = {sums[0], sums[1], sums[2]};
                // Removes the self term q = 1 that the point's own entry in its leaf adds to the
                // sum.
                z[i] = static_cast<double>(sums[3]) - 1.0;
            }
        }
    });
}

}  // namespace korvane::projection
