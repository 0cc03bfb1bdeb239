/*
 * Tests for the calibration of neighbour affinities and for the sphere tree's repulsion sums.
 * Seeded random points on a sphere go both into a SphereTree and into an O(n²) brute-force
 * reference. The tree's per-point sums of q and q²·(yi−yj) are checked against that reference for
 * several thetas, thread counts and placements, and with coincident points. calibrate_row is
 * checked for normalisation, monotone shares and the perplexity it reaches. symmetric_affinities
 * is checked for symmetry, a total of one and where category partners may appear. The thread count
 * is global state, so the parallel test puts it back afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "common/parallel.hpp"
#include "common/random.hpp"
#include "projection/ann.hpp"
#include "projection/neighbor_affinities.hpp"
#include "projection/sphere_tree.hpp"

namespace korvane::projection {
namespace {

using geometry::Vec3;

// Each point is radius times a direction drawn from an Lcg64 seeded with seed, so the same seed
// always rebuilds the same cloud.
std::vector<Vec3> points_on_sphere(std::size_t n, double radius, std::uint64_t seed) {
    random::Lcg64 rng{seed};
    std::vector<Vec3> out(n);
    for (Vec3& p : out) {
        const auto d = rng.random_direction();
        p = {radius * d[0], radius * d[1], radius * d[2]};
    }
    return out;
}

// The reference every tree test measures against. For point i it adds, over every j ≠ i, q = 1/(1
// + |yi − yj|²) into z and q²·(yi − yj) into force. The cost is O(n) per point, which is why the
// tests only sample every 7th, 31st or 997th point. Example: two points 6 apart on x give q = 1/37
// and force 6/37² along x.
void brute_force(const std::vector<Vec3>& y, std::size_t i, Vec3& force, double& z) {
    force = {0.0, 0.0, 0.0};
    z = 0.0;
    for (std::size_t j = 0; j < y.size(); ++j) {
        if (j == i) continue;
        const double dx = y[i][0] - y[j][0], dy = y[i][1] - y[j][1], dz = y[i][2] - y[j][2];
        const double q = 1.0 / (1.0 + dx * dx + dy * dy + dz * dz);
        z += q;
        force[0] += q * q * dx;
        force[1] += q * q * dy;
        force[2] += q * q * dz;
    }
}

// Twelve ascending distances and perplexities from 1.5 to 11. The row must sum to 1, exp(entropy)
// must land within 0.1% of the perplexity, and no share may rise as the distance grows.
TEST(CalibrateRow, ReachesThePerplexityAndFavoursCloserNeighbours) {
    const std::vector<double> distances{0.3, 0.31, 0.5, 0.52, 0.7, 0.9, 1.1, 1.2, 1.25, 1.4, 1.6, 1.9};
    for (const double perplexity : {1.5, 3.0, 6.0, 11.0}) {
        std::vector<double> p(distances.size());
        calibrate_row(distances.data(), distances.size(), perplexity, p.data());
        double sum = 0.0, entropy = 0.0;
        for (std::size_t j = 0; j < p.size(); ++j) {
            sum += p[j];
            // Zero shares are skipped so that 0·log 0 does not add a NaN to the entropy.
            if (p[j] > 0.0) entropy -= p[j] * std::log(p[j]);
            if (j > 0) {
                EXPECT_LE(p[j], p[j - 1]) << perplexity;
            }
        }
        EXPECT_NEAR(sum, 1.0, 1e-12) << perplexity;
        EXPECT_NEAR(std::exp(entropy), perplexity, 1e-3 * perplexity) << perplexity;
    }
}

TEST(CalibrateRow, APerplexityBeyondTheRowIsUniform) {
    const std::vector<double> distances{0.1, 0.4, 2.0};
    std::vector<double> p(3);
    // Three entries can reach at most perplexity 3, so a request for 50 can only flatten the row.
    calibrate_row(distances.data(), 3, 50.0, p.data());
    // The bisection stops within 1e-5 of the largest entropy, ln 3, so a few thousandths off.
    for (const double v : p) EXPECT_NEAR(v, 1.0 / 3.0, 5e-3);
}

TEST(AffinityDistance, SharesTheRowEvenlyAmongTheNearestAndLittleBeyond) {
    // 90 neighbours, cosine falling by 0.01 a step, calibrated to perplexity 30.
    std::vector<double> distances(90), p(90);
    for (std::size_t j = 0; j < distances.size(); ++j) {
        // Cosines run from 0.99 down to 0.10, and the distances must rise strictly as the cosine
        // falls.
        distances[j] = affinity_distance(1.0 - 0.01 * static_cast<double>(j + 1));
        if (j > 0) {
            EXPECT_GT(distances[j], distances[j - 1]);
        }
    }
    calibrate_row(distances.data(), distances.size(), 30.0, p.data());
    double nearest = 0.0;
    for (std::size_t j = 0; j < 30; ++j) nearest += p[j];
    // A Gaussian of the squared chord gives the first neighbour 2.3 times the tenth's share and
    // leaves 7% past the thirtieth.
    EXPECT_LT(p[0] / p[9], 1.1);
    EXPECT_GT(nearest, 0.95);
    // A cosine of exactly 1 is distance 0.
    EXPECT_EQ(affinity_distance(1.0), 0.0);
    EXPECT_EQ(affinity_distance(1.5), 0.0);  // rounding above 1 is no distance
}

// Builds rows in CSR form: after each item the running entry count is pushed as that row's end.
// With k = 4, the similarities run 0.95, 0.90, 0.85 and 0.80 for steps 1 to 4.
NeighborRows ring_rows(std::size_t n, std::size_t k) {
    // Item i's neighbours are the next k items around a ring, similarity falling with the step.
    NeighborRows rows;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t s = 1; s <= k; ++s) rows.entries.push_back({(i + s) % n, 1.0 - 0.05 * static_cast<double>(s)});
        rows.offsets.push_back(rows.entries.size());
    }
    return rows;
}

// Flattens the CSR affinities into a (row, column) → value map so a mirror can be looked up. On
// the way it requires each row's columns to be strictly increasing, meaning sorted with no
// duplicates.
std::map<std::pair<std::uint32_t, std::uint32_t>, double> as_map(const Affinities& p) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, double> out;
    for (std::size_t i = 0; i < p.size(); ++i) {
        for (std::size_t e = p.offsets[i]; e < p.offsets[i + 1]; ++e) {
            if (e > p.offsets[i]) {
                EXPECT_LT(p.columns[e - 1], p.columns[e]);
            }
            out[{static_cast<std::uint32_t>(i), p.columns[e]}] = p.values[e];
        }
    }
    return out;
}

TEST(SymmetricAffinities, AreSymmetricAndSumToOne) {
    const std::vector<std::uint32_t> labels{0, 1, 0, 1, 2, 2, 0, 1, 2, 0, 1, 2, 0, 0};
    for (const double category_weight : {0.0, 1.5}) {
        // Fourteen items on a ring with four forward neighbours each, at perplexity 3, run once
        // without and once with category weight.
        const Affinities p = symmetric_affinities(ring_rows(14, 4), 3.0, labels, category_weight, 7);
        const auto entries = as_map(p);
        double total = 0.0;
        bool cross_label = false;
        for (const auto& [key, value] : entries) {
            total += value;
            EXPECT_GT(value, 0.0);
            const auto mirror = entries.find({key.second, key.first});
            ASSERT_NE(mirror, entries.end());
            EXPECT_EQ(mirror->second, value);
            // The pair counts as a ring pair if it lies within 4 steps in either direction. For
            // example (1, 13) gives (1 + 14 − 13) % 14 = 2, so it is on the ring.
            const bool ring = (key.first + 14 - key.second) % 14 <= 4 || (key.second + 14 - key.first) % 14 <= 4;
            // Off the ring only category partners appear, and only of the same label.
            if (!ring) {
                EXPECT_TRUE(category_weight > 0.0 && labels[key.first] == labels[key.second]);
            }
            // This becomes true only when some off-ring entry appears, and the test expects that
            // to happen exactly when category weight is positive.
            cross_label = cross_label || !ring;
        }
        EXPECT_NEAR(total, 1.0, 1e-6);
        EXPECT_EQ(cross_label, category_weight > 0.0);
    }
}

// Holds one force vector and one z per input point, in input order.
struct TreeSums {
    std::vector<Vec3> force;
    std::vector<double> z;
};

// The output vectors are sized to the cloud up front, so every point has a slot for the tree to
// write its sums into. A theta of 0 means nothing is summarised.
TreeSums tree_sums(const std::vector<Vec3>& y, double half_width, double theta) {
    TreeSums out{std::vector<Vec3>(y.size()), std::vector<double>(y.size())};
    SphereTree(y, half_width).repulsion(theta, out.force, out.z);
    return out;
}

// Single-precision sums: each within a few units in the last place of float of the exact one.
TEST(SphereTree, MatchesBruteForceWhenNothingIsSummarised) {
    // A half-width of 9 equals the sphere's radius, so the box just contains the cloud.
    const auto y = points_on_sphere(700, 9.0, 3);
    const TreeSums sums = tree_sums(y, 9.0, 0.0);
    for (std::size_t i = 0; i < y.size(); i += 7) {
        Vec3 g;
        double w;
        brute_force(y, i, g, w);
        EXPECT_NEAR(sums.z[i], w, 1e-5 * w);
        const double scale = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
        // The 1e-3 term keeps the tolerance positive for a point whose forces nearly cancel.
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(sums.force[i][c], g[c], 1e-5 * (scale + 1e-3));
    }
}

TEST(SphereTree, SummarisedCellsStayCloseToBruteForce) {
    const auto y = points_on_sphere(3000, 15.0, 4);
    // Larger thetas summarise more cells, so the tolerances loosen to 1% on z and 5% of the
    // force's length per component.
    for (const double theta : {0.5, 0.8}) {
        const TreeSums sums = tree_sums(y, 15.0, theta);
        for (std::size_t i = 0; i < y.size(); i += 31) {
            Vec3 g;
            double w;
            brute_force(y, i, g, w);
            EXPECT_NEAR(sums.z[i], w, 0.01 * w) << theta;
            const double scale = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(sums.force[i][c], g[c], 0.05 * scale) << theta;
        }
    }
}

// Enough points that the tree's lower levels are built as many subtrees side by side.
TEST(SphereTree, SubtreesBuiltInParallelGiveTheSameSumsForAnyThreadCount) {
    const auto y = points_on_sphere(40000, 60.0, 8);
    const std::size_t threads = parallel::thread_count();
    // The same tree is built and summed on one thread and then on two threads.
    parallel::set_thread_count(1);
    const TreeSums one = tree_sums(y, 60.0, 0.5);
    parallel::set_thread_count(2);
    const TreeSums two = tree_sums(y, 60.0, 0.5);
    // The old count is restored before any ASSERT can return early, so a failure cannot leave the
    // rest of the suite on two threads.
    parallel::set_thread_count(threads);
    for (std::size_t i = 0; i < y.size(); ++i) {
        // Exact equality: the two sums must agree in every bit, not just within a tolerance.
        ASSERT_EQ(one.z[i], two.z[i]) << i;
        ASSERT_EQ(one.force[i], two.force[i]) << i;
    }
    for (std::size_t i = 0; i < y.size(); i += 997) {
        Vec3 g;
        double w;
        brute_force(y, i, g, w);
        EXPECT_NEAR(one.z[i], w, 0.01 * w);
        const double scale = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(one.force[i][c], g[c], 0.05 * scale);
    }
}

// Far from the origin the sums are taken relative to each leaf, so single precision still tells
// close points apart (nothing summarised: only rounding is measured).
TEST(SphereTree, ClosePointsFarFromTheOriginKeepTheirForces) {
    auto y = points_on_sphere(2000, 0.5, 6);
    // Moves a 0.5-radius cloud out to x ≈ 400. The half-width of 401 still covers the farthest
    // point at about 400.5.
    for (Vec3& p : y) p[0] += 400.0;
    const TreeSums sums = tree_sums(y, 401.0, 0.0);
    for (std::size_t i = 0; i < y.size(); i += 97) {
        Vec3 g;
        double w;
        brute_force(y, i, g, w);
        EXPECT_NEAR(sums.z[i], w, 1e-4 * w);
        const double scale = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(sums.force[i][c], g[c], 1e-3 * scale);
    }
}

TEST(SphereTree, CoincidentPointsEndInOneLeaf) {
    // Five hundred identical points at (3, 0, 0) and one point at (−3, 0, 0).
    std::vector<Vec3> y(500, Vec3{3.0, 0.0, 0.0});
    y.push_back({-3.0, 0.0, 0.0});
    const TreeSums sums = tree_sums(y, 3.0, 0.5);
    // 499 twins at distance 0 (q = 1) and one point at distance 6 (q = 1/37).
    for (const std::size_t i : {std::size_t{0}, std::size_t{250}, std::size_t{499}}) {
        EXPECT_NEAR(sums.z[i], 499.0 + 1.0 / 37.0, 1e-4);
        // Twins differ by zero, so only the far point pushes: q² · 6 = 6/37² along +x.
        EXPECT_NEAR(sums.force[i][0], 6.0 / (37.0 * 37.0), 1e-7);
    }
    EXPECT_NEAR(sums.z[500], 500.0 / 37.0, 1e-4);
    // The lone point feels all 500 twins with dx = −6, which gives −500 · 6/37².
    EXPECT_NEAR(sums.force[500][0], -500.0 * 6.0 / (37.0 * 37.0), 1e-4);
}

}  // namespace
}  // namespace korvane::projection
