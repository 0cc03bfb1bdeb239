/*
 * Tests the navigator's analyses (antipodal, coverage, Voronoi, overlap, curvature, lunes and the
 * full run) on category layouts placed by hand on the unit sphere. The helpers build category
 * summaries, a graph linking every category to every other, and bridge records, and each test
 * passes a summaries-and-graph pair to the analysis under test. Antipodal and full analyses also
 * take item positions with one label per item. Analyses that sample the sphere are checked against
 * exact values with tolerances sized to the sample count. The full-analysis tests change the
 * shared thread count through parallel::set_thread_count and set it back to 0 before asserting.
 */
#include "navigator/navigator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/parallel.hpp"
#include "common/random.hpp"
#include "geometry/distance.hpp"
#include "geometry/regions.hpp"

namespace korvane::navigator {
namespace {

using category::BridgeClassification;
using category::BridgeItem;
using category::CategoryEdge;
using category::CategoryGraph;
using category::CategorySummary;
using category::IndexPair;
using geometry::SphericalPoint;

constexpr double kPi = 3.141592653589793;

// Converts a Cartesian vector to a unit-sphere point, with phi measured from +z. Dividing z by the
// length means (2, 0, 0) and (1, 0, 0) give the same point, so callers pass any nonzero vector.
SphericalPoint direction(double x, double y, double z) {
    const double r = std::sqrt(x * x + y * y + z * z);
    // atan2 returns values in (−π, π], and this wraps them into [0, 2π); for example (0, −1, 0)
    // gives −π/2, which becomes 3π/2.
    double theta = std::atan2(y, x);
    if (theta < 0) theta += 2 * kPi;
    return {1.0, theta, std::acos(z / r)};
}

// A point `angle` away from +z (phi = angle) or from -z (phi = π − angle).
SphericalPoint near_north(double angle, double theta = 0.0) { return {1.0, theta, angle}; }
SphericalPoint near_south(double angle, double theta = 0.0) { return {1.0, theta, kPi - angle}; }

// Fills only the name, centroid, spread and member count; every other summary field keeps its
// default.
CategorySummary summary(std::string name, SphericalPoint centroid, double spread, std::uint64_t members) {
    CategorySummary s;
    s.name = std::move(name);
    s.centroid_position = centroid;
    s.angular_spread = spread;
    s.member_count = members;
    return s;
}

// Every category linked to every other, as the layer builds its graph.
CategoryGraph complete_graph(std::size_t n) {
    // stored_edges is indexed by source category and holds one edge per other category, with no
    // self-loops, so n = 3 gives six edges. Bridges are left empty for tests to add.
    CategoryGraph g;
    g.stored_edges.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (i != j) g.stored_edges[i].push_back(CategoryEdge{j});
    return g;
}

// Every bridge built here is classified Genuine, so tests control only the direction and the two
// affinities.
BridgeItem bridge(std::uint64_t item, std::uint64_t source, std::uint64_t target, double to_source, double to_target) {
    BridgeItem b;
    b.item_index = item;
    b.source_category = source;
    b.target_category = target;
    b.affinity_to_source = to_source;
    b.affinity_to_target = to_target;
    b.classification = BridgeClassification::Genuine;
    return b;
}

TEST(Antipodal, OppositeCategoriesSeeEachOther) {
    // North sits on +z and south on −z, so each category's antipode is the other's centroid.
    const std::vector<CategorySummary> summaries = {summary("north", near_north(0.0), 0.3, 3),
                                                    summary("south", near_south(0.0), 0.3, 4)};
    const CategoryGraph graph = complete_graph(2);
    // South items at 0.3, 0.1, 0.2 from -z and one well outside the radius.
    const std::vector<SphericalPoint> positions = {near_north(0.05), near_south(0.3),  near_north(0.1, 1.0),
                                                   near_south(0.1),  near_south(0.2, 2.0), near_north(0.2, 2.0),
                                                   near_south(0.9)};
    const std::vector<std::string> labels = {"north", "south", "north", "south", "south", "north", "south"};
    const auto reports = antipodal_analysis({summaries, graph}, positions, labels, 0.5);
    ASSERT_EQ(reports.size(), 2u);

    // Items are the positions inside the 0.5 cap around the antipode. Of the four south points,
    // the one 0.9 from −z falls outside, which leaves items 1, 3 and 4.
    const AntipodalReport& north = reports[0];
    EXPECT_EQ(north.category_name, "north");
    // The antipode of a point at phi = 0 is the south pole, at phi = π.
    EXPECT_NEAR(north.antipode.phi, kPi, 1e-15);
    ASSERT_EQ(north.items.size(), 3u);
    EXPECT_EQ(north.items[0].item_index, 3u);  // nearest first
    EXPECT_EQ(north.items[1].item_index, 4u);
    EXPECT_EQ(north.items[2].item_index, 1u);
    EXPECT_NEAR(north.items[0].distance, 0.1, 1e-12);
    EXPECT_EQ(north.dominant_antipodal_category, "south");
    // Three of seven points in a cap holding (1 − cos 0.5) / 2 of the sphere.
    EXPECT_NEAR(north.antipodal_coherence, (3.0 / 7.0) / ((1.0 - std::cos(0.5)) / 2.0), 1e-12);
    // Exact equality shows the report uses the shared region_coherence function instead of its own
    // formula.
    EXPECT_EQ(north.antipodal_coherence, geometry::region_coherence(north.antipode, positions, 0.5));

    const AntipodalReport& south = reports[1];
    ASSERT_EQ(south.items.size(), 3u);
    EXPECT_EQ(south.dominant_antipodal_category, "north");
}

TEST(Antipodal, EmptyCapHasNoItemsNoDominantAndZeroCoherence) {
    // Both items sit near +z, so the 0.5 cap around −z holds none of them.
    const std::vector<CategorySummary> summaries = {summary("north", near_north(0.0), 0.3, 2)};
    const CategoryGraph graph = complete_graph(1);
    const std::vector<SphericalPoint> positions = {near_north(0.1), near_north(0.2)};
    const std::vector<std::string> labels = {"north", "north"};
    const auto reports = antipodal_analysis({summaries, graph}, positions, labels, 0.5);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].items.empty());
    EXPECT_FALSE(reports[0].dominant_antipodal_category.has_value());
    // An empty cap yields no items, no dominant label and zero coherence, rather than a division
    // by zero.
    EXPECT_EQ(reports[0].antipodal_coherence, 0.0);
}

