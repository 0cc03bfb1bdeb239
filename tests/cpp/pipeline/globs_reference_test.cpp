// Glob detection against a plain reference: every pair's angle computed on its own, per-cluster
// sums in point order, one candidate count at a time. The fast path must give the same bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/parallel.hpp"
#include "pipeline/globs.hpp"
#include "pipeline/silhouette.hpp"

namespace korvane::pipeline {
namespace {

namespace reference {

// Lengths, or products of two lengths, below this (the spacing of doubles just above 1) count as
// zero, so a vector such as {1e-17, 0, 0} has no direction.
constexpr double kEpsilon = 2.220446049250313e-16;

double length(const Point3& p) { return std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]); }

// Gives the unit vector along p, or the zero vector when p is shorter than kEpsilon; every angle
// below is taken between such directions.
Point3 direction(const Point3& p) {
    const double l = length(p);
    if (l < kEpsilon) return {0.0, 0.0, 0.0};
    return {p[0] / l, p[1] / l, p[2] / l};
}

// The clamp is needed because rounding can put the dot product of two unit vectors a hair past ±1,
// where acos would return NaN.
double dot_acos(const Point3& u, const Point3& v) {
    const double c = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
    return std::acos(std::clamp(c, -1.0, 1.0));
}

// The test is on the product of the lengths, so a point of length 1e-17 next to one of length 1
// gives 1e-17 and an angle of 0.
double angle(const Point3& p, const Point3& q) {
    if (length(p) * length(q) < kEpsilon) return 0.0;
    return dot_acos(direction(p), direction(q));
}

// The centre is divided by its own length instead of going through direction; a centre left at
// zero (seeded from a zero point) fails the product test and sits at angle 0 from every point.
double angle_to_centre(const Point3& p, const Point3& centre) {
    const double lc = length(centre);
    if (length(p) * lc < kEpsilon) return 0.0;
    return dot_acos(direction(p), {centre[0] / lc, centre[1] / lc, centre[2] / lc});
}

// Computes the mean angular silhouette. For each point, sums[c] adds its angle to every other
// point of cluster c in ascending j, and the fast path must reproduce that summing order's
// rounding. a is the own-cluster mean over size minus one, and b is the smallest mean over the
// other non-empty clusters: a = 0.1 and b = 0.5 give (0.5 − 0.1) / 0.5 = 0.8. Labels must lie
// below k, since they index sizes.
double silhouette(const std::vector<Point3>& points, const std::vector<std::size_t>& assignments, std::size_t k) {
    const std::size_t n = points.size();
    if (k < 2 || n == 0) return 0.0;
    std::vector<std::size_t> sizes(k, 0);
    for (std::size_t c : assignments) ++sizes[c];
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<double> sums(k, 0.0);
        for (std::size_t j = 0; j < n; ++j)
            if (j != i) sums[assignments[j]] += angle(points[i], points[j]);
        const std::size_t own = assignments[i];
        if (sizes[own] < 2) continue;  // a point alone in its cluster scores 0
        const double a = sums[own] / static_cast<double>(sizes[own] - 1);
        double b = std::numeric_limits<double>::infinity();
        for (std::size_t c = 0; c < k; ++c)
            if (c != own && sizes[c] > 0) b = std::min(b, sums[c] / static_cast<double>(sizes[c]));
        // With every other cluster empty there is no b; it becomes 0, and then m = a makes the
        // score −1 unless a is 0 too.
        if (std::isinf(b)) b = 0.0;
        const double m = std::max(a, b);
        // m is 0 only when both means are 0; the point then scores 0 instead of dividing 0 by 0.
        total += m > 0.0 ? (b - a) / m : 0.0;
    }
    // Singletons skipped above still count in n, pulling the mean towards 0.
    return total / static_cast<double>(n);
}

