/*
 * Groups 3D points by direction with spherical k-means and describes each group as a glob. A glob
 * holds its members' mean direction, each member's angle to it, and the largest such angle as
 * radius. Points are normalised once into a Directions record, which clustering, silhouette
 * scoring and glob building all read; a point of near-zero length counts as at angle 0 to
 * everything. GlobResult::detect either clusters at a given count or tries counts from 2 upwards,
 * scoring a group of counts together, and keeps the best silhouette.
 */
#include "pipeline/globs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/parallel.hpp"
#include "pipeline/silhouette.hpp"

namespace korvane::pipeline {
namespace {

// Double machine epsilon; a product of lengths below it is treated as a zero-length pair at angle
// 0.
constexpr double kEpsilon = 2.220446049250313e-16;
constexpr int kMaxRounds = 50;

double length(const Point3& p) { return std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]); }

Point3 direction(const Point3& p) {
    const double l = length(p);
    if (l < kEpsilon) return {0.0, 0.0, 0.0};
    return {p[0] / l, p[1] / l, p[2] / l};
}

// Angle between two directions that are unit or zero.
double unit_angle(const Point3& u, const Point3& v) {
    const double c = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
    // The clamp keeps rounding past plus or minus 1 inside acos's domain.
    return std::acos(std::clamp(c, -1.0, 1.0));
}

struct Directions {
    std::vector<Point3> unit;
    std::vector<double> lengths;

    explicit Directions(std::span<const Point3> points) : unit(points.size()), lengths(points.size()) {
        for (std::size_t i = 0; i < points.size(); ++i) {
            lengths[i] = length(points[i]);
            unit[i] = direction(points[i]);
        }
    }
};

// 0 when either the point or the centre has near-zero length.
double angle_to(const Directions& d, std::size_t i, const Point3& centre) {
    const double lc = length(centre);
    if (d.lengths[i] * lc < kEpsilon) return 0.0;
    const Point3 c = {centre[0] / lc, centre[1] / lc, centre[2] / lc};
    return unit_angle(d.unit[i], c);
}

// Spherical k-means assignments. The assignment step picks, per point, the first centre at the
// smallest angle. acos falls with slope at least 1 in magnitude, so a centre whose cosine is
// below the largest by more than 1e-9 is farther by more than 1e-9, far beyond acos's rounding
// error: it can neither be nearest nor tie, and its acos is skipped.
std::vector<std::size_t> cluster(const Directions& d, std::size_t k) {
    const std::size_t n = d.unit.size();
    std::vector<std::size_t> assignments(n, 0);
    if (n == 0 || k == 0) return assignments;
    constexpr double kMargin = 1e-9;
    constexpr double kAtZero = 2.0;  // marks a centre at angle 0 by the vanishing-length rule
    constexpr std::size_t kGrain = 1024;
    std::vector<Point3> centres(k), units(k);
    std::vector<double> centre_lengths(k);
    // Initial centres are the directions at evenly spaced indices: n = 10 and k = 3 give 0, 3 and
    // 6. When k exceeds n the indices repeat, and a repeated centre never wins, since a later
    // centre must be strictly closer.
    for (std::size_t j = 0; j < k; ++j) centres[j] = d.unit[j * n / k];
    // One flag per chunk, so chunks write disjoint slots; the flags are cleared every round.
    std::vector<char> changed(parallel::chunk_count(n, kGrain));
    for (int round = 0; round < kMaxRounds; ++round) {
        for (std::size_t c = 0; c < k; ++c) {
            // A zero centre divides to NaN here, but its length of 0 sends every point down the
            // at-zero branch, so that NaN is never read and the centre sits at angle 0 to every
            // point.
            const double lc = length(centres[c]);
            centre_lengths[c] = lc;
            units[c] = {centres[c][0] / lc, centres[c][1] / lc, centres[c][2] / lc};
        }
        std::fill(changed.begin(), changed.end(), 0);
        parallel::for_each_chunk(
            n, kGrain,
            [&](std::size_t chunk, std::size_t begin, std::size_t end) {
                std::vector<double> cosines(k);
                for (std::size_t i = begin; i < end; ++i) {
                    const Point3& u = d.unit[i];
                    double top = -std::numeric_limits<double>::infinity();
                    for (std::size_t c = 0; c < k; ++c) {
                        // kAtZero lies outside [-1, 1], so it cannot equal a real cosine, and it
                        // stays out of top.
                        if (d.lengths[i] * centre_lengths[c] < kEpsilon) {
                            cosines[c] = kAtZero;
                            continue;
                        }
                        const Point3& v = units[c];
                        cosines[c] = std::clamp(u[0] * v[0] + u[1] * v[1] + u[2] * v[2], -1.0, 1.0);
                        if (cosines[c] > top) top = cosines[c];
                    }
                    // For a zero-length point every centre is at zero, top stays -infinity, and
                    // centre 0 wins at angle 0.
                    const double floor = top - kMargin;
                    std::size_t best = 0;
                    double best_angle = std::numeric_limits<double>::infinity();
                    for (std::size_t c = 0; c < k; ++c) {
                        double a;
                        if (cosines[c] == kAtZero)
                            a = 0.0;
                        else if (cosines[c] >= floor)
                            a = std::acos(cosines[c]);
                        else
                            continue;  // NaN too: it never wins
                        if (a < best_angle) {
                            best_angle = a;
                            best = c;
                        }
                    }
                    // Assignments start at 0, so if no point is nearer another centre in the first
                    // round, the loop ends at once.
                    if (assignments[i] != best) {
                        assignments[i] = best;
                        changed[chunk] = 1;
                    }
                }
            },
            4 * kGrain);
        if (std::find(changed.begin(), changed.end(), 1) == changed.end()) break;
        std::vector<Point3> sums(k, Point3{0.0, 0.0, 0.0});
        std::vector<std::size_t> counts(k, 0);
        // New centres are the normalised sums of member directions; members that cancel give a
        // zero centre.
        for (std::size_t i = 0; i < n; ++i) {
            auto& s = sums[assignments[i]];
            for (int a = 0; a < 3; ++a) s[a] += d.unit[i][a];
            ++counts[assignments[i]];
        }
        for (std::size_t c = 0; c < k; ++c)
            if (counts[c] > 0) centres[c] = direction(sums[c]);  // an empty cluster keeps its centre
    }
    return assignments;
}

