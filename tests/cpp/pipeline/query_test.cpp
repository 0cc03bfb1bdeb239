/*
 * Tests the pipeline's query layer on synthetic five-dimensional corpora, using a projection whose
 * axes are the first three coordinates, so every expected answer can be recomputed as angles
 * between normalised three-component directions. QueryCorpus holds per-row vectors for the
 * reference maths and a flat row-major copy that the pipeline reads through a RowsView.
 * brute_nearest and certainty_of produce reference distances and certainties, and expect_matches
 * compares each result with them, including the confidence record derived from the EVR.
 * Configuration helpers switch inner spheres and domain-group routing on or off, so each test can
 * separate flat search, routing, hierarchical search, similarity, paths, globs, manifolds,
 * category queries, errors and concurrent use.
 */
#include "pipeline/query.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/random.hpp"
#include "pipeline/globs.hpp"
#include "pipeline/pipeline.hpp"
#include "projection/pca.hpp"

namespace korvane::pipeline {
namespace {

using Vec = std::vector<double>;
using V3 = std::array<double, 3>;

// Keeps each row twice: as its own vector for the reference computations, and appended to flat,
// which view hands to the pipeline.
struct QueryCorpus {
    std::vector<std::string> categories;
    std::vector<Vec> rows;
    std::vector<double> flat;
    std::size_t width = 0;

