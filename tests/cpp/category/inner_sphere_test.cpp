/*
 * Tests fit_inner_sphere, which fits a private linear or kernel PCA to a subset of corpus rows. It
 * keeps that sphere only when its explained variance beats the subset's mean certainty under the
 * global projection by a configured margin. Most corpora come from hidden_variance, whose spread
 * sits where the three-axis global projection cannot see it, so the gain is large and known. The
 * tests also pin the kernel's size bounds and margin, and show that precomputed certainties change
 * nothing. Finally they check keep_nearest, drill_down_sphere and nearest_by_angle against direct
 * scans.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "category/inner_sphere.hpp"
#include "fixtures.hpp"
#include "geometry/distance.hpp"

namespace korvane::category {
namespace {

// Items whose variance lives in coordinates 3..5, which the axis projection ignores: the
// global certainty is tiny, a private PCA explains nearly everything.
testing::Corpus hidden_variance(std::size_t n, std::uint64_t seed) {
    // Example: for g = (1, 1, 1) the row is (0.1, 0, 0, 1, 0.5, 0.25), and its share of squared
    // norm in the first three coordinates is 0.01 / 1.3225 = 0.0076.
    std::uint64_t state = seed;
    testing::Corpus c;
    for (std::size_t i = 0; i < n; ++i) {
        const auto g = random::gaussian_vector(state, 3);
        c.add("h", {0.1, 0.0, 0.0, g[0], 0.5 * g[1], 0.25 * g[2]});
    }
    return c;
}

// Identity subset 0..n-1, so a sphere's position row and the corpus item index coincide.
std::vector<std::uint64_t> all_items(std::size_t n) {
    std::vector<std::uint64_t> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

// Five members suffice and a gain of 0.1 is required. The kernel is only tried from 1000 members,
// which keeps it off unless a test lowers that bound.
config::InnerSphereConfig inner_config() {
    config::InnerSphereConfig c;
    c.min_size = 5;
    c.min_evr_improvement = 0.1;
    c.kernel_pca_min_size = 1000;
    c.min_kernel_improvement = 0.05;
    return c;
}

TEST(FitInnerSphere, NeedsImprovementOverGlobalCertainty) {
    // Three-dimensional items: the global axis projection keeps everything (certainty 1), so no
    // private projection can improve on it by a positive margin.
    testing::Corpus c;
    // A tight cloud around (1, 0, 0) in exactly three coordinates, all of which the axis
    // projection keeps.
    std::uint64_t state = 5;
    for (int i = 0; i < 12; ++i) {
        const auto g = random::gaussian_vector(state, 3);
        c.add("a", {1 + 0.2 * g[0], 0.2 * g[1], 0.2 * g[2]});
    }
    const auto global = testing::axis_projection(3);
    const auto subset = all_items(c.size());
    struct Case {
        double min_improvement;
        bool sphere;
    };
    for (const Case k : {Case{0.1, false}, Case{1e-9, false}, Case{-0.01, true}}) {
        SCOPED_TRACE(k.min_improvement);
        auto cfg = inner_config();
        cfg.min_evr_improvement = k.min_improvement;
        const auto sphere = fit_inner_sphere(subset, c.rows(), global, cfg);
        EXPECT_EQ(sphere.has_value(), k.sphere);
        if (sphere) {
            EXPECT_DOUBLE_EQ(sphere->global_subset_evr, 1.0);
        }
    }
}

TEST(FitInnerSphere, KnownCertaintiesAndMagnitudesGiveTheSameSphere) {
    // A subset in a chosen order out of a larger corpus: the known columns are read by corpus row.
    const auto c = hidden_variance(60, 23);
    const auto global = testing::axis_projection(6);
    std::vector<std::uint64_t> subset;
    // Descending subset 57, 52, ..., 7 (eleven members); the loop ends when i reaches 2, before
    // the unsigned counter could pass zero.
    for (std::uint64_t i = 57; i >= 7; i -= 5) subset.push_back(i);
    // Sized to the whole corpus of 60 rows, although only eleven rows are members.
    std::vector<double> certainty(c.size()), magnitude(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) {
        // Certainty from the global projection's rich result and magnitude from
        // projection::magnitude, the two per-row values handed to the fit as known columns.
        certainty[i] = global.project_rich(c.rows()[i]).certainty;
        magnitude[i] = projection::magnitude(c.rows()[i]);
    }
    const auto computed = fit_inner_sphere(subset, c.rows(), global, inner_config());
    const auto known = fit_inner_sphere(subset, c.rows(), global, inner_config(), nullptr, {certainty, magnitude});
    ASSERT_TRUE(computed.has_value());
    ASSERT_TRUE(known.has_value());
    // Every comparison is exact: supplying the columns must not change a single bit of the fit.
    EXPECT_EQ(known->global_subset_evr, computed->global_subset_evr);
    EXPECT_EQ(known->inner_evr, computed->inner_evr);
    const auto& a = std::get<projection::PcaProjection>(known->projection.family);
    const auto& b = std::get<projection::PcaProjection>(computed->projection.family);
    EXPECT_EQ(a.components(), b.components());
    EXPECT_EQ(a.mean(), b.mean());
    EXPECT_EQ(a.eigenvalues(), b.eigenvalues());
    for (std::size_t r = 0; r < subset.size(); ++r) {
        EXPECT_EQ(known->positions[r].r, computed->positions[r].r);
        EXPECT_EQ(known->positions[r].theta, computed->positions[r].theta);
        EXPECT_EQ(known->positions[r].phi, computed->positions[r].phi);
    }
}

TEST(FitInnerSphere, LinearSphereRecordsItsGain) {
    const auto c = hidden_variance(40, 17);
    const auto global = testing::axis_projection(6);
    // Members fitted in a chosen (non-ascending) order.
    std::vector<std::uint64_t> subset;
    // Evens then odds (0, 2, ..., 38, 1, 3, ..., 39), so the sphere must keep this order rather
    // than sort it.
    for (std::uint64_t i = 0; i < c.size(); i += 2) subset.push_back(i);
    for (std::uint64_t i = 1; i < c.size(); i += 2) subset.push_back(i);
    const auto sphere = fit_inner_sphere(subset, c.rows(), global, inner_config());
    ASSERT_TRUE(sphere.has_value());
    EXPECT_EQ(sphere->projection.display_name(), "LinearPca");
    EXPECT_EQ(sphere->member_indices, subset);

    // Independent reference: certainty under the axis projection is the share of the
    // normalised embedding in the first three coordinates.
    double certainty = 0.0;
    for (auto i : subset) {
        const auto row = c.rows()[i];
        double head = 0.0, all = 0.0;
        for (std::size_t k = 0; k < row.size(); ++k) {
            all += row[k] * row[k];
            if (k < 3) head += row[k] * row[k];
        }
        // Per-row share of squared norm in coordinates 0..2, averaged over the members. The head
        // is always 0.1^2 = 0.01, so the mean stays small.
        certainty += head / all;
    }
    certainty /= static_cast<double>(subset.size());
    EXPECT_NEAR(sphere->global_subset_evr, certainty, 1e-12);
    EXPECT_LT(sphere->global_subset_evr, 0.1);
    // Three components capture the three hidden coordinates, so the private ratio comes close to
    // 1.
    EXPECT_GT(sphere->inner_evr, 0.9);
    EXPECT_DOUBLE_EQ(sphere->evr_improvement, sphere->inner_evr - sphere->global_subset_evr);

    // The sphere is a PCA of the subset in subset order: refit and compare.
    std::vector<double> rows;
    for (auto i : subset) rows.insert(rows.end(), c.rows()[i].begin(), c.rows()[i].end());
    // Reference fit over the members' rows copied in subset order. The exact comparisons below
    // require the sphere to use this very row order and radius.
    const auto ref = projection::PcaProjection::fit(RowsView{rows.data(), subset.size(), 6, nullptr},
                                                    projection::FixedRadius{1.0});
    ASSERT_TRUE(ref.ok());
    EXPECT_EQ(sphere->inner_evr, ref->explained_variance_ratio());
    ASSERT_EQ(sphere->positions.size(), subset.size());
    for (std::size_t r = 0; r < subset.size(); ++r) {
        EXPECT_EQ(sphere->positions[r], ref->project(c.rows()[subset[r]]));
        // FixedRadius{1.0} puts every position on the unit sphere.
        EXPECT_EQ(sphere->positions[r].r, 1.0);
    }
}

TEST(FitInnerSphere, KernelChosenOnlyAboveItsMargin) {
    const auto c = hidden_variance(30, 23);
    const auto global = testing::axis_projection(6);
    const auto subset = all_items(c.size());
    const auto pca = projection::PcaProjection::fit(c.rows(), projection::FixedRadius{1.0});
    const auto kernel = projection::KernelPcaProjection::fit(c.rows(), projection::FixedRadius{1.0});
    ASSERT_TRUE(pca.ok() && kernel.ok());
    // p and k are the linear and kernel ratios of the same 30 rows, the two values
    // fit_inner_sphere chooses between.
    const double p = pca->explained_variance_ratio(), k = kernel->explained_variance_ratio();

    // The margin at which pca_evr + margin == kernel_evr exactly.
    double tie = k - p;
    while (p + tie > k) tie = std::nextafter(tie, -1.0);
    while (p + tie < k) tie = std::nextafter(tie, 2.0);
    // The loops above step tie down until p + tie is at most k, then up until it is at least k;
    // this asserts that the sum lands exactly on k.
    ASSERT_EQ(p + tie, k);
    // The loop below walks one representable value at a time until the sum falls under k.
    double below = tie;  // the largest margin with pca_evr + margin < kernel_evr
    while (p + below >= k) below = std::nextafter(below, -1.0);

    struct Case {
        std::uint64_t kernel_min_size;
        double margin;
        const char* type;
    };
    // With ratios in [0, 1], a margin of -2 always lets the kernel win and 2 never does, which
    // isolates the size bound. Tie and below show the test is strict: the kernel needs p + margin
    // < k.
    const Case cases[] = {
        {30, -2.0, "KernelPca"},
        {31, -2.0, "LinearPca"},  // too few members to try the kernel
        {30, 2.0, "LinearPca"},
        {30, tie, "LinearPca"},   // equality is not enough
        {30, below, "KernelPca"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.margin);
        auto cfg = inner_config();
        cfg.kernel_pca_min_size = cs.kernel_min_size;
        cfg.min_kernel_improvement = cs.margin;
        const auto sphere = fit_inner_sphere(subset, c.rows(), global, cfg);
        ASSERT_TRUE(sphere.has_value());
        EXPECT_EQ(sphere->projection.display_name(), std::string_view(cs.type));
        // The chosen ratio equals the separate fit bit for bit, so the fit inside fit_inner_sphere
        // matches a direct fit on the same rows.
        EXPECT_EQ(sphere->inner_evr, std::string_view(cs.type) == "KernelPca" ? k : p);
    }
}

TEST(FitInnerSphere, LargeSubsetsKeepTheLinearSphere) {
    // 2000 members would need a 2000 x 2000 kernel matrix: the kernel is not tried even when
    // any kernel ratio would win.
    const auto c = hidden_variance(2000, 31);
    auto cfg = inner_config();
    cfg.kernel_pca_min_size = 80;
    cfg.min_kernel_improvement = -2.0;
    const auto sphere = fit_inner_sphere(all_items(c.size()), c.rows(), testing::axis_projection(6), cfg);
    ASSERT_TRUE(sphere.has_value());
    EXPECT_EQ(sphere->projection.display_name(), "LinearPca");
    // The first 1999 rows do get the kernel, so the upper limit lies between 1999 and 2000
    // members.
    const auto smaller = fit_inner_sphere(all_items(1999), c.rows(), testing::axis_projection(6), cfg);
    ASSERT_TRUE(smaller.has_value());
    EXPECT_EQ(smaller->projection.display_name(), "KernelPca");
}

TEST(KeepNearest, StableByDistanceNanLast) {
    // Items 10 and 13 tie at 0.3, and item 11 has a NaN distance.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<DrillDownHit> hits = {{10, 0.3, false}, {11, nan, false}, {12, 0.1, false},
                                            {13, 0.3, false}, {14, 0.2, false}};
    struct Case {
        std::size_t k;
        std::vector<std::uint64_t> items;
    };
    // Full order: 12 (0.1), 14 (0.2), then 10 and 13 (0.3, kept in input order), then 11 (NaN).
    // Each k keeps a prefix, and k = 9, above the five hits, keeps them all.
    const Case cases[] = {{0, {}}, {1, {12}}, {3, {12, 14, 10}}, {4, {12, 14, 10, 13}}, {9, {12, 14, 10, 13, 11}}};
    for (const auto& c : cases) {
        auto h = hits;
        keep_nearest(h, c.k);
        std::vector<std::uint64_t> items;
        for (const auto& x : h) items.push_back(x.item_index);
        EXPECT_EQ(items, c.items) << c.k;
    }
}

TEST(DrillDownSphere, MeasuresInTheInnerSphere) {
    const auto c = hidden_variance(25, 3);
    const auto subset = all_items(c.size());
    const auto sphere = fit_inner_sphere(subset, c.rows(), testing::axis_projection(6), inner_config());
    ASSERT_TRUE(sphere.has_value());
    const auto query = c.rows()[7];
    const auto hits = drill_down_sphere(*sphere, query, 5);
    ASSERT_EQ(hits.size(), 5u);
    EXPECT_EQ(hits[0].item_index, 7u);  // the item itself, at distance 0
    EXPECT_NEAR(hits[0].distance, 0.0, 1e-7);
    const auto q = sphere->projection.project(query);
    for (std::size_t i = 0; i < hits.size(); ++i) {
        EXPECT_TRUE(hits[i].used_inner_sphere);
        // Each distance equals, bit for bit, the angle between the projected query and the stored
        // position. Indexing positions by item_index works here only because the subset is the
        // identity.
        EXPECT_EQ(hits[i].distance, geometry::angular_distance(q, sphere->positions[hits[i].item_index]));
        if (i > 0) {
            EXPECT_LE(hits[i - 1].distance, hits[i].distance);
        }
    }
    EXPECT_TRUE(drill_down_sphere(*sphere, query, 0).empty());
    // A k above the 25 members returns all of them.
    EXPECT_EQ(drill_down_sphere(*sphere, query, 100).size(), c.size());
}

}  // namespace
}  // namespace korvane::category

namespace korvane::category {
namespace {

TEST(NearestByAngle, CandidateShortcutMatchesTheFullScan) {
    // Random directions with exact duplicates and near-duplicates, so ties and sub-ulp angle
    // differences are exercised; every k must give exactly what scanning all items gives.
    std::uint64_t state = 7;
    std::vector<geometry::Vec3> dirs;
    // 1500 random unit directions, plus an exact copy after every tenth (150) and a copy shifted
    // by 1e-13 in y after every fifteenth (100): 1750 in all. At multiples of 30 the shift is
    // applied to the exact copy.
    for (int i = 0; i < 1500; ++i) {
        const auto g = random::gaussian_vector(state, 3);
        const double m = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
        dirs.push_back({g[0] / m, g[1] / m, g[2] / m});
        if (i % 10 == 0) dirs.push_back(dirs.back());
        if (i % 15 == 0) dirs.push_back({dirs.back()[0], dirs.back()[1] + 1e-13, dirs.back()[2]});
    }
    std::vector<std::uint64_t> items(dirs.size());
    // Item ids start at 1000, so a hit's id cannot be mistaken for its position in dirs.
    for (std::size_t i = 0; i < items.size(); ++i) items[i] = 1000 + i;
    // nearest_by_angle reads directions through this accessor by position, which returns
    // references into dirs.
    const auto direction_of = [&](std::size_t i) -> const geometry::Vec3& { return dirs[i]; };
    for (int t = 0; t < 20; ++t) {
        // Queries at positions 0, 37, ..., 703 are all inside dirs and copied from it, so every
        // query has at least one zero-angle hit.
        const geometry::Vec3 q = dirs[static_cast<std::size_t>(t * 37)];
        for (std::size_t k : {1u, 3u, 10u, 50u, 400u}) {
            std::vector<DrillDownHit> full;
            // Reference: every angle through angle_between, then keep_nearest's ordering and cut.
            for (std::size_t i = 0; i < dirs.size(); ++i) full.push_back({items[i], geometry::angle_between(q, dirs[i]), true});
            keep_nearest(full, k);
            const auto fast = nearest_by_angle(q, items, direction_of, true, k);
            ASSERT_EQ(fast.size(), full.size());
            for (std::size_t i = 0; i < fast.size(); ++i) {
                EXPECT_EQ(fast[i].item_index, full[i].item_index) << "k=" << k << " rank " << i;
                // Distances are compared exactly, so the shortcut must compute each angle the same
                // way angle_between does.
                EXPECT_EQ(fast[i].distance, full[i].distance);
            }
        }
    }
}

}  // namespace
}  // namespace korvane::category