TEST(Coverage, HemisphereCapCoversHalfTheSphere) {
    // A spread of π/2 makes the cap a full hemisphere, with area 2π(1 − cos π/2) = 2π.
    const std::vector<CategorySummary> summaries = {summary("upper", near_north(0.0), kPi / 2, 10)};
    const CategoryGraph graph = complete_graph(1);
    const KnowledgeCoverageReport report = knowledge_coverage({summaries, graph}, 200000);
    ASSERT_EQ(report.caps.size(), 1u);
    EXPECT_NEAR(report.caps[0].cap_area, 2 * kPi, 1e-12);
    // Binomial standard error at 200000 samples is about 0.0011.
    EXPECT_NEAR(report.coverage_fraction, 0.5, 0.006);
    // With only one cap, no sample can land in two caps, so the overlap is exactly zero.
    EXPECT_EQ(report.overlap_area, 0.0);
    EXPECT_EQ(report.total_samples, 200000u);
    // Every sample is either void or covered, so rounding the covered fraction back to a count
    // must sum with void_samples to the total.
    EXPECT_EQ(report.void_samples + static_cast<std::uint64_t>(std::llround(report.coverage_fraction * 200000)),
              200000u);
}

TEST(Voronoi, OneCategoryOwnsTheWholeSphere) {
    // With one centroid every sampled point is nearest to it, whatever its spread or position.
    const std::vector<CategorySummary> summaries = {summary("only", near_north(0.3), 0.2, 5)};
    const CategoryGraph graph = complete_graph(1);
    const VoronoiReport report = voronoi_analysis({summaries, graph}, 1000);
    ASSERT_EQ(report.cells.size(), 1u);
    // Exact equality with 4π shows a single cell gets the full area outright rather than a sampled
    // estimate.
    EXPECT_EQ(report.cells[0].cell_area, geometry::kFourPi);
    EXPECT_TRUE(report.cells[0].voronoi_neighbors.empty());
    // With no Voronoi neighbours and no other graph nodes, the overlap is 1.0 rather than 0/0.
    EXPECT_EQ(report.cells[0].graph_neighbor_overlap, 1.0);
    // Territorial efficiency is member count over cell area, here 5 / 4π.
    EXPECT_EQ(report.cells[0].territorial_efficiency, 5.0 / geometry::kFourPi);
    EXPECT_EQ(report.total_area, geometry::kFourPi);
}