    void add(Vec row, std::string category) {
        // Width is overwritten on every add, so the flat layout is only consistent when all rows
        // share one length, as they do here (kDim).
        width = row.size();
        flat.insert(flat.end(), row.begin(), row.end());
        rows.push_back(std::move(row));
        categories.push_back(std::move(category));
    }
    // The view points into flat's buffer, so a later add may reallocate flat and invalidate a view
    // taken before it.
    RowsView view() const { return RowsView{flat.data(), rows.size(), width, nullptr}; }
};

// Every row and query has five coordinates: three that the projection keeps and two that only
// lower an item's certainty.
constexpr std::size_t kDim = 5;

// The first three coordinates as principal axes, unit radius, EVR = evr.
projection::PcaProjection axis_projection(double evr) {
    // Axis a is the unit vector along coordinate a, so with a zero mean the projection of a row is
    // exactly its first three coordinates, which the reference functions below rely on.
    std::array<Vec, 3> axes;
    for (std::size_t a = 0; a < 3; ++a) {
        axes[a].assign(kDim, 0.0);
        axes[a][a] = 1.0;
    }
    // Only the first ratio is non-zero, so evr becomes the pipeline's explained variance ratio, as
    // the tests check through explained_variance_ratio and confidence.evr.
    return projection::PcaProjection::from_eigendecomp(std::move(axes), {evr, 0.0, 0.0}, Vec(kDim, 0.0), kDim,
                                                       projection::FixedRadius{1.0}, 1.0);
}

// ---- the reference geometry: what the axis projection does, computed directly ----

V3 direction_of(std::span<const double> e) {
    // Ignores coordinates 3 and 4, matching the projection; the result is only defined when the
    // first three coordinates are not all zero.
    const double n = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
    return {e[0] / n, e[1] / n, e[2] / n};
}
double angle(const V3& a, const V3& b) {
    // atan2 of the cross-product length over the dot product stays accurate near 0 and π, where
    // acos of the dot loses precision; e.g. (1,0,0) and (0,1,0) give atan2(1, 0) = π/2.
    const V3 c{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    return std::atan2(std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]), a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
}
// Share of the squared norm carried by the projected coordinates: {1, 0, 0, 0.1, -0.1} gives 1 /
// 1.02 ≈ 0.980, while a row with no off-axis energy gives exactly 1.
double certainty_of(const Vec& e) {
    double all = 0.0;
    for (double v : e) all += v * v;
    return (e[0] * e[0] + e[1] * e[1] + e[2] * e[2]) / all;
}

// An item index into the corpus and its reference angle to the query.
struct Expected {
    std::size_t index;
    double distance;
};

// Brute force over the given items, nearest first, at most k.
std::vector<Expected> brute_nearest(const QueryCorpus& c, const Vec& query, std::size_t k,
                                    const std::vector<std::size_t>& among) {
    // Measures each listed item; the stable sort keeps equal distances in the order of among, then
    // the list is cut to k, so k = 0 yields nothing and a k above among's size yields every listed
    // item.
    const V3 q = direction_of(query);
    std::vector<Expected> all;
    for (std::size_t i : among) all.push_back({i, angle(q, direction_of(c.rows[i]))});
    std::stable_sort(all.begin(), all.end(), [](const Expected& a, const Expected& b) { return a.distance < b.distance; });
    if (all.size() > k) all.resize(k);
    return all;
}
// Indices 0 to n-1 in input order, for a flat search over the whole corpus.
std::vector<std::size_t> every_item(const QueryCorpus& c) {
    std::vector<std::size_t> all(c.rows.size());
    std::iota(all.begin(), all.end(), 0);
    return all;
}

// Checks rank by rank that id, category, angle, certainty and the confidence record agree with the
// reference; the size check comes first so the loop never indexes past either list.
void expect_matches(const std::vector<NearestResult>& got, const std::vector<Expected>& expected, const QueryCorpus& c,
                    double evr, const std::string& what) {
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const std::size_t item = expected[i].index;
        // item_id gives "s-" followed by the zero-padded index, e.g. item 10 is "s-0010", as other
        // tests in this file show.
        EXPECT_EQ(got[i].id, item_id(item)) << what << " rank " << i;
        EXPECT_EQ(got[i].category, c.categories[item]) << what;
        EXPECT_NEAR(got[i].distance, expected[i].distance, 1e-9) << what;
        const double certainty = certainty_of(c.rows[item]);
        EXPECT_NEAR(got[i].certainty, certainty, 1e-12) << what;
        // The confidence record from the item's certainty and the pipeline EVR.
        const double weight = std::max(std::sqrt(certainty), 0.01);
        // E.g. evr 0.95 and certainty 0.98 give weight 0.98995 and score ≈ 0.9216, which is band
        // 3; a score of 0.02 would be band 1.
        const double score = evr * certainty * weight;
        // Compared exactly: the EVR is passed through to each result unchanged.
        EXPECT_EQ(got[i].confidence.evr, evr);
        EXPECT_NEAR(got[i].confidence.certainty_weight, weight, 1e-12);
        EXPECT_NEAR(got[i].confidence.score, score, 1e-12);
        EXPECT_EQ(got[i].confidence.band, score > 0.1 ? 3 : score > 0.03 ? 2 : score > 0.005 ? 1 : 0);
    }
}

// Advances state, so repeated calls give different vectors while a fixed seed makes every corpus
// and query reproducible.
Vec gaussian(std::uint64_t& state, std::size_t n) { return random::gaussian_vector(state, n); }

// `per` items around each axis direction, with some energy off the projected axes.
QueryCorpus around(const std::vector<V3>& axes, std::size_t per, double spread, double noise, std::uint64_t seed,
              const std::vector<std::string>& labels) {
    // Items are added axis by axis, so in four_categories items 0–24 are a1, 25–49 a2, 50–74 b1
    // and 75–99 b2. labels needs an entry for every axis.
    QueryCorpus c;
    std::uint64_t state = seed;
    for (std::size_t a = 0; a < axes.size(); ++a) {
        for (std::size_t i = 0; i < per; ++i) {
            const Vec g = gaussian(state, kDim);
            c.add({axes[a][0] + spread * g[0], axes[a][1] + spread * g[1], axes[a][2] + spread * g[2], noise * g[3],
                   noise * g[4]},
                  labels[a]);
        }
    }
    return c;
}

// A small spatial index, and inner spheres that are always linear.
config::PipelineConfig query_config() {
    config::PipelineConfig cfg;
    cfg.spatial = {2000, 1000, 2000};
    // No category here comes near this size, so kernel inner spheres are never chosen.
    cfg.inner_sphere.kernel_pca_min_size = 1'000'000;
    return cfg;
}
// No category or group gets an inner sphere.
config::PipelineConfig no_spheres() {
    config::PipelineConfig cfg = query_config();
    // Far above every corpus in this file, the largest of which has 101 items.
    cfg.inner_sphere.min_size = 1'000'000;
    return cfg;
}
// Every category and every group of two or more gets a linear inner sphere.
config::PipelineConfig all_spheres() {
    config::PipelineConfig cfg = query_config();
    // Together with the negative minimum improvement below, this lets each 25-item category get a
    // sphere, as StatsAndDrillDownWithInnerSpheres checks with four spheres.
    cfg.inner_sphere.min_size = 4;
    cfg.inner_sphere.min_evr_improvement = -1.0;
    return cfg;
}

KorvanePipeline build(const QueryCorpus& c, double evr, const config::PipelineConfig& cfg) {
    // Uses the fixed axis projection instead of a fitted one, so the EVR is exactly the value the
    // test chose.
    auto built = KorvanePipeline::with_projection_and_config(c.categories, c.view(), axis_projection(evr), cfg);
    EXPECT_TRUE(built) << (built ? "" : display(built.error()));
    return std::move(built).value();
}

template <class T>
const T& as(const Result<KorvaneOutput, PipelineError>& out) {
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : display(out.error()));
    EXPECT_TRUE(std::holds_alternative<T>(out.value()));
    return std::get<T>(out.value());
}
std::string error_of(const Result<KorvaneOutput, PipelineError>& out) {
    // A success reads as "ok", so an unexpectedly successful query fails the comparison with the
    // expected error text.
    return out.ok() ? std::string("ok") : display(out.error());
}

// Four categories in two well-separated pairs, 25 items each.
QueryCorpus four_categories(std::uint64_t seed) {
    // Two directions near +x and two near -x, so a1/a2 and b1/b2 are close within each pair and
    // far across; the 0.3 off-axis noise keeps certainties below 1.
    return around({{1, 0.2, 0}, {1, -0.2, 0.3}, {-1, 0, 0.2}, {-1, 0.3, -0.3}}, 25, 0.15, 0.3, seed,
                  {"a1", "a2", "b1", "b2"});
}

// Points along d; the small off-axis parts lower the query's certainty without changing its
// direction.
Vec query_at(const V3& d, double off = 0.1) { return {d[0], d[1], d[2], off, -off}; }

// ---- cat_for ----