KMeansResult kmeans(const Directions& d, std::size_t k) {
    KMeansResult result;
    result.assignments = cluster(d, k);
    const Clustering clustering{result.assignments, k};
    result.silhouette = angular_silhouettes(d.unit, d.lengths, std::span(&clustering, 1))[0];
    return result;
}

}  // namespace

double point_angle(const Point3& p, const Point3& q) noexcept {
    const double lp = length(p), lq = length(q);
    if (lp * lq < kEpsilon) return 0.0;
    const double c = (p[0] * q[0] + p[1] * q[1] + p[2] * q[2]) / (lp * lq);
    return std::acos(std::clamp(c, -1.0, 1.0));
}

KMeansResult kmeans_3d(std::span<const Point3> points, std::size_t k) { return kmeans(Directions(points), k); }

std::vector<Glob> build_globs(std::span<const Point3> points, std::span<const std::string> ids,
                              std::span<const std::size_t> assignments, std::size_t k) {
    const Directions d(points);
    std::vector<std::vector<std::size_t>> members(k);
    // Assignments of k or more are ignored; ids and points must be at least as long as
    // assignments.
    for (std::size_t i = 0; i < assignments.size(); ++i)
        if (assignments[i] < k) members[assignments[i]].push_back(i);
    std::vector<Glob> globs;
    for (std::size_t f = 0; f < k; ++f) {
        // Empty clusters make no glob, so glob ids can skip numbers.
        if (members[f].empty()) continue;
        Glob glob;
        glob.id = f;
        Point3 sum{0.0, 0.0, 0.0};
        for (std::size_t i : members[f])
            for (int a = 0; a < 3; ++a) sum[a] += d.unit[i][a];
        glob.centroid = direction(sum);
        for (std::size_t i : members[f]) {
            const double a = angle_to(d, i, glob.centroid);
            glob.member_distances.push_back(a);
            if (a > glob.radius) glob.radius = a;  // NaN never compares greater
            glob.member_ids.push_back(ids[i]);
        }
        globs.push_back(std::move(glob));
    }
    return globs;
}

GlobResult GlobResult::detect(std::span<const Point3> points, std::span<const std::string> ids,
                              std::optional<std::size_t> k, std::size_t max_k) {
    const std::size_t n = points.size();
    // cap is at least 2 but no more than n: n = 5 with max_k = 8 gives 5, and the search then
    // stops at 4.
    const std::size_t cap = std::min(n, std::max<std::size_t>(max_k, 2));
    // With as many clusters as points every silhouette is 0: a chosen count leaves some cluster
    // with two points.
    const std::size_t search_cap = n > 2 ? std::min(cap, n - 1) : cap;
    const Directions d(points);
    GlobResult result;
    if (k) {
        // A given count below 2 becomes 2; otherwise it is limited by cap. With n = 10 and max_k =
        // 8, 1 becomes 2 and 20 becomes 8.
        result.k = *k < 2 ? 2 : std::min(*k, cap);
        const KMeansResult run = kmeans(d, result.k);
        result.silhouette = run.silhouette;
        result.globs = build_globs(points, ids, run.assignments, result.k);
        return result;
    }
    if (n == 0) return result;
    if (n == 1) {
        // A single point goes into one glob, while k is reported as 2 and the silhouette as
        // -infinity.
        result.k = 2;
        result.silhouette = -std::numeric_limits<double>::infinity();
        result.globs = build_globs(points, ids, std::vector<std::size_t>{0}, 1);
        return result;
    }
    // Candidates are clustered, then scored a group at a time: one pass over the pairs serves
    // every count of the group.
    std::vector<std::size_t> best;
    double best_score = -std::numeric_limits<double>::infinity();
    for (std::size_t low = 2; low <= search_cap;) {
        std::size_t high = low, slots = low;
        while (high < search_cap && scored_in_one_pass(n, slots + high + 1)) slots += ++high;
        std::vector<std::vector<std::size_t>> runs;
        std::vector<Clustering> clusterings;
        for (std::size_t candidate = low; candidate <= high; ++candidate) runs.push_back(cluster(d, candidate));
        for (std::size_t r = 0; r < runs.size(); ++r) clusterings.push_back({runs[r], low + r});
        const std::vector<double> scores = angular_silhouettes(d.unit, d.lengths, clusterings);
        for (std::size_t r = 0; r < runs.size(); ++r) {
            // The strict comparison keeps the smaller count on equal scores. The k == 0 test lets
            // the first candidate win even with a NaN or -infinity score.
            if (scores[r] > best_score || result.k == 0) {
                best_score = scores[r];
                best = std::move(runs[r]);
                result.k = low + r;
            }
        }
        low = high + 1;
    }
    result.silhouette = best_score;
    result.globs = build_globs(points, ids, best, result.k);
    return result;
}

}  // namespace korvane::pipeline
