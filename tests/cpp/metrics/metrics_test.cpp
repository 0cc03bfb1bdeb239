/*
 * Checks the layout quality metrics: lookup by name and its error text, how composites weight
 * their parts, and bridge and territory scores on hand-made maps. Silhouette and graph modularity
 * are checked on hand-placed spherical points against hand-derived values and a brute-force
 * reference. Metric points must be cached once per pipeline, and every metric must stay in the
 * unit interval on a real layout. clustered and build make labelled axis-aligned corpora and
 * pipelines from them, two_poles places two separated clusters on opposite poles, and
 * modularity_by_every_angle recomputes Q by ranking every pair.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/random.hpp"
#include "geometry/distance.hpp"
#include "metrics/bridge_metrics.hpp"
#include "metrics/composite.hpp"
#include "metrics/layout_metrics.hpp"
#include "metrics/lookup.hpp"
#include "metrics/metric_points.hpp"
#include "fixtures.hpp"

namespace korvane::metrics {
namespace {

using category::BridgeClassification;
using category::BridgeItem;
using category::BridgeMap;
using category::IndexPair;
using geometry::SphericalPoint;

constexpr double kPi = 3.141592653589793;

// Only the classification is set; every other field keeps its default.
BridgeItem bridge(BridgeClassification classification) {
    BridgeItem b;
    b.classification = classification;
    return b;
}

using testing::Corpus;

// Gaussian clusters around the first `k` axes, labelled c0, c1, ... in turn.
Corpus clustered(std::size_t n, std::size_t k, std::size_t dim, double noise, std::uint64_t seed) {
    // Item i gets noise times a Gaussian plus 2.0 on axis i % k, and the label c{i % k}; with k 3,
    // item 4 is pushed along axis 1 and labelled c1.
    Corpus c;
    c.dim = dim;
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < n; ++i) {
        const auto g = random::gaussian_vector(state, dim);
        for (std::size_t j = 0; j < dim; ++j) c.flat.push_back(noise * g[j] + (j == i % k ? 2.0 : 0.0));
        c.labels.push_back("c" + std::to_string(i % k));
    }
    return c;
}

// Builds with a fixed spatial configuration; a failed build is recorded by EXPECT_TRUE and the
// result is then unwrapped anyway.
pipeline::KorvanePipeline build(const Corpus& c) {
    config::PipelineConfig cfg;
    cfg.spatial = {2000, 1000, 2000};
    auto built = pipeline::KorvanePipeline::new_with_config(c.labels, c.view(), cfg);
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
}

// ---- names and lookup --------------------------------------------------------------------------

TEST(MetricLookup, EveryNameGivesTheMetricOfThatName) {
    // Every listed name must resolve, and the metric must report that same name back.
    for (const std::string_view name : kMetricNames) {
        auto metric = quality_metric_by_name(name);
        ASSERT_TRUE(metric.ok()) << name;
        EXPECT_EQ((*metric)->name(), name);
    }
    auto graph = quality_metric_by_name("graph_modularity");
    // The lookup builds graph modularity with k 15; the dynamic_cast of a reference throws if the
    // type differs.
    EXPECT_EQ(dynamic_cast<const GraphModularity&>(**graph).k(), 15u);
}

TEST(MetricLookup, UnknownNamesFailWithTheListOfNames) {
    // The error lists all twelve names in this order after the quoted name.
    const std::string tail =
        "; expected one of: territorial_health, bridge_coherence, bridge_diversity, cluster_silhouette, "
        "graph_modularity, default_composite, connectivity_composite, neighbor_recall, trustworthiness, "
        "label_agreement, label_agreement_share, faithful_composite";
    // Lookup is case-sensitive, the empty name fails too, and quotes and newlines are escaped in
    // the message, so a"b plus newline appears as a\"b\n.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Bridge_Coherence", "unknown metric \"Bridge_Coherence\"" + tail},
        {"", "unknown metric \"\"" + tail},
        {"a\"b\n", "unknown metric \"a\\\"b\\n\"" + tail},
    };
    for (const auto& [name, message] : cases) {
        auto metric = quality_metric_by_name(name);
        ASSERT_FALSE(metric.ok()) << name;
        EXPECT_EQ(metric.error(), message);
    }
}

// ---- composites ---------------------------------------------------------------------------------

TEST(CompositeMetric, KeepsOnlyPositiveWeightsNormalised) {
    // Weights of zero, below zero and NaN are dropped; the one left, 2.0, becomes 1.0 after
    // normalising.
    std::vector<CompositeMetric::Weighted> parts;
    parts.emplace_back(std::make_unique<BridgeCoherence>(), 2.0);
    parts.emplace_back(std::make_unique<BridgeDiversity>(), 0.0);
    parts.emplace_back(std::make_unique<TerritorialHealth>(), -1.0);
    parts.emplace_back(std::make_unique<ClusterSilhouette>(), std::numeric_limits<double>::quiet_NaN());
    const CompositeMetric composite("mine", std::move(parts));
    EXPECT_EQ(composite.name(), "mine");
    ASSERT_EQ(composite.components().size(), 1u);
    EXPECT_EQ(composite.components()[0].first->name(), "bridge_coherence");
    EXPECT_EQ(composite.components()[0].second, 1.0);
}

// Weights 3 and 1 sum to 4, giving 0.75 and 0.25.
TEST(CompositeMetric, WeightsAreDividedByTheirSum) {
    std::vector<CompositeMetric::Weighted> parts;
    parts.emplace_back(std::make_unique<BridgeCoherence>(), 3.0);
    parts.emplace_back(std::make_unique<BridgeDiversity>(), 1.0);
    const CompositeMetric composite("pair", std::move(parts));
    EXPECT_EQ(composite.components()[0].second, 0.75);
    EXPECT_EQ(composite.components()[1].second, 0.25);
}

TEST(CompositeMetric, PredefinedBreakdowns) {
    // Component names must match in order, and weights within 1e-15 since normalised sums may
    // round.
    const auto check = [](const CompositeMetric& m, std::string_view name,
                          const std::vector<std::pair<std::string_view, double>>& expected) {
        EXPECT_EQ(m.name(), name);
        ASSERT_EQ(m.components().size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(m.components()[i].first->name(), expected[i].first);
            EXPECT_NEAR(m.components()[i].second, expected[i].second, 1e-15);
        }
    };
    // Both predefined sets have weights that already sum to one.
    check(CompositeMetric::default_composite(), "default_composite",
          {{"bridge_diversity", 0.30}, {"territorial_health", 0.25}, {"cluster_silhouette", 0.25},
           {"graph_modularity", 0.20}});
    check(CompositeMetric::connectivity_composite(), "connectivity_composite",
          {{"graph_modularity", 0.40}, {"bridge_diversity", 0.35}, {"territorial_health", 0.25}});
}

TEST(CompositeMetric, ScoresAreTheWeightedSumOfTheComponents) {
    // 120 items in 3 clusters over 6 dimensions with noise 0.4.
    const auto p = build(clustered(120, 3, 6, 0.4, 7));
    const CompositeMetric composite = CompositeMetric::default_composite();
    const ScoreBreakdown breakdown = composite.score_with_components(p);
    ASSERT_EQ(breakdown.components.size(), 4u);
    double sum = 0.0;
    // Components come back in the composite's order, each scoring as it would alone.
    for (std::size_t i = 0; i < breakdown.components.size(); ++i) {
        const auto& component = breakdown.components[i];
        EXPECT_EQ(component.name, composite.components()[i].first->name());
        EXPECT_EQ(component.score, composite.components()[i].first->score(p));
        sum += component.weight * component.score;
    }
    // Exact equality holds only if the composite sums in the same order before clamping to the
    // unit interval.
    EXPECT_EQ(breakdown.score, clamp_unit(sum));
    EXPECT_EQ(composite.score(p), breakdown.score);

    // With every weight dropped the composite has no parts and scores 0.
    std::vector<CompositeMetric::Weighted> zero;
    zero.emplace_back(std::make_unique<BridgeCoherence>(), 0.0);
    const CompositeMetric empty("empty", std::move(zero));
    EXPECT_EQ(empty.score(p), 0.0);
    const ScoreBreakdown none = empty.score_with_components(p);
    EXPECT_EQ(none.score, 0.0);
    EXPECT_TRUE(none.components.empty());

    // Plain metrics have no breakdown.
    const ScoreBreakdown plain = TerritorialHealth().score_with_components(p);
    // A plain metric's breakdown carries its own score and no parts.
    EXPECT_EQ(plain.score, TerritorialHealth().score(p));
    EXPECT_TRUE(plain.components.empty());
}

// ---- bridge and territory metrics -----------------------------------------------------------------

TEST(BridgeMetrics, CoherenceIsTheGenuineShare) {
    // No bridges at all scores one.
    EXPECT_EQ(bridge_coherence_score({}), 1.0);
    BridgeMap none_genuine;
    // One pair holding a Weak and an OverlapArtifact bridge: coherence 0.5, and with no genuine
    // bridge, diversity 0.
    none_genuine[IndexPair{0, 1}] = {bridge(BridgeClassification::Weak), bridge(BridgeClassification::OverlapArtifact)};
    EXPECT_EQ(bridge_coherence_score(none_genuine), 0.5);
    EXPECT_EQ(bridge_diversity_score(2, none_genuine), 0.0);
    BridgeMap quarter = none_genuine;
    // A second pair adds one Genuine and one Weak, four bridges in all, and the expected coherence
    // drops to 0.25.
    quarter[IndexPair{1, 2}] = {bridge(BridgeClassification::Genuine), bridge(BridgeClassification::Weak)};
    EXPECT_EQ(bridge_coherence_score(quarter), 0.25);
}

TEST(BridgeMetrics, DiversityCountsUnorderedGenuinePairs) {
    BridgeMap both_ways;
    // Both orders of categories 0 and 1 make one unordered pair: 2 categories have 1 possible
    // pair, so 1.0; 4 categories have 6, so 1/6.
    both_ways[IndexPair{0, 1}] = {bridge(BridgeClassification::Genuine)};
    both_ways[IndexPair{1, 0}] = {bridge(BridgeClassification::Genuine)};
    EXPECT_EQ(bridge_diversity_score(2, both_ways), 1.0);
    EXPECT_EQ(bridge_diversity_score(4, both_ways), 1.0 / 6.0);
    // A single category scores 1.0; three categories with no bridges score 0.
    EXPECT_EQ(bridge_diversity_score(1, both_ways), 1.0);
    EXPECT_EQ(bridge_diversity_score(3, {}), 0.0);
}

TEST(TerritorialHealth, PairsFloorAtOneTwentiethAndMissingFactorsCountOne) {
    // One category has no pairs and scores one.
    EXPECT_EQ(territorial_health_score(1, {}), 1.0);
    const std::vector<double> zeros = {0.0, 0.0, 0.0};
    // Each pair's factor of 0 is raised to the 0.05 floor, and the average of three 0.05s is 0.05.
    EXPECT_DOUBLE_EQ(territorial_health_score(3, zeros), 0.05);
    const std::vector<double> short_list = {0.25};
    // Pairs (0,1) and (0,2): sqrt(0.25) = 0.5; pair (1,2): 1.
    EXPECT_NEAR(territorial_health_score(3, short_list), 2.0 / 3.0, 1e-15);
}

// ---- layout metrics -----------------------------------------------------------------------------

TEST(ClusterSilhouette, HandDerivedTwoPoleLayout) {
    // Centroids on opposite poles, third component 0 and π.
    const std::vector<SphericalPoint> centroids = {{1, 0, 0}, {1, 0, kPi}};
    MetricPoints mp;
    // Item 0 is 0.1 from its centroid (a) and π − 0.1 from the other (b), so s0 = (b − a)/b = (π −
    // 0.2)/(π − 0.1); item 2 has a 0.3; the expected mean is mapped from [−1, 1] to [0, 1].
    mp.points = {{1, 0, 0.1}, {1, 0, 0.0}, {1, 1.0, kPi - 0.3}};
    mp.item_categories = {0, 0, 1};
    // Item 1 sits on its centroid and is skipped; the others have b = π − a.
    const double s0 = (kPi - 0.2) / (kPi - 0.1), s2 = (kPi - 0.6) / (kPi - 0.3);
    EXPECT_NEAR(cluster_silhouette_score(centroids, mp), ((s0 + s2) / 2 + 1) / 2, 1e-12);

    // An item placed nearer the other centroid scores below one half.
    mp.points = {{1, 0, 2.5}, {1, 0, 2.5}};
    mp.item_categories = {0, 0};
    EXPECT_LT(cluster_silhouette_score(centroids, mp), 0.5);
}

TEST(ClusterSilhouette, DegenerateLayoutsScoreOne) {
    const std::vector<SphericalPoint> two = {{1, 0, 0}, {1, 0, kPi}};
    MetricPoints on_centroids;
    // Every item sits on its centroid and is skipped, leaving the default of one.
    on_centroids.points = {{1, 0, 0}, {1, 0, kPi}};
    on_centroids.item_categories = {0, 1};
    EXPECT_EQ(cluster_silhouette_score(two, on_centroids), 1.0);
    MetricPoints uncategorised;
    uncategorised.points = {{1, 0, 1}, {1, 0, 2}};
    // Items with no category contribute nothing, and with one centroid there is no other cluster
    // to compare with.
    uncategorised.item_categories = {std::nullopt, std::nullopt};
    EXPECT_EQ(cluster_silhouette_score(two, uncategorised), 1.0);
    const std::vector<SphericalPoint> one = {{1, 0, 0}};
    EXPECT_EQ(cluster_silhouette_score(one, uncategorised), 1.0);
}

// Two tight, mirrored clusters on opposite poles: every k-NN edge stays inside its cluster.
MetricPoints two_poles(std::size_t per_cluster) {
    // Theta spreads evenly round each pole; phi stays within 0.056 of the pole, mirrored for
    // cluster 1.
    MetricPoints mp;
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < per_cluster; ++i) {
            const double theta = 2 * kPi * static_cast<double>(i) / static_cast<double>(per_cluster);
            // The i % 7 jitter keeps the points off a single circle of equal phi.
            const double phi = 0.05 + 0.001 * static_cast<double>(i % 7);
            mp.points.push_back({1.0, theta, c == 0 ? phi : kPi - phi});
            mp.item_categories.push_back(c);
        }
    }
    return mp;
}

TEST(GraphModularity, SeparatedClustersScoreOneHalf) {
    // Q = 1 − 2 (1/2)² when the edges split evenly and none crosses.
    EXPECT_NEAR(graph_modularity_score(2, two_poles(10), 3), 0.5, 1e-15);
    // From the approximate index on, edges still stay inside the clusters; the two clusters' edge
    // counts may differ slightly, which moves Q just below one half.
    EXPECT_NEAR(graph_modularity_score(2, two_poles(kExactGraphLimit / 2 + 5), 5), 0.5, 0.01);
}

TEST(GraphModularity, DegenerateInputs) {
    const MetricPoints mp = two_poles(6);
    // One category, or a single point, scores one; k 0 scores the same as k 1.
    EXPECT_EQ(graph_modularity_score(1, mp, 3), 1.0);
    MetricPoints single;
    single.points = {{1, 0, 0}};
    single.item_categories = {0};
    EXPECT_EQ(graph_modularity_score(2, single, 3), 1.0);
    EXPECT_EQ(graph_modularity_score(2, mp, 0), graph_modularity_score(2, mp, 1));
}

// Q from each point's k nearest by exact angle (every pair ranked, ties to the lower index).
double modularity_by_every_angle(std::size_t category_count, const MetricPoints& mp, std::size_t k) {
    // Reference for graph_modularity_score: ranks all n − 1 others for each point, so k must not
    // exceed n − 1.
    const std::size_t n = mp.points.size();
    std::vector<geometry::Vec3> units;
    for (const auto& p : mp.points) units.push_back(geometry::unit_direction(p));
    std::vector<std::pair<std::size_t, std::size_t>> edges;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::pair<double, std::size_t>> ranked;
        for (std::size_t j = 0; j < n; ++j)
            if (j != i) ranked.emplace_back(geometry::angle_between(units[i], units[j]), j);
        // stable_sort keeps ascending index order among equal angles, so ties go to the lower
        // index.
        std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // Edges are stored as (min, max) and deduplicated below, so mutual neighbours form one
        // edge.
        for (std::size_t r = 0; r < k; ++r) edges.emplace_back(std::min(i, ranked[r].second), std::max(i, ranked[r].second));
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    std::vector<double> degree(category_count, 0.0), inside(category_count, 0.0);
    for (const auto& [i, j] : edges) {
        // Each edge adds one to the degree of both ends' categories, and to inside when both share
        // a category.
        degree[*mp.item_categories[i]] += 1;
        degree[*mp.item_categories[j]] += 1;
        if (mp.item_categories[i] == mp.item_categories[j]) inside[*mp.item_categories[i]] += 1;
    }
    const double m = static_cast<double>(edges.size());
    double q = 0.0;
    // Q sums, per category, its share of inside edges minus the square of its share of edge ends.
    for (std::size_t c = 0; c < category_count; ++c) q += inside[c] / m - (degree[c] / (2 * m)) * (degree[c] / (2 * m));
    return std::clamp(q, 0.0, 1.0);
}

// Points on a coarse grid, many repeated and some moved by a few ulps: the neighbours are full of
// exact and near ties, which a shortcut over the ranking must resolve exactly as the ranking does.
TEST(GraphModularity, NearestRowsAreThoseOfRankingEveryAngle) {
    std::uint64_t state = 11;
    for (const std::size_t n : {40u, 300u, 900u}) {
        MetricPoints mp;
        for (std::size_t i = 0; i < n; ++i) {
            // Theta takes 12 values and phi 11, only 132 grid cells, so larger n repeats points
            // many times.
            const double theta = 0.5 * static_cast<double>(random::splitmix64_next_u64(state) % 12);
            double phi = 0.25 + 0.25 * static_cast<double>(random::splitmix64_next_u64(state) % 11);
            // Every fifth point is moved one ulp upward, creating near ties beside the exact ones.
            if (i % 5 == 0) phi = std::nextafter(phi, 4.0);
            mp.points.push_back({1.0, theta, phi});
            mp.item_categories.push_back(random::splitmix64_next_u64(state) % 3);
        }
        for (const std::size_t k : {1u, 5u, 15u}) {
            // Exact equality: any tie resolved differently changes the edge set.
            EXPECT_EQ(graph_modularity_score(3, mp, k), modularity_by_every_angle(3, mp, k)) << n << " points, k " << k;
        }
    }
}

TEST(GraphModularity, MixedLabelsScoreLow) {
    MetricPoints mp = two_poles(20);
    // Alternating labels give both poles half of each category, so most edges cross categories.
    for (std::size_t i = 0; i < mp.item_categories.size(); ++i) mp.item_categories[i] = i % 2;
    EXPECT_LT(graph_modularity_score(2, mp, 4), 0.2);
}

// ---- on a built pipeline -------------------------------------------------------------------------

TEST(MetricPoints, ComputedOnceAndSharedByConcurrentCallers) {
    const auto p = build(clustered(90, 3, 5, 0.3, 11));
    std::vector<const MetricPoints*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // Eight threads ask at once; matching addresses show a single shared instance.
    for (std::size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&, t] { seen[t] = &metric_points(p); });
    for (auto& t : threads) t.join();
    for (const auto* s : seen) EXPECT_EQ(s, seen[0]);

    const MetricPoints& mp = *seen[0];
    ASSERT_EQ(mp.points.size(), 90u);
    for (std::size_t i = 0; i < 90; ++i) {
        // Point i is the indexed position of item i's id, and its category is the layer's index
        // for its label.
        EXPECT_EQ(mp.points[i], p.index().get(p.ids()[i])->position);
        EXPECT_EQ(mp.item_categories[i], p.layer().category_index(p.categories()[i]));
    }
}

TEST(Metrics, SingleCategoryScoresOneEverywhere) {
    // 30 items all labelled c0, so there is a single category.
    Corpus c = clustered(30, 1, 4, 0.5, 3);
    const auto p = build(c);
    for (const std::string_view name : {"territorial_health", "bridge_coherence", "bridge_diversity",
                                        "cluster_silhouette", "graph_modularity"}) {
        EXPECT_EQ((*quality_metric_by_name(name))->score(p), 1.0) << name;
    }
}

TEST(Metrics, WellSeparatedClustersScoreHighAndEveryScoreIsInTheUnitInterval) {
    // 300 items in 3 clusters with noise 0.2, separated enough to demand high silhouette and
    // modularity.
    const auto p = build(clustered(300, 3, 6, 0.2, 5));
    for (const std::string_view name : kMetricNames) {
        const double s = (*quality_metric_by_name(name))->score(p);
        EXPECT_GE(s, 0.0) << name;
        EXPECT_LE(s, 1.0) << name;
    }
    EXPECT_GT(ClusterSilhouette().score(p), 0.8);
    EXPECT_GT(GraphModularity(15).score(p), 0.5);
}

}  // namespace
}  // namespace korvane::metrics