TEST(Voronoi, OppositeCentroidsSplitTheSphereAndNeighbourEachOther) {
    // Antipodal centroids split the sphere along the equator, so each cell should be about 2π.
    const std::vector<CategorySummary> summaries = {summary("n", near_north(0.0), 0.2, 6),
                                                    summary("s", near_south(0.0), 0.2, 2)};
    const CategoryGraph graph = complete_graph(2);
    const VoronoiReport report = voronoi_analysis({summaries, graph}, 50000);
    ASSERT_EQ(report.cells.size(), 2u);
    for (const auto& cell : report.cells) {
        // The 0.1 tolerance allows for sampling error at 50000 samples per analysis.
        EXPECT_NEAR(cell.cell_area, 2 * kPi, 0.1);
        ASSERT_EQ(cell.voronoi_neighbors.size(), 1u);
        EXPECT_EQ(cell.graph_neighbor_overlap, 1.0);
    }
    EXPECT_EQ(report.cells[0].voronoi_neighbors[0], "s");
    EXPECT_EQ(report.cells[0].territorial_efficiency, 6.0 / report.cells[0].cell_area);
    // The cell areas sum to 4π to within rounding even though each area is estimated, so the
    // estimates partition the sphere.
    EXPECT_NEAR(report.total_area, geometry::kFourPi, 1e-12);
}

TEST(Overlap, BridgesOfBothDirectionsShareTheArea) {
    // a and b are atan(0.5) ≈ 0.46 apart, well within the 1.2 their spreads add up to, while c is
    // π from a, so only the a–b caps intersect.
    std::vector<CategorySummary> summaries = {summary("a", direction(1, 0, 0), 0.6, 3),
                                              summary("b", direction(1, 0.5, 0), 0.6, 3),
                                              summary("c", direction(-1, 0, 0), 0.6, 3)};
    CategoryGraph graph = complete_graph(3);
    graph.bridges[IndexPair{0, 1}] = {bridge(1, 0, 1, 0.5, 0.6), bridge(2, 0, 1, 0.5, 0.6)};
    // Bridges stored under (0, 1) and (1, 0) both count towards the single a–b pair: 2 + 1 = 3.
    graph.bridges[IndexPair{1, 0}] = {bridge(4, 1, 0, 0.5, 0.6)};
    const OverlapReport report = overlap_analysis({summaries, graph}, 5000);
    ASSERT_EQ(report.pairs.size(), 1u);  // c is far from both
    const OverlapPair& pair = report.pairs[0];
    EXPECT_EQ(pair.category_a, "a");
    EXPECT_EQ(pair.category_b, "b");
    EXPECT_EQ(pair.bridge_count, 3u);
    // The overlap area is the exact cap intersection, not a sampled value, so it is compared with
    // ==.
    EXPECT_EQ(pair.overlap_area,
              geometry::cap_intersection_area(summaries[0].centroid_position, summaries[1].centroid_position, 0.6, 0.6));
    EXPECT_EQ(pair.area_per_bridge, pair.overlap_area / 3.0);
    ASSERT_EQ(report.exclusivities.size(), 3u);
    // c's cap touches no other cap, so none of its area is shared and its exclusivity is 1.
    EXPECT_EQ(report.exclusivities[2].exclusivity, 1.0);  // isolated cap
    EXPECT_LT(report.exclusivities[0].exclusivity, 1.0);
    // Cap area is 2π(1 − cos 0.6); 0.6 is the cap's half-angle.
    EXPECT_NEAR(report.exclusivities[0].cap_area, 2 * kPi * (1 - std::cos(0.6)), 1e-12);

    // Pairs come from overlapping caps, not from bridges, so the a–b pair survives with a count of
    // zero.
    graph.bridges.clear();
    const OverlapReport unbridged = overlap_analysis({summaries, graph}, 100);
    EXPECT_EQ(unbridged.pairs[0].bridge_count, 0u);
    // With zero bridges the area per bridge is reported as infinity rather than causing a division
    // error.
    EXPECT_EQ(unbridged.pairs[0].area_per_bridge, std::numeric_limits<double>::infinity());
}