TEST(PipelineCatFor, ParsesIdsLikeTheGenerator) {
    // The cases show the accepted form: an exact, case-sensitive "s-" prefix, an optional '+',
    // digits only, and an index below the label count. 18446744073709551619 is 4 above 2^64 − 1,
    // so wrapping would give 3 and "l3"; expecting "unknown" shows overflow is rejected.
    const std::vector<std::string> labels = {"l0", "l1", "l2", "l3", "l4"};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"s-0003", "l3"}, {"s-3", "l3"},      {"s-+3", "l3"},      {"s-0000", "l0"},   {"s-0004", "l4"},
        {"s-0005", "unknown"}, {"s-99999", "unknown"}, {"x-3", "unknown"}, {"s--3", "unknown"}, {"s-", "unknown"},
        {"s-+", "unknown"},    {"s-3a", "unknown"},    {"s- 3", "unknown"}, {"S-0003", "unknown"},
        {"s-18446744073709551619", "unknown"}, {"", "unknown"}};
    for (const auto& [id, expected] : cases) EXPECT_EQ(category_for_id(id, labels), expected) << id;
}

// ---- nearest ----

TEST(PipelineNearest, FlatSearchMatchesBruteForce) {
    // EVR 0.95 with no domain groups, so every query takes the flat path. The k values cover zero,
    // the full corpus (100) and more than the corpus (150).
    const QueryCorpus c = four_categories(7);
    const KorvanePipeline p = build(c, 0.95, query_config());
    std::uint64_t state = 99;
    for (int trial = 0; trial < 12; ++trial) {
        const Vec q = gaussian(state, kDim);
        for (const std::size_t k : {0u, 1u, 5u, 17u, 100u, 150u}) {
            const auto got = as<output::Nearest>(p.query(request::Nearest{k}, q)).results;
            expect_matches(got, brute_nearest(c, q, k, every_item(c)), c, 0.95, "trial " + std::to_string(trial));
            // nearest_filtered with 0.95 as its third argument must return exactly what the
            // request path returned.
            EXPECT_EQ(p.nearest_filtered(q, k, 0.95), got);
        }
    }
}

// The three rows are unit axis vectors, so certainty and weight are 1: evr 1 gives score 1 and
// band 3, evr 0 gives score 0 and band 0. The query lies closest to item 0, and with
// FixedRadius{1.0} its intensity is 1.0.
TEST(PipelineNearest, ConfidenceBandsAtTheExtremes) {
    QueryCorpus c;
    c.add({1, 0, 0, 0, 0}, "a");
    c.add({0, 1, 0, 0, 0}, "a");
    c.add({0, 0, 1, 0, 0}, "b");
    for (const auto& [evr, band, score] : std::vector<std::tuple<double, int, double>>{{1.0, 3, 1.0}, {0.0, 0, 0.0}}) {
        const KorvanePipeline p = build(c, evr, no_spheres());
        const auto got = as<output::Nearest>(p.query(request::Nearest{3}, Vec{1, 0.1, 0, 0, 0})).results;
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].id, "s-0000");
        EXPECT_EQ(got[0].confidence.band, band);
        EXPECT_DOUBLE_EQ(got[0].confidence.score, score);
        EXPECT_DOUBLE_EQ(got[0].intensity, 1.0);
    }
}

// The group the reference picks for a query and how clearly it wins.
struct Routing {
    std::size_t group;
    double ratio;  // nearest over second-nearest group distance
};
// Recomputes routing independently from each group centroid's spherical angles, with phi measured
// from the z axis and theta as azimuth, giving the closest group and the ratio of its distance to
// the runner-up's.
Routing routing_for(const KorvanePipeline& p, const Vec& q) {
    const V3 d = direction_of(q);
    const auto& groups = p.layer().domain_groups();
    std::vector<double> distances;
    for (const auto& g : groups) {
        const double s = std::sin(g.centroid.phi);
        distances.push_back(angle(d, {s * std::cos(g.centroid.theta), s * std::sin(g.centroid.theta), std::cos(g.centroid.phi)}));
    }
    const std::size_t best = std::min_element(distances.begin(), distances.end()) - distances.begin();
    // With a single group, second stays infinite and the ratio becomes 0.
    double second = INFINITY;
    for (std::size_t g = 0; g < distances.size(); ++g)
        if (g != best) second = std::min(second, distances[g]);
    return {best, distances[best] / second};
}

// Same spherical-to-Cartesian conversion as routing_for, e.g. phi = π/2 and theta = 0 give (1, 0,
// 0).
V3 centroid_direction(const category::DomainGroup& g) {
    const double s = std::sin(g.centroid.phi);
    return {s * std::cos(g.centroid.theta), s * std::sin(g.centroid.theta), std::cos(g.centroid.phi)};
}

// What a routed search should return: the group's drill-down hits converted with the pipeline's
// own EVR.
std::vector<NearestResult> group_hits(const KorvanePipeline& p, std::size_t group, const Vec& q, std::size_t k) {
    std::vector<NearestResult> out;
    for (const auto& hit : p.layer().drill_down_group(group, q, k)) out.push_back(p.drill_result_to_nearest(hit, p.explained_variance_ratio()));
    return out;
}