// Runs spherical k-means on directions. Centres start at the directions of points spaced n/k apart
// (n = 10 and k = 3 pick points 0, 3 and 6); k above n repeats indices instead of leaving range.
KMeansResult kmeans(const std::vector<Point3>& points, std::size_t k) {
    const std::size_t n = points.size();
    KMeansResult result;
    result.assignments.assign(n, 0);
    if (n == 0 || k == 0) return result;
    std::vector<Point3> centres(k);
    for (std::size_t j = 0; j < k; ++j) centres[j] = direction(points[j * n / k]);
    // At most 50 rounds of assign-then-recompute; the loop ends once a full pass leaves every
    // assignment as it was.
    for (int round = 0; round < 50; ++round) {
        bool changed = false;
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t best = 0;
            double best_angle = std::numeric_limits<double>::infinity();
            for (std::size_t c = 0; c < k; ++c) {
                const double a = angle_to_centre(points[i], centres[c]);
                // Strict < keeps the lowest-numbered centre among ties, so duplicate centres leave
                // the higher ones empty.
                if (a < best_angle) {
                    best_angle = a;
                    best = c;
                }
            }
            // Assignments start at 0, so a first pass that puts every point in cluster 0 counts as
            // unchanged and ends the loop at once.
            changed |= result.assignments[i] != best;
            result.assignments[i] = best;
        }
        if (!changed) break;
        // Each new centre is the direction of the sum of its members' unit vectors; lengths play
        // no part.
        std::vector<Point3> sums(k, Point3{0.0, 0.0, 0.0});
        std::vector<std::size_t> counts(k, 0);
        for (std::size_t i = 0; i < n; ++i) {
            const Point3 u = direction(points[i]);
            for (int a = 0; a < 3; ++a) sums[result.assignments[i]][a] += u[a];
            ++counts[result.assignments[i]];
        }
        // A cluster with no members keeps its previous centre.
        for (std::size_t c = 0; c < k; ++c)
            if (counts[c] > 0) centres[c] = direction(sums[c]);
    }
    result.silhouette = silhouette(points, result.assignments, k);
    return result;
}

// cap = min(n, max(max_k, 2)), so n = 12 with max_k = 30 caps at 12, and max_k = 0 still allows 2.
GlobResult detect(const std::vector<Point3>& points, const std::vector<std::string>& ids,
                  std::optional<std::size_t> k, std::size_t max_k) {
    const std::size_t n = points.size();
    const std::size_t cap = std::min(n, std::max<std::size_t>(max_k, 2));
    GlobResult result;
    KMeansResult chosen;
    if (k) {
        // An explicit count below 2 is raised to 2 even when n is smaller; otherwise it is clipped
        // to cap (15 with cap 10 gives 10).
        result.k = *k < 2 ? 2 : std::min(*k, cap);
        chosen = kmeans(points, result.k);
        result.silhouette = chosen.silhouette;
    } else if (n == 0) {
        return result;
    } else if (n == 1) {
        // One point has no count to search: k is reported as 2, silhouette −∞, and the point forms
        // a single glob from one cluster.
        result.k = 2;
        result.silhouette = -std::numeric_limits<double>::infinity();
        result.globs = build_globs(points, ids, std::vector<std::size_t>{0}, 1);
        return result;
    } else {
        result.silhouette = -std::numeric_limits<double>::infinity();
        // For n > 2 the search stops at n − 1, so all-singleton clusterings are never scored; n =
        // 5 with max_k = 10 tries 2, 3 and 4.
        const std::size_t search_cap = n > 2 ? std::min(cap, n - 1) : cap;
        for (std::size_t candidate = 2; candidate <= search_cap; ++candidate) {
            KMeansResult run = kmeans(points, candidate);
            // Strict > keeps the smallest count among equal scores; the k == 0 clause takes the
            // first candidate even if its silhouette compares false against −∞, as NaN does.
            if (run.silhouette > result.silhouette || result.k == 0) {
                result.silhouette = run.silhouette;
                result.k = candidate;
                chosen = std::move(run);
            }
        }
    }
    result.globs = build_globs(points, ids, chosen.assignments, result.k);
    return result;
}

}  // namespace reference