TEST(Curvature, OctantTriangleHasExcessHalfPi) {
    // Three mutually perpendicular axes bound one octant. Its angles are all π/2, so the excess is
    // 3·π/2 − π = π/2.
    const std::vector<CategorySummary> summaries = {summary("x", direction(1, 0, 0), 0.1, 1),
                                                    summary("y", direction(0, 1, 0), 0.1, 1),
                                                    summary("z", direction(0, 0, 1), 0.1, 1)};
    const CategoryGraph graph = complete_graph(3);
    const CurvatureReport report = curvature_analysis({summaries, graph}, 20);
    // Three categories form exactly one triple.
    ASSERT_EQ(report.top_triples.size(), 1u);
    const std::array<std::string, 3> names = {"x", "y", "z"};
    EXPECT_EQ(report.top_triples[0].categories, names);
    EXPECT_NEAR(report.top_triples[0].excess, kPi / 2, 1e-12);
    // One triangle around every anchor: identical signatures, no spread, no range.
    ASSERT_EQ(report.signatures.size(), 3u);
    // Every category anchors only this one triangle, so its spread is zero.
    for (const auto& s : report.signatures) {
        EXPECT_NEAR(s.mean_excess, kPi / 2, 1e-12);
        EXPECT_EQ(s.min_excess, s.max_excess);
        EXPECT_EQ(s.mean_z_score, 0.0);
        EXPECT_EQ(s.relative_range, 0.0);
    }
}

TEST(Curvature, TriplesSortLargestFirstAndTopNTruncates) {
    // Five categories give C(5, 3) = 10 triples, all of them reported because 100 exceeds that.
    const std::vector<CategorySummary> summaries = {
        summary("x", direction(1, 0, 0), 0.1, 1), summary("y", direction(0, 1, 0), 0.1, 1),
        summary("z", direction(0, 0, 1), 0.1, 1), summary("d", direction(1, 1, 0.2), 0.1, 1),
        summary("e", direction(0.3, -1, 0.5), 0.1, 1)};
    const CategoryGraph graph = complete_graph(5);
    const CurvatureReport all = curvature_analysis({summaries, graph}, 100);
    ASSERT_EQ(all.top_triples.size(), 10u);
    // Triples must come in non-increasing order of excess.
    for (std::size_t t = 1; t < all.top_triples.size(); ++t)
        EXPECT_GE(all.top_triples[t - 1].excess, all.top_triples[t].excess);
    // Each excess is spherical_excess of the named centroids.
    for (const auto& triple : all.top_triples) {
        // Finds each named category's centroid by name, in the triple's order, and recomputes the
        // excess from them.
        std::vector<SphericalPoint> p;
        for (const auto& name : triple.categories)
            for (const auto& s : summaries)
                if (s.name == name) p.push_back(s.centroid_position);
        EXPECT_EQ(triple.excess, geometry::spherical_excess(p[0], p[1], p[2]));
    }
    // A top_n of 3 keeps the first three of the same ordering, and a top_n of 0 keeps none.
    const CurvatureReport top = curvature_analysis({summaries, graph}, 3);
    ASSERT_EQ(top.top_triples.size(), 3u);
    EXPECT_EQ(top.top_triples[0], all.top_triples[0]);
    EXPECT_TRUE(curvature_analysis({summaries, graph}, 0).top_triples.empty());
    // Signatures: mean of the z-scores is zero, the largest range is relative to the largest max.
    double z_sum = 0.0;
    for (const auto& s : all.signatures) z_sum += s.mean_z_score;
    // Tolerance 1e-9 allows for rounding across the summed z-scores.
    EXPECT_NEAR(z_sum, 0.0, 1e-9);
}