TEST(PipelineNearest, RoutesIntoTheClosestGroupOnlyWhenTheEvrIsLowAndTheGroupIsClear) {
    const QueryCorpus c = four_categories(17);
    config::PipelineConfig cfg = all_spheres();
    cfg.routing.num_domain_groups = 2;

    // EVR 0.5 is low enough for routing, and all_spheres gives each of the two groups an inner
    // sphere.
    const KorvanePipeline low = build(c, 0.5, cfg);
    ASSERT_EQ(low.layer().domain_groups().size(), 2u);
    ASSERT_EQ(low.layer().group_inner_spheres().size(), 2u);

    for (std::size_t g = 0; g < 2; ++g) {
        const Vec q = query_at(centroid_direction(low.layer().domain_groups()[g]));
        const Routing r = routing_for(low, q);
        ASSERT_EQ(r.group, g);
        // A ratio under 0.8 makes the query clearly inside its group.
        ASSERT_LT(r.ratio, 0.8);
        for (const std::size_t k : {1u, 7u, 60u}) {
            const auto got = as<output::Nearest>(low.query(request::Nearest{k}, q)).results;
            const auto expected = group_hits(low, g, q, k);
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(got, expected) << "group " << g << " k " << k;
            EXPECT_LE(got.size(), k);
            // Routed hits are members of the group, at their inner-sphere distances.
            const auto& names = low.layer().domain_groups()[g].category_names;
            for (const auto& hit : got)
                EXPECT_NE(std::find(names.begin(), names.end(), hit.category), names.end()) << hit.category;
            const auto flat = brute_nearest(c, q, k, every_item(c));
            // Each group holds two 25-item categories, 50 items in all, so a routed k = 60 answer
            // cannot equal the 60-item flat answer.
            if (k == 60) {
                std::vector<std::string> flat_ids;
                for (const auto& e : flat) flat_ids.push_back(item_id(e.index));
                std::vector<std::string> got_ids;
                for (const auto& h : got) got_ids.push_back(h.id);
                EXPECT_NE(got_ids, flat_ids);  // the check above really tells routing from flat search
            }
        }
    }

    // High EVR: never routed, even at a group's centroid.
    const KorvanePipeline high = build(c, 0.95, cfg);
    // The same centroid query at EVR 0.95 must match plain flat search.
    const Vec q0 = query_at(centroid_direction(high.layer().domain_groups()[0]));
    expect_matches(as<output::Nearest>(high.query(request::Nearest{60}, q0)).results,
                   brute_nearest(c, q0, 60, every_item(c)), c, 0.95, "evr 0.95");

    // Alpha 0 turns routing off.
    config::PipelineConfig off = cfg;
    // With alpha 0 no ratio can qualify, so the query falls back to flat search.
    off.routing.group_routing_alpha = 0.0;
    const KorvanePipeline no_alpha = build(c, 0.5, off);
    expect_matches(as<output::Nearest>(no_alpha.query(request::Nearest{60}, q0)).results,
                   brute_nearest(c, q0, 60, every_item(c)), c, 0.5, "alpha 0");

    // Without group spheres there is nothing to route into.
    const KorvanePipeline bare = build(c, 0.5, [&] { auto x = no_spheres(); x.routing.num_domain_groups = 2; return x; }());
    expect_matches(as<output::Nearest>(bare.query(request::Nearest{60}, q0)).results,
                   brute_nearest(c, q0, 60, every_item(c)), c, 0.5, "no spheres");
}

TEST(PipelineNearest, AlphaMustExceedTheDistanceRatio) {
    const QueryCorpus c = four_categories(23);
    config::PipelineConfig cfg = all_spheres();
    cfg.routing.num_domain_groups = 2;
    const KorvanePipeline probe = build(c, 0.5, cfg);
    const V3 a = centroid_direction(probe.layer().domain_groups()[0]);
    const V3 b = centroid_direction(probe.layer().domain_groups()[1]);
    // On the arc between the two centroids, at distances in the ratio 0.476 : 0.524 (about 0.91).
    const double arc = angle(a, b);
    // Slerp at fraction t from a puts the query t·arc from a and (1 − t)·arc from b, so the ratio
    // is 0.476 / 0.524 ≈ 0.908, whatever the arc.
    const double t = 0.476;
    const double wa = std::sin((1 - t) * arc) / std::sin(arc), wb = std::sin(t * arc) / std::sin(arc);
    const Vec q = query_at({wa * a[0] + wb * b[0], wa * a[1] + wb * b[1], wa * a[2] + wb * b[2]});
    const Routing r = routing_for(probe, q);
    ASSERT_EQ(r.group, 0u);
    ASSERT_NEAR(r.ratio, 0.476 / 0.524, 1e-6);

    // Alphas just below and just above the measured ratio show that routing needs the ratio to be
    // strictly under alpha; 0.8 and 1.0 sit clearly on either side.
    for (const auto& [alpha, routed] : std::vector<std::pair<double, bool>>{{0.8, false}, {r.ratio - 1e-6, false},
                                                                            {r.ratio + 1e-6, true}, {1.0, true}}) {
        config::PipelineConfig x = cfg;
        x.routing.group_routing_alpha = alpha;
        const KorvanePipeline p = build(c, 0.5, x);
        const auto got = p.default_nearest(q, 10);
        if (routed) {
            EXPECT_EQ(got, group_hits(p, 0, q, 10)) << alpha;
        } else {
            expect_matches(got, brute_nearest(c, q, 10, every_item(c)), c, 0.5, "alpha " + std::to_string(alpha));
        }
    }
}