std::vector<std::string> point_ids(std::size_t n) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back("p" + std::to_string(i));
    return ids;
}

// Blobs around random centres, with radii that vary, so the direction matters and not the length.
std::vector<Point3> blobs(std::size_t n, int centres, double spread, std::uint64_t seed) {
    // Each point picks one centre at random and adds spread-scaled Gaussian noise, then is
    // rescaled to a random length in [0.5, 2).
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> radius(0.5, 2.0);
    std::vector<Point3> means(centres);
    for (auto& m : means) m = {normal(rng), normal(rng), normal(rng)};
    std::vector<Point3> points;
    for (std::size_t i = 0; i < n; ++i) {
        const Point3& m = means[rng() % centres];
        Point3 p = {m[0] + spread * normal(rng), m[1] + spread * normal(rng), m[2] + spread * normal(rng)};
        const double r = radius(rng) / reference::length(p);
        points.push_back({p[0] * r, p[1] * r, p[2] * r});
    }
    return points;
}

// Zero and vanishing vectors, exact duplicates, antipodes and grid points whose angles tie.
std::vector<Point3> degenerate(std::size_t n) {
    // The steps run in this order and later ones overwrite earlier ones, so a copied or negated
    // source may itself already be zero, tiny or a grid point.
    std::vector<Point3> points = blobs(n, 3, 0.2, 7);
    for (std::size_t i = 0; i < n; i += 11) points[i] = {0.0, 0.0, 0.0};
    for (std::size_t i = 5; i < n; i += 13) points[i] = {1e-17, 0.0, 0.0};
    // points[i / 2] copies an earlier index: i = 3 copies point 1, and i = 20 copies point 10.
    for (std::size_t i = 3; i < n; i += 17) points[i] = points[i / 2];
    for (std::size_t i = 8; i < n; i += 19) points[i] = {-points[i - 1][0], -points[i - 1][1], -points[i - 1][2]};
    // Small integer coordinates (i = 2 gives {2, 0, 1}) recur along the sequence, so many pairs
    // share exact angles and ties get exercised.
    for (std::size_t i = 2; i < n; i += 7) points[i] = {double(i % 3), double(i % 5) - 2.0, 1.0};
    return points;
}

// Compares doubles by bit pattern, so 0.0 and −0.0 differ, and a NaN matches only an identical
// NaN.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// ASSERT_EQ on the sizes returns from this helper only, before vectors of unequal size are
// indexed; SCOPED_TRACE tags every failure with the label.
void expect_same(const GlobResult& got, const GlobResult& want, const std::string& label) {
    SCOPED_TRACE(label);
    EXPECT_EQ(got.k, want.k);
    EXPECT_EQ(bits(got.silhouette), bits(want.silhouette)) << got.silhouette << " vs " << want.silhouette;
    ASSERT_EQ(got.globs.size(), want.globs.size());
    for (std::size_t g = 0; g < got.globs.size(); ++g) {
        const Glob& a = got.globs[g];
        const Glob& b = want.globs[g];
        EXPECT_EQ(a.id, b.id);
        EXPECT_EQ(a.member_ids, b.member_ids);
        for (int c = 0; c < 3; ++c) EXPECT_EQ(bits(a.centroid[c]), bits(b.centroid[c]));
        EXPECT_EQ(bits(a.radius), bits(b.radius));
        ASSERT_EQ(a.member_distances.size(), b.member_distances.size());
        for (std::size_t m = 0; m < a.member_distances.size(); ++m)
            ASSERT_EQ(bits(a.member_distances[m]), bits(b.member_distances[m])) << "member " << m;
    }
}

struct PointSet {
    const char* name;
    std::vector<Point3> points;
};