TEST(Curvature, SingleCategoryHasNoTriplesAndZeroSignature) {
    const std::vector<CategorySummary> summaries = {summary("x", direction(1, 0, 0), 0.1, 1)};
    const CategoryGraph graph = complete_graph(1);
    const CurvatureReport report = curvature_analysis({summaries, graph}, 20);
    EXPECT_TRUE(report.top_triples.empty());
    ASSERT_EQ(report.signatures.size(), 1u);
    // A lone category with no triangles gets an all-zero signature rather than NaNs.
    EXPECT_EQ(report.signatures[0], (CategoryCurvatureSignature{"x", 0, 0, 0, 0, 0}));
}

TEST(Lunes, BridgesAllOnOneSide) {
    // a and b are π/2 apart with spreads of 0.3, so their caps do not meet; the lune comes from
    // bridges alone.
    const std::vector<CategorySummary> summaries = {summary("a", direction(1, 0, 0), 0.3, 5),
                                                    summary("b", direction(0, 1, 0), 0.3, 5)};
    CategoryGraph graph = complete_graph(2);
    // a → b bridges closer to a, and b → a bridges whose affinity to a (the target) is higher.
    graph.bridges[IndexPair{0, 1}] = {bridge(1, 0, 1, 0.9, 0.5), bridge(2, 0, 1, 0.8, 0.6),
                                      bridge(3, 0, 1, 0.7, 0.65)};
    // In b → a bridges the target is a, so affinities of 0.8 and 0.9 to a against 0.4 and 0.3 to b
    // lean towards a.
    graph.bridges[IndexPair{1, 0}] = {bridge(7, 1, 0, 0.4, 0.8), bridge(8, 1, 0, 0.3, 0.9)};
    const auto lunes = lune_analysis({summaries, graph});
    ASSERT_EQ(lunes.size(), 1u);
    EXPECT_EQ(lunes[0].category_a, "a");
    EXPECT_EQ(lunes[0].category_b, "b");
    EXPECT_EQ(lunes[0].a_leaning_count, 5u);
    EXPECT_EQ(lunes[0].b_leaning_count, 0u);
    EXPECT_EQ(lunes[0].on_bisector_count, 0u);
    // Asymmetry is (a-leaning − b-leaning) / total, here (5 − 0) / 5 = 1.
    EXPECT_EQ(lunes[0].asymmetry, 1.0);
    EXPECT_EQ(lunes[0].midpoint_intrusion, 0.0);  // no third category
}