TEST(PipelineNearest, HierarchicalMergesTheClosestGroupsCategoriesBelowTheThreshold) {
    const QueryCorpus c = four_categories(31);
    config::PipelineConfig cfg = no_spheres();
    cfg.routing.num_domain_groups = 2;

    // At the threshold: flat.
    const KorvanePipeline at = build(c, 0.35, cfg);
    // EVR 0.35 equals the default low-EVR threshold, and this case shows the threshold itself
    // still gives flat search, so only values strictly below it restrict the search.
    ASSERT_EQ(at.explained_variance_ratio(), cfg.routing.low_evr_threshold);
    std::uint64_t state = 5;
    for (int t = 0; t < 4; ++t) {
        const Vec q = gaussian(state, kDim);
        expect_matches(at.hierarchical_nearest(q, 12), brute_nearest(c, q, 12, every_item(c)), c, 0.35, "at threshold");
    }

    // Below: members of the closest group's categories by global distance.
    const KorvanePipeline below = build(c, 0.2, cfg);
    ASSERT_EQ(below.layer().domain_groups().size(), 2u);
    for (int t = 0; t < 6; ++t) {
        const Vec q = gaussian(state, kDim);
        const Routing r = routing_for(below, q);
        const auto& names = below.layer().domain_groups()[r.group].category_names;
        std::vector<std::size_t> members;
        for (std::size_t i = 0; i < c.rows.size(); ++i)
            if (std::find(names.begin(), names.end(), c.categories[i]) != names.end()) members.push_back(i);
        // The chosen group must exclude some items, or restricted and flat search would look
        // alike; k = 200 exceeds the 50 members and returns them all.
        ASSERT_LT(members.size(), c.rows.size());
        for (const std::size_t k : {3u, 30u, 200u}) {
            expect_matches(below.hierarchical_nearest(q, k), brute_nearest(c, q, k, members), c, 0.2,
                           "below, k " + std::to_string(k));
        }
    }
}

TEST(PipelineNearest, WrongQueryLengthIsAnErrorNotARead) {
    const QueryCorpus c = four_categories(3);
    const KorvanePipeline p = build(c, 0.95, query_config());
    // Three values where the pipeline expects five.
    const Vec short_query{1, 0, 0};
    const std::vector<PipelineQuery> reading = {request::Nearest{3}, request::SimilarAbove{0.5},
                                                request::LocalManifold{4}, request::DrillDown{"a1", 3}};
    // Each request kind that reads the embedding reports the same dimension error rather than
    // reading past the short vector.
    for (const auto& r : reading) EXPECT_EQ(error_of(p.query(r, short_query)), "query dimension mismatch: expected 5, got 3");
    // The direct search methods signal the mismatch with an empty result instead of an error.
    EXPECT_TRUE(p.default_nearest(short_query, 3).empty());
    EXPECT_TRUE(p.hierarchical_nearest(short_query, 3).empty());
    EXPECT_TRUE(p.nearest_filtered(short_query, 3, 1.0).empty());
    // Kinds that ignore the embedding do not check it.
    EXPECT_TRUE(p.query(request::CategoryStats{}, short_query).ok());
}

// ---- similarity ----

TEST(PipelineSimilarAbove, KeepsScanOrderWithinTheAngle) {
    QueryCorpus c = four_categories(41);
    // The duplicate becomes item 100, id "s-0100", at exactly the same direction as item 10.
    c.add(c.rows[10], "a1");  // an exact duplicate of item 10
    const KorvanePipeline p = build(c, 0.7, query_config());
    const Vec q = c.rows[10];
    const V3 qd = direction_of(q);

    const auto ids_of = [](const std::vector<NearestResult>& r) {
        std::vector<std::string> ids;
        for (const auto& h : r) ids.push_back(h.id);
        return ids;
    };
    const std::vector<std::pair<double, std::vector<std::string>>> exact = {
        {1.0, {"s-0010", "s-0100"}}, {1.5, {"s-0010", "s-0100"}}};
    for (const auto& [threshold, expected] : exact) {
        const auto got = as<output::SimilarAbove>(p.query(request::SimilarAbove{threshold}, q)).results;
        EXPECT_EQ(ids_of(got), expected) << threshold;
        for (const auto& h : got) EXPECT_EQ(h.distance, 0.0);
    }
    for (const double threshold : {-1.0, -3.0, 0.0, 0.9, 0.99}) {
        const auto got = as<output::SimilarAbove>(p.query(request::SimilarAbove{threshold}, q)).results;
        // The threshold acts as a cosine: clamping then acos gives the largest admitted angle,
        // e.g. 0 admits everything within π/2 and -3 admits everything.
        const double limit = std::acos(std::clamp(threshold, -1.0, 1.0));
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            const double a = angle(qd, direction_of(c.rows[i]));
            // No item may sit within 1e-9 of the limit, so rounding cannot flip whether it is
            // admitted.
            ASSERT_GT(std::abs(a - limit), 1e-9) << "item on the boundary";
            if (a <= limit) expected.push_back(item_id(i));  // one shell: scan order is input order
        }
        EXPECT_EQ(ids_of(got), expected) << threshold;
        for (const auto& h : got) {
            const std::size_t i = std::stoul(h.id.substr(2));
            EXPECT_NEAR(h.distance, angle(qd, direction_of(c.rows[i])), 1e-9);
            // Certainties here stay well above 0.0001, so the 0.01 weight floor never applies and
            // the weight is just sqrt(certainty).
            EXPECT_NEAR(h.confidence.score, 0.7 * certainty_of(c.rows[i]) * std::sqrt(certainty_of(c.rows[i])), 1e-12);
        }
    }
    EXPECT_EQ(as<output::SimilarAbove>(p.query(request::SimilarAbove{-1.0}, q)).results.size(), c.rows.size());
}