// Builds clustered, loose, near-uniform (noise of spread 100 swamps the centres) and degenerate
// corpora, plus small ones from 2 to 130 points whose seeds depend on n.
std::vector<PointSet> corpora() {
    std::vector<PointSet> out;
    out.push_back({"blobs-450", blobs(450, 6, 0.25, 1)});
    out.push_back({"wide-blobs-333", blobs(333, 4, 0.9, 2)});
    out.push_back({"uniform-390", blobs(390, 1, 100.0, 3)});
    out.push_back({"degenerate-400", degenerate(400)});
    for (std::size_t n : {2, 3, 4, 5, 17, 130}) out.push_back({"small", blobs(n, 2, 0.3, 10 + n)});
    return out;
}

class ThreadCounts : public ::testing::TestWithParam<std::size_t> {
protected:
    // Each instance runs with its parameter as the thread count; TearDown sets it back to 0, so
    // later tests don't inherit the value.
    void SetUp() override { parallel::set_thread_count(GetParam()); }
    void TearDown() override { parallel::set_thread_count(0); }
};

// Compares the searched path (max_k 10 and 4) and explicit counts 1, 3 and 7; k = 1 checks the
// raise to 2, and on the 2-point corpus 3 and 7 are capped to 2.
TEST_P(ThreadCounts, DetectMatchesReferenceBitForBit) {
    for (const PointSet& corpus : corpora()) {
        const auto ids = point_ids(corpus.points.size());
        const std::string label = std::string(corpus.name) + " n=" + std::to_string(corpus.points.size());
        for (std::size_t max_k : {10, 4})
            expect_same(GlobResult::detect(corpus.points, ids, std::nullopt, max_k),
                        reference::detect(corpus.points, ids, std::nullopt, max_k),
                        label + " auto max_k=" + std::to_string(max_k));
        for (std::size_t k : {1, 3, 7})
            expect_same(GlobResult::detect(corpus.points, ids, k, 10), reference::detect(corpus.points, ids, k, 10),
                        label + " k=" + std::to_string(k));
    }
}

TEST_P(ThreadCounts, KMeansMatchesReferenceBitForBit) {
    const auto points = degenerate(300);
    // k = 1 yields silhouette 0 through the k < 2 case; k = 40 on 300 points leaves room for empty
    // clusters.
    for (std::size_t k : {1, 2, 5, 9, 40}) {
        const KMeansResult got = kmeans_3d(points, k);
        const KMeansResult want = reference::kmeans(points, k);
        EXPECT_EQ(got.assignments, want.assignments) << "k=" << k;
        EXPECT_EQ(bits(got.silhouette), bits(want.silhouette)) << "k=" << k;
    }
}

TEST(Globs, BestCountFoundAmongManyCandidates) {
    // 300 directions, each taken twice (lengths 1 and 2): 300 clusters score best; more cannot
    // split a pair (both copies always pick the same centre) and tie, fewer merge pairs. Counts
    // 2..400 on 600 points need more per-cluster sums than one pass over the pairs holds, and 300
    // is not among the first counts scored together.
    std::vector<Point3> points;
    for (int m = 0; m < 300; ++m) {
        // z steps evenly from 1 − 0.5/150 down to its negative while t turns by a fixed step,
        // spreading the 300 directions over the sphere; r keeps each first copy at unit length.
        const double z = 1.0 - (m + 0.5) / 150.0, r = std::sqrt(1.0 - z * z), t = m * 2.399963229728653;
        points.push_back({r * std::cos(t), r * std::sin(t), z});
        points.push_back({2 * r * std::cos(t), 2 * r * std::sin(t), 2 * z});
    }
    const auto ids = point_ids(points.size());
    const GlobResult got = GlobResult::detect(points, ids, std::nullopt, 400);
    // With max_k 400 and 600 points, the search tries counts 2 to 400.
    EXPECT_EQ(got.k, 300u);
    EXPECT_GT(got.silhouette, 0.99);
    // The searched result must equal a run forced to k = 300 in every bit.
    expect_same(got, GlobResult::detect(points, ids, 300, 400), "k=300");
}