TEST(Lunes, EqualAffinitiesSitOnTheBisectorAndAThirdCentroidIntrudes) {
    const std::vector<CategorySummary> summaries = {summary("a", direction(1, 0, 0), 0.3, 5),
                                                    summary("b", direction(0, 1, 0), 0.3, 5),
                                                    summary("mid", direction(1, 1, 0), 0.3, 5)};
    CategoryGraph graph = complete_graph(3);
    // For b → a bridges the source is b and the target is a. (0.5, 0.5) ties, (0.9, 0.1) leans to
    // b, and (0.2, 0.3) and (0.1, 0.4) lean to a.
    graph.bridges[IndexPair{1, 0}] = {bridge(1, 1, 0, 0.5, 0.5), bridge(2, 1, 0, 0.9, 0.1),
                                      bridge(3, 1, 0, 0.2, 0.3), bridge(4, 1, 0, 0.1, 0.4)};
    const auto lunes = lune_analysis({summaries, graph});
    ASSERT_EQ(lunes.size(), 1u);  // only a–b has bridges
    EXPECT_EQ(lunes[0].a_leaning_count, 2u);
    EXPECT_EQ(lunes[0].b_leaning_count, 1u);
    EXPECT_EQ(lunes[0].on_bisector_count, 1u);
    // (2 − 1) / 4 = 0.25, with the bisector bridge counted in the total but on neither side.
    EXPECT_EQ(lunes[0].asymmetry, 0.25);
    // "mid" sits on the midpoint, π/4 from both ends.
    EXPECT_NEAR(lunes[0].midpoint_intrusion, kPi / 4, 1e-12);
}

TEST(Lunes, NoBridgesNoLunesEvenWhenCapsOverlap) {
    // The centroids are about 0.1 apart with spreads of 1.0, so the caps overlap heavily; lunes
    // still need bridges.
    const std::vector<CategorySummary> summaries = {summary("a", direction(1, 0, 0), 1.0, 5),
                                                    summary("b", direction(1, 0.1, 0), 1.0, 5)};
    EXPECT_TRUE(lune_analysis({summaries, complete_graph(2)}).empty());
}

// A scattered layout with many categories, every analysis busy.
struct Layout {
    // One category summary per category, with the graph built over the same indices.
    std::vector<CategorySummary> summaries;
    CategoryGraph graph;
    // Item positions and their labels are parallel vectors of the same length.
    std::vector<SphericalPoint> positions;
    std::vector<std::string> labels;
};

Layout scattered(std::size_t categories, std::size_t items) {
    Layout l;
    random::Lcg64 rng{99};
    for (std::size_t c = 0; c < categories; ++c) {
        const auto d = rng.random_direction();
        l.summaries.push_back(summary("c" + std::to_string(c), direction(d[0], d[1], d[2]), 0.3 + 0.05 * (c % 5), 10));
    }
    l.graph = complete_graph(categories);
    // Bridges pair categories (0, 1), (2, 3) and so on, giving categories / 2 bridged pairs; an
    // odd last category stays unbridged.
    for (std::size_t c = 0; c + 1 < categories; c += 2) {
        l.graph.bridges[IndexPair{c, c + 1}] = {bridge(c, c, c + 1, 0.6, 0.5), bridge(c + 1, c, c + 1, 0.5, 0.7)};
    }
    for (std::size_t i = 0; i < items; ++i) {
        const auto d = rng.random_direction();
        l.positions.push_back(direction(d[0], d[1], d[2]));
        // Labels go round-robin, so every category gets items / categories items, give or take
        // one.
        l.labels.push_back("c" + std::to_string(i % categories));
    }
    return l;
}

TEST(FullAnalysis, SameReportForAnyThreadCount) {
    const Layout l = scattered(12, 20000);
    NavigatorConfig config;
    config.coverage_samples = 30000;
    config.voronoi_samples = 30000;
    config.exclusivity_samples = 20000;
    parallel::set_thread_count(1);
    // Same inputs under one and two threads; the sampled results must match bit for bit, not just
    // within a tolerance.
    const NavigatorReport one = run_full_analysis({l.summaries, l.graph}, l.positions, l.labels, 0.7, config);
    parallel::set_thread_count(2);
    const NavigatorReport two = run_full_analysis({l.summaries, l.graph}, l.positions, l.labels, 0.7, config);
    // Restores the thread-count setting so later tests do not inherit two threads.
    parallel::set_thread_count(0);
    EXPECT_TRUE(one == two);
    EXPECT_EQ(one.num_categories, 12u);
    EXPECT_EQ(one.num_items, 20000u);
    EXPECT_EQ(one.explained_variance_ratio, 0.7);
    // Twelve categories give six bridged pairs and hence six lunes.
    EXPECT_EQ(one.lunes.size(), 6u);
}