// ---- concept paths ----

TEST(PipelineConceptPath, SelfUnknownConnectedAndDisconnected) {
    // Two tight clusters on opposite sides of the sphere.
    const QueryCorpus c = around({{1, 0, 0}, {-1, 0, 0}}, 20, 0.1, 0.0, 8, {"east", "west"});
    // Noise 0 gives certainty 1. Items 0–19 are east and 20–39 west, so "s-0040" is out of range
    // and "s-1" lacks the padded form.
    const KorvanePipeline p = build(c, 0.9, no_spheres());
    const Vec any(kDim, 0.0);

    const auto self = as<output::ConceptPath>(p.query(request::ConceptPath{"s-0003", "s-0003", 4}, any)).path;
    ASSERT_TRUE(self.has_value());
    ASSERT_EQ(self->steps.size(), 1u);
    EXPECT_EQ(self->steps[0], (PipelinePathStep{"s-0003", "east", 0.0, 0.0, std::nullopt}));
    EXPECT_EQ(self->total_distance, 0.0);

    EXPECT_EQ(error_of(p.query(request::ConceptPath{"nope", "s-0001", 4}, any)), "unknown id: \"nope\"");
    EXPECT_EQ(error_of(p.query(request::ConceptPath{"s-0001", "s-0040", 4}, any)), "unknown id: \"s-0040\"");
    EXPECT_EQ(error_of(p.query(request::ConceptPath{"s-1", "s-0002", 4}, any)), "unknown id: \"s-1\"");
    EXPECT_EQ(error_of(p.query(request::ConceptPath{"x", "y", 4}, any)), "unknown id: \"x\"");

    // Item 2 is east and item 25 west, and with a third field of 3 no chain crosses the gap, so
    // the result is empty rather than an error.
    EXPECT_FALSE(as<output::ConceptPath>(p.query(request::ConceptPath{"s-0002", "s-0025", 3}, any)).path.has_value());

    // With every cluster mate a neighbour the shortest chain is as long as the direct arc.
    for (const auto& [from, to] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 19}, {21, 37}, {5, 6}}) {
        const auto path =
            as<output::ConceptPath>(p.query(request::ConceptPath{item_id(from), item_id(to), 19}, any)).path;
        ASSERT_TRUE(path.has_value());
        EXPECT_EQ(path->steps.front().id, item_id(from));
        EXPECT_EQ(path->steps.back().id, item_id(to));
        // Within a 20-item cluster every mate is one hop away, and a direct arc is never longer
        // than a detour, so the shortest chain costs exactly the direct angle.
        EXPECT_NEAR(path->total_distance, angle(direction_of(c.rows[from]), direction_of(c.rows[to])), 1e-9);
        double sum = 0.0;
        for (const auto& step : path->steps) {
            sum += step.hop_distance;
            EXPECT_NEAR(step.cumulative_distance, sum, 1e-12);
            EXPECT_EQ(step.category, c.categories[std::stoul(step.id.substr(2))]);
            EXPECT_FALSE(step.bridge_strength.has_value());
        }
        EXPECT_NEAR(path->steps.back().cumulative_distance, path->total_distance, 1e-12);
    }
}

// ---- globs and manifolds ----

TEST(PipelineGlobs, SummariesCarryTheDetectedGlobsAndTheirCategories) {
    // Three pure clusters of 15 around the coordinate axes, with no off-axis noise.
    const QueryCorpus c = around({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 15, 0.1, 0.0, 12, {"x", "y", "z"});
    const KorvanePipeline p = build(c, 0.9, no_spheres());
    const Vec any(kDim, 0.0);

    const auto globs = as<output::Globs>(p.query(request::DetectGlobs{3, 10}, any)).globs;
    ASSERT_EQ(globs.size(), 3u);
    std::set<std::string> seen;
    for (const auto& g : globs) {
        ASSERT_EQ(g.top_categories.size(), 1u);  // the clusters are pure
        EXPECT_EQ(g.top_categories[0].second, 15u);
        EXPECT_EQ(g.member_count, 15u);
        seen.insert(g.top_categories[0].first);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"x", "y", "z"}));

    // Glob numbers, centroids and radii pass through unchanged, gaps included; max_k caps k.
    for (const auto& [k, max_k] : std::vector<std::pair<std::optional<std::size_t>, std::size_t>>{
             {3, 10}, {50, 2}, {std::nullopt, 6}, {1, 10}, {7, 7}}) {
        const auto got = as<output::Globs>(p.query(request::DetectGlobs{k, max_k}, any)).globs;
        const GlobResult direct = GlobResult::detect(p.cartesian(), p.ids(), k, max_k);
        ASSERT_EQ(got.size(), direct.globs.size());
        // At most max_k globs, or 2 when max_k is smaller, matching the {1, 10} and {50, 2} cases.
        EXPECT_LE(got.size(), std::max<std::size_t>(max_k, 2));
        std::uint64_t members = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].id, direct.globs[i].id);
            EXPECT_EQ(got[i].centroid, direct.globs[i].centroid);
            EXPECT_EQ(got[i].radius, direct.globs[i].radius);
            EXPECT_EQ(got[i].member_count, direct.globs[i].member_ids.size());
            members += got[i].member_count;
        }
        // Member counts add up to the corpus size, so each item lands in exactly one glob.
        EXPECT_EQ(members, c.rows.size());
    }
}