TEST(Globs, ManyClustersMatchTheReference) {
    // 1,700 clusters of 5,100 points: more per-cluster sums than one symmetric pass holds, so row
    // blocks are scored a few at a time. Triples of points 1e-3 apart, spread over the sphere
    // (three members, so the order of each cluster's sum shows in its bits).
    std::vector<Point3> points;
    for (int m = 0; m < 1700; ++m) {
        const double z = 1.0 - (m + 0.5) / 850.0, r = std::sqrt(1.0 - z * z), t = m * 2.399963229728653;
        for (double step : {0.0, 1e-3, 2.3e-3})
            points.push_back({r * std::cos(t + step), r * std::sin(t + step), z + step * 0.7});
    }
    const auto ids = point_ids(points.size());
    // Explicit k with cap = min(5100, 1700) keeps all 1700, and expecting 1700 globs requires
    // every cluster to keep members.
    const GlobResult got = GlobResult::detect(points, ids, 1700, 1700);
    EXPECT_EQ(got.globs.size(), 1700u);
    expect_same(got, reference::detect(points, ids, 1700, 1700), "k=1700");
}

TEST(Silhouette, EveryWayOfHoldingTheSumsMatchesTheReference) {
    // Labels that scatter each cluster over every block, scored together in one symmetric pass
    // and, with smaller budgets, a block or three at a time.
    for (const std::vector<Point3>& points : {blobs(700, 6, 0.3, 4), degenerate(300)}) {
        const std::size_t n = points.size();
        std::vector<std::vector<std::size_t>> labels;
        for (std::size_t k : {2, 5, 23}) {
            labels.emplace_back(n);
            // Labels are (i·7 + i/5) mod k: for k = 5, points 0 to 4 get 0, 2, 4, 1, 3, so
            // neighbours land in different clusters.
            for (std::size_t i = 0; i < n; ++i) labels.back()[i] = (i * 7 + i / 5) % k;
        }
        labels.push_back(reference::kmeans(points, 4).assignments);
        std::vector<Clustering> clusterings;
        std::size_t clusters = 0;
        for (const auto& l : labels) {
            // k is taken from the largest label, so a lower label that never occurs still counts
            // as a cluster.
            const std::size_t k = *std::max_element(l.begin(), l.end()) + 1;
            clusterings.push_back({l, k});
            clusters += k;
        }
        // angular_silhouettes takes unit directions and lengths already split; they are computed
        // here with the reference helpers, so both sides start from the same bits.
        std::vector<Point3> unit;
        std::vector<double> lengths;
        for (const Point3& p : points) {
            lengths.push_back(reference::length(p));
            unit.push_back(reference::direction(p));
        }
        const std::size_t block_sums = (clusters + 1) * 64;
        // Three budgets are tried: the library's own constant and two built from the total cluster
        // count. Each must give the reference's bits for the same labels.
        for (std::size_t budget : {kSilhouetteSumsBudget, block_sums, 3 * block_sums}) {
            const std::vector<double> got = angular_silhouettes(unit, lengths, clusterings, budget);
            for (std::size_t r = 0; r < labels.size(); ++r)
                EXPECT_EQ(bits(got[r]), bits(reference::silhouette(points, labels[r], clusterings[r].k)))
                    << "n=" << n << " clustering " << r << " budget " << budget;
        }
    }
}

// Every ThreadCounts test runs with 1, 2 and 3 threads.
INSTANTIATE_TEST_SUITE_P(Globs, ThreadCounts, ::testing::Values(1, 2, 3));

// The {∞, 1, 0} point's direction divides ∞ by ∞; whatever values follow must match the reference
// bit for bit.
TEST(Globs, NonFiniteCoordinatesGiveTheSameResultAsTheReference) {
    auto points = blobs(300, 3, 0.3, 5);
    points[17] = {std::numeric_limits<double>::quiet_NaN(), 0.0, 1.0};
    points[40] = {std::numeric_limits<double>::infinity(), 1.0, 0.0};
    const auto ids = point_ids(points.size());
    expect_same(GlobResult::detect(points, ids, std::nullopt, 6), reference::detect(points, ids, std::nullopt, 6),
                "non-finite");
}

}  // namespace
}  // namespace korvane::pipeline