TEST(FullAnalysis, SamplersMatchTheirSequentialStreams) {
    // The chunked samplers must reproduce one sequential pass of the generator exactly.
    const Layout l = scattered(7, 0);
    std::vector<SphericalPoint> centres;
    std::vector<double> halves;
    for (const auto& s : l.summaries) {
        centres.push_back(s.centroid_position);
        halves.push_back(s.angular_spread);
    }
    // An odd count cannot split evenly between two threads, which tests the uneven part.
    constexpr std::uint64_t kSamples = 50001;
    // Uses the same seed as estimate_coverage so both draw the same sequence of directions.
    random::Lcg64 rng{geometry::kCoverageSeed};
    std::uint64_t covered = 0, overlapped = 0;
    for (std::uint64_t s = 0; s < kSamples; ++s) {
        const auto p = rng.random_direction();
        int inside = 0;
        for (std::size_t k = 0; k < centres.size(); ++k) {
            const auto u = geometry::unit_direction(centres[k]);
            // A sample lies inside a cap when its dot product with the centre is at least the
            // cosine of the half-angle.
            inside += std::cos(halves[k]) <= p[0] * u[0] + p[1] * u[1] + p[2] * u[2];
        }
        // Covered means at least one cap and overlapped means at least two, which matches the
        // coverage report's definitions.
        covered += inside >= 1;
        overlapped += inside >= 2;
    }
    parallel::set_thread_count(2);
    const auto report = geometry::estimate_coverage(centres, halves, kSamples);
    parallel::set_thread_count(0);
    EXPECT_EQ(report.void_samples, kSamples - covered);
    // The overlap area is 4π times the overlapped fraction of samples, so exact equality requires
    // identical counts.
    EXPECT_EQ(report.overlap_area, geometry::kFourPi * static_cast<double>(overlapped) / kSamples);
}

TEST(FullAnalysis, UnreadSettingsDoNotChangeTheReport) {
    const Layout l = scattered(5, 500);
    NavigatorConfig config;
    config.coverage_samples = 5000;
    config.voronoi_samples = 5000;
    config.exclusivity_samples = 5000;
    const NavigatorReport base = run_full_analysis({l.summaries, l.graph}, l.positions, l.labels, 0.5, config);
    // These three settings are set to extreme values that should have no effect.
    config.geodesic_epsilon = 2.0;
    config.density_bins = 3;
    config.gap_sharpness = -1.0;
    EXPECT_TRUE(base == run_full_analysis({l.summaries, l.graph}, l.positions, l.labels, 0.5, config));
}

TEST(FullAnalysis, EmptyLayerGivesEmptyReport) {
    // No categories at all, but one item labelled with a category that does not exist.
    const std::vector<CategorySummary> none;
    const CategoryGraph graph;
    const std::vector<SphericalPoint> positions = {near_north(0.1)};
    const std::vector<std::string> labels = {"dropped"};
    const NavigatorReport report = run_full_analysis({none, graph}, positions, labels, 0.4, NavigatorConfig{});
    EXPECT_TRUE(report.antipodal.empty());
    EXPECT_TRUE(report.voronoi.cells.empty());
    EXPECT_TRUE(report.overlap.pairs.empty());
    EXPECT_TRUE(report.curvature.top_triples.empty());
    EXPECT_TRUE(report.lunes.empty());
    // With no caps, every coverage sample is void.
    EXPECT_EQ(report.coverage.void_samples, report.coverage.total_samples);
    EXPECT_EQ(report.num_categories, 0u);
    EXPECT_EQ(report.num_items, 1u);  // items of dropped categories still count
}

}  // namespace
}  // namespace korvane::navigator