TEST(PipelineGlobs, TopCategoriesAreTheThreeLargestCounts) {
    // Five categories spread over two regions; each glob mixes several.
    QueryCorpus c;
    std::uint64_t state = 77;
    // Each region gets p 9, q 7, r 5, s 3 and t 1, 25 items, so a glob that keeps its region
    // should report counts 9, 7 and 5.
    const std::vector<std::pair<std::string, std::size_t>> mix = {{"p", 9}, {"q", 7}, {"r", 5}, {"s", 3}, {"t", 1}};
    for (const V3 centre : {V3{1, 0, 0}, V3{-1, 0, 0}}) {
        for (const auto& [label, count] : mix) {
            for (std::size_t i = 0; i < count; ++i) {
                const Vec g = gaussian(state, kDim);
                c.add({centre[0] + 0.1 * g[0], centre[1] + 0.1 * g[1], centre[2] + 0.1 * g[2], 0, 0}, label);
            }
        }
    }
    const KorvanePipeline p = build(c, 0.9, no_spheres());
    const auto globs = as<output::Globs>(p.query(request::DetectGlobs{2, 2}, Vec(kDim, 0.0))).globs;
    const GlobResult direct = GlobResult::detect(p.cartesian(), p.ids(), 2, 2);
    ASSERT_EQ(globs.size(), 2u);
    for (std::size_t g = 0; g < 2; ++g) {
        std::map<std::string, std::uint64_t> counts;
        // Recounts categories from the glob's member ids, whose index starts after the "s-"
        // prefix.
        for (const auto& id : direct.globs[g].member_ids) ++counts[c.categories[std::stoul(id.substr(2))]];
        std::vector<std::uint64_t> sorted;
        for (const auto& [_, n] : counts) sorted.push_back(n);
        std::sort(sorted.rbegin(), sorted.rend());
        const auto& top = globs[g].top_categories;
        // At most three entries, fewer only when the glob holds fewer distinct categories.
        ASSERT_EQ(top.size(), std::min<std::size_t>(3, counts.size()));
        for (std::size_t i = 0; i < top.size(); ++i) {
            EXPECT_EQ(top[i].second, sorted[i]);
            EXPECT_EQ(counts.at(top[i].first), top[i].second);
        }
    }
}

TEST(PipelineManifold, PointsOnOnePlaneGiveThatPlane) {
    // Directions with a common height: after normalisation they lie on the plane z = 0.6.
    QueryCorpus c;
    for (int i = 0; i < 24; ++i) {
        const double t = 0.26 * i;
        // 0.8² + 0.6² = 1, so every row is already a unit vector with height 0.6, and the best-fit
        // plane is z = 0.6 with a normal along the z axis.
        c.add({0.8 * std::cos(t), 0.8 * std::sin(t), 0.6, 0, 0}, i % 2 ? "odd" : "even");
    }
    const KorvanePipeline p = build(c, 0.9, no_spheres());
    for (const std::size_t k : {1u, 3u, 8u, 100u}) {
        const auto m = as<output::Manifold>(p.query(request::LocalManifold{k}, Vec{0.8, 0.05, 0.6, 0, 0})).manifold;
        EXPECT_NEAR(std::abs(m.normal[2]), 1.0, 1e-9) << k;
        EXPECT_NEAR(m.centroid[2], 0.6, 1e-9) << k;
        EXPECT_NEAR(m.variance_ratio, 1.0, 1e-9) << k;
    }
}

// ---- category queries ----

TEST(PipelineCategoryQueries, PathsNeighboursDrillDownAndStats) {
    const QueryCorpus c = four_categories(51);
    const KorvanePipeline p = build(c, 0.9, no_spheres());
    const Vec any(kDim, 0.0);

    EXPECT_EQ(error_of(p.query(request::CategoryConceptPath{"zz", "yy"}, any)), "unknown category: \"zz\"");
    EXPECT_EQ(error_of(p.query(request::CategoryConceptPath{"a1", "yy"}, any)), "unknown category: \"yy\"");
    // A quote inside the name is escaped in the message: q"x is reported as "q\"x".
    EXPECT_EQ(error_of(p.query(request::CategoryNeighbors{"q\"x", 2}, any)), "unknown category: \"q\\\"x\"");
    EXPECT_EQ(error_of(p.query(request::DrillDown{"nope", 2}, any)), "unknown category: \"nope\"");

    const auto path = as<output::CategoryPath>(p.query(request::CategoryConceptPath{"a1", "b2"}, any)).path;
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->steps.front().category_name, "a1");
    EXPECT_EQ(path->steps.back().category_name, "b2");
    EXPECT_EQ(path, p.layer().category_path("a1", "b2"));

    const auto neighbours = as<output::CategoryNeighbors>(p.query(request::CategoryNeighbors{"a1", 2}, any)).neighbors;
    ASSERT_EQ(neighbours.size(), 2u);
    const auto direct = p.layer().category_neighbors("a1", 2);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_NE(neighbours[i].name, "a1");
        EXPECT_EQ(neighbours[i], direct[i].get());
    }
    // The other pair's categories lie across the sphere, so a1's cheapest neighbour is a2.
    EXPECT_EQ(neighbours[0].name, "a2");

    // Drill-down without inner spheres: the category's members by global distance.
    std::uint64_t state = 61;
    for (const std::string name : {"a1", "b2"}) {
        std::vector<std::size_t> members;
        for (std::size_t i = 0; i < c.rows.size(); ++i)
            if (c.categories[i] == name) members.push_back(i);
        const Vec q = gaussian(state, kDim);
        // k = 0 returns nothing and k = 40 exceeds the category's 25 members, returning all of
        // them in global-distance order.
        for (const std::size_t k : {0u, 4u, 40u}) {
            const auto hits = as<output::DrillDown>(p.query(request::DrillDown{name, k}, q)).hits;
            const auto expected = brute_nearest(c, q, k, members);
            ASSERT_EQ(hits.size(), expected.size());
            for (std::size_t i = 0; i < hits.size(); ++i) {
                EXPECT_EQ(hits[i].item_index, expected[i].index);
                EXPECT_NEAR(hits[i].distance, expected[i].distance, 1e-9);
                EXPECT_FALSE(hits[i].used_inner_sphere);
            }
        }
    }

    const auto stats = as<output::CategoryStats>(p.query(request::CategoryStats{}, any));
    ASSERT_EQ(stats.summaries.size(), 4u);
    const std::vector<std::string> names = {"a1", "a2", "b1", "b2"};
    for (std::size_t i = 0; i < 4; ++i) {
        // Summaries come in the order a1, a2, b1, b2, which is both input order and name order
        // here.
        EXPECT_EQ(stats.summaries[i].name, names[i]);
        EXPECT_EQ(stats.summaries[i].member_count, 25u);
    }
    EXPECT_TRUE(stats.inner_spheres.empty());
}

TEST(PipelineCategoryQueries, StatsAndDrillDownWithInnerSpheres) {
    const QueryCorpus c = four_categories(53);
    const KorvanePipeline p = build(c, 0.5, all_spheres());
    const auto stats = as<output::CategoryStats>(p.query(request::CategoryStats{}, Vec(kDim, 0.0)));
    ASSERT_EQ(stats.inner_spheres.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        // Sphere i belongs to category i, in the same order as the summaries.
        EXPECT_EQ(stats.inner_spheres[i].category_index, i);
        EXPECT_EQ(stats.inner_spheres[i].category_name, stats.summaries[i].name);
        EXPECT_EQ(stats.inner_spheres[i].member_count, 25u);
    }
    const Vec q{1, 0.1, 0.1, 0.2, 0.1};
    const auto hits = as<output::DrillDown>(p.query(request::DrillDown{"a2", 5}, q)).hits;
    ASSERT_EQ(hits.size(), 5u);
    for (std::size_t i = 0; i < hits.size(); ++i) {
        EXPECT_TRUE(hits[i].used_inner_sphere);
        EXPECT_EQ(c.categories[hits[i].item_index], "a2");
        // Hits use inner-sphere distances, so only their ordering is checked, not their values
        // against brute force.
        if (i > 0) {
            EXPECT_LE(hits[i - 1].distance, hits[i].distance);
        }
    }
}

// ---- concurrency ----

TEST(PipelineConcurrency, ThreadsQueryingOnePipelineAgree) {
    const QueryCorpus c = four_categories(71);
    config::PipelineConfig cfg = all_spheres();
    cfg.routing.num_domain_groups = 2;
    const KorvanePipeline p = build(c, 0.5, cfg);

    std::uint64_t state = 3;
    std::vector<std::pair<PipelineQuery, Vec>> work;
    for (int i = 0; i < 6; ++i) {
        const Vec q = gaussian(state, kDim);
        work.push_back({request::Nearest{8}, q});
        work.push_back({request::SimilarAbove{0.8}, q});
        // Item ids 0–5 and 94–99 all exist in the 100-item corpus; the third field cycles between
        // 3 and 5.
        work.push_back({request::ConceptPath{item_id(i), item_id(99 - i), 3 + static_cast<std::size_t>(i % 3)}, q});
        work.push_back({request::DrillDown{"b1", 6}, q});
        work.push_back({request::LocalManifold{6}, q});
    }
    work.push_back({request::DetectGlobs{std::nullopt, 4}, Vec(kDim, 0.0)});
    work.push_back({request::CategoryConceptPath{"a1", "b1"}, Vec(kDim, 0.0)});

    std::vector<KorvaneOutput> baseline;
    // The baseline is computed on one thread before any workers start, so every comparison has a
    // fixed reference.
    for (const auto& [r, q] : work) baseline.push_back(p.query(r, q).value());

    constexpr int kThreads = 6;
    // One counter per thread, so no two threads write the same element.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (std::size_t j = 0; j < work.size(); ++j) {
                    // Each thread starts its pass at a different offset (7·t), so threads run the
                    // same requests in different orders.
                    const std::size_t w = (j + t * 7) % work.size();  // different orders, different cache k
                    const auto out = p.query(work[w].first, work[w].second);
                    if (!out.ok() || !(out.value() == baseline[w])) ++mismatches[t];
                    // Two back-to-back calls must agree even while other threads are querying the
                    // same pipeline.
                    if (std::holds_alternative<request::Nearest>(work[w].first) &&
                        p.hierarchical_nearest(work[w].second, 8) != p.hierarchical_nearest(work[w].second, 8))
                        ++mismatches[t];
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // Joining first ensures every counter is final before it is read.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace korvane::pipeline
