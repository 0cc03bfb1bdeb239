/*
 * Scores a projected layout two ways: by a silhouette of each item's angle to its own category
 * centroid against the nearest other centroid, and by Newman modularity of the category partition
 * on an undirected k-nearest-neighbour graph. ClusterSilhouette and GraphModularity bind these
 * free functions to a pipeline, reading positions and categories through metric_points and
 * centroids from the layer summaries. Per-item and per-row work runs in parallel chunks, and each
 * chunk writes only its own indices. Below kExactGraphLimit points the graph comes from an
 * all-pairs angle search, and from that size on it comes from the approximate index.
 */
#include "metrics/layout_metrics.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "common/parallel.hpp"
#include "geometry/distance.hpp"
#include "projection/ann.hpp"

namespace korvane::metrics {
namespace {

// Grain sizes handed to parallel::for_each_chunk: kItemGrain for cheap per-item work, kRowGrain
// for neighbour rows that each cost n dot products.
constexpr std::size_t kItemGrain = 1024;
constexpr std::size_t kRowGrain = 16;
// Angle in radians below which an item counts as sitting on its own centroid and is left out of
// the silhouette mean.
constexpr double kOnCentroid = 1e-12;

std::vector<geometry::Vec3> unit_directions(std::span<const geometry::SphericalPoint> points) {
    std::vector<geometry::Vec3> units(points.size());
    parallel::for_each_chunk(points.size(), kItemGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) units[i] = geometry::unit_direction(points[i]);
    });
    return units;
}

// Orders doubles by their IEEE total order.
std::int64_t total_order_key(double value) {
    // For a non-negative double, bits >> 63 is 0 and the key is the raw bits. For a negative one,
    // the shift gives all ones, and the unsigned >> 1 turns that into 0x7FFF…, so the XOR flips
    // every bit but the sign. More negative values then get smaller keys: -0.0 maps to -1, just
    // below +0.0's 0.
    const auto bits = std::bit_cast<std::int64_t>(value);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Each point's first `k` others by angle, ascending, ties to the lower index. Row-major n × k.
// Dot products pick the candidates (geometry::angle_rank_threshold) and exact angles rank only
// those, so the rows are those of ranking every pair by its angle at a fraction of the arctangents.
std::vector<std::uint32_t> exact_neighbours(std::span<const geometry::Vec3> units, std::size_t k) {
    const std::size_t n = units.size();
    std::vector<std::uint32_t> out(n * k);
    parallel::for_each_chunk(n, kRowGrain, [&](std::size_t begin, std::size_t end) {
        std::vector<std::pair<std::int64_t, std::uint32_t>> candidates;
        std::vector<double> dots, scratch;
        candidates.reserve(n);
        for (std::size_t i = begin; i < end; ++i) {
            dots.resize(n);
            for (std::size_t j = 0; j < n; ++j) dots[j] = geometry::dot(units[i], units[j]);
            // The point itself must not count among its own k nearest.
            dots[i] = -std::numeric_limits<double>::infinity();
            // Rows are filled per thread with reused buffers; k must be at most n - 1, which
            // graph_modularity_score ensures.
            const double threshold = geometry::angle_rank_threshold(dots, k, scratch);
            candidates.clear();
            for (std::size_t j = 0; j < n; ++j) {
                // NaN dot products stay candidates, so their angles are ranked by total order
                // rather than dropped. The partial sort and the copy below read k entries, so at
                // least k candidates must pass the threshold.
                if (j == i || !(std::isnan(dots[j]) || dots[j] >= threshold)) continue;
                candidates.emplace_back(total_order_key(geometry::angle_between(units[i], units[j])),
                                        static_cast<std::uint32_t>(j));
            }
            // (key, index) pairs order exactly as a stable sort by distance would.
            std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(k),
                              candidates.end());
            for (std::size_t r = 0; r < k; ++r) out[i * k + r] = candidates[r].second;
        }
    });
    return out;
}

}  // namespace

double cluster_silhouette_score(std::span<const geometry::SphericalPoint> centroids, const MetricPoints& points) {
    const std::size_t categories = centroids.size();
    if (categories <= 1 || points.points.size() <= 1) return 1.0;
    // Only items present in both points and item_categories are scored.
    const std::size_t n = std::min(points.points.size(), points.item_categories.size());
    const std::vector<geometry::Vec3> centres = unit_directions(centroids);
    constexpr double kSkipped = std::numeric_limits<double>::quiet_NaN();

    // Per-item values in parallel, summed in item order afterwards so the mean is the
    // sequential one for any thread count.
    std::vector<double> s(n, kSkipped);
    // A separate flag marks counted items, so the sum below does not depend on the NaN
    // placeholder.
    std::vector<unsigned char> counted(n, 0);
    parallel::for_each_chunk(n, kItemGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) {
            const auto& category = points.item_categories[j];
            // Items with no category, or a category index with no centroid, are skipped.
            if (!category || *category >= categories) continue;
            const std::size_t c = static_cast<std::size_t>(*category);
            const geometry::Vec3 u = geometry::unit_direction(points.points[j]);
            const double a = geometry::angle_between(u, centres[c]);
            if (a < kOnCentroid) continue;
            double b = std::numeric_limits<double>::infinity();
            for (std::size_t other = 0; other < categories; ++other) {
                if (other == c) continue;
                b = std::min(b, geometry::angle_between(u, centres[other]));
            }
            // std::min never takes a NaN angle here, so b stays infinite only when every other
            // centroid's angle was NaN, and such an item is skipped.
            if (std::isinf(b)) continue;
            double larger = std::max(a, b);
            if (std::isnan(larger)) larger = a;
            // Example: a = 0.2 and b = 0.6 give 0.4 / 0.6 ≈ 0.667. The kEpsilon floor keeps the
            // division finite when both angles are near zero.
            s[j] = (b - a) / std::max(larger, geometry::kEpsilon);
            counted[j] = 1;
        }
    });
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t j = 0; j < n; ++j) {
        if (!counted[j]) continue;
        sum += s[j];
        ++count;
    }
    if (count == 0) return 1.0;
    // The mean in [-1, 1] is mapped onto [0, 1], so a mean of 0.667 scores about 0.833.
    return clamp_unit((sum / static_cast<double>(count) + 1.0) / 2.0);
}

double graph_modularity_score(std::size_t category_count, const MetricPoints& points, std::size_t k) {
    if (category_count <= 1) return 1.0;
    const std::size_t n = points.points.size();
    if (n <= 1) return 1.0;
    // At most n - 1 neighbours exist, and zero is raised to one.
    std::size_t neighbours = std::min(k, n - 1);
    if (neighbours == 0) neighbours = 1;

    // Undirected edges as low * n + high keys; sorting collapses duplicates and reverses.
    std::vector<std::uint64_t> edges;
    const auto add_edge = [&](std::size_t i, std::size_t j) {
        const std::uint64_t lo = std::min(i, j), hi = std::max(i, j);
        // Because hi < n, the key decodes as e / n and e % n. For example, with n = 10 the edge
        // (7, 3) becomes 37, which decodes to 3 and 7.
        edges.push_back(lo * n + hi);
    };
    if (n < kExactGraphLimit) {
        const auto rows = exact_neighbours(unit_directions(points.points), neighbours);
        edges.reserve(rows.size());
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t r = 0; r < neighbours; ++r) add_edge(i, rows[i * neighbours + r]);
    } else {
        // Spherical to Cartesian, with r the radius, phi the polar angle and theta the azimuth, so
        // the index can use plain 3-D rows.
        std::vector<double> cartesian(n * 3);
        for (std::size_t i = 0; i < n; ++i) {
            const auto& p = points.points[i];
            cartesian[i * 3] = p.r * std::sin(p.phi) * std::cos(p.theta);
            cartesian[i * 3 + 1] = p.r * std::sin(p.phi) * std::sin(p.theta);
            cartesian[i * 3 + 2] = p.r * std::cos(p.phi);
        }
        auto index = projection::AnnIndex::build(RowsView{cartesian.data(), n, 3, nullptr});
        if (!index) return 0.0;  // the default configuration always builds
        const projection::NeighborRows rows = index->query_all_by_index(neighbours);
        edges.reserve(rows.entries.size());
        for (std::size_t i = 0; i < rows.size(); ++i)
            for (const projection::Neighbor& nb : rows[i]) add_edge(i, nb.index);
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    const std::size_t m = edges.size();
    // m counts distinct undirected edges; an edge met from both ends counts once.
    if (m == 0) return 0.0;

    // An index with no entry, no category or a category at or above category_count gets none. Its
    // edge endpoints still count in m but add to no degree_sum.
    const auto category_of = [&](std::size_t i) -> std::optional<std::size_t> {
        if (i >= points.item_categories.size() || !points.item_categories[i]) return std::nullopt;
        const auto c = static_cast<std::size_t>(*points.item_categories[i]);
        if (c >= category_count) return std::nullopt;
        return c;
    };
    std::vector<std::uint64_t> degree_sum(category_count, 0), inside(category_count, 0);
    for (const std::uint64_t e : edges) {
        const std::size_t i = static_cast<std::size_t>(e / n), j = static_cast<std::size_t>(e % n);
        const auto ci = category_of(i), cj = category_of(j);
        if (ci) ++degree_sum[*ci];
        if (cj) ++degree_sum[*cj];
        if (ci && cj && *ci == *cj) ++inside[*ci];
    }
    const double md = static_cast<double>(m);
    double q = 0.0;
    for (std::size_t c = 0; c < category_count; ++c) {
        // Q sums inside_c / m - (degree_c / 2m)². Example: with m = 4, a category with 2 inside
        // edges and degree 4 adds 0.5 - 0.25 = 0.25.
        const double share = static_cast<double>(degree_sum[c]) / (2.0 * md);
        q += static_cast<double>(inside[c]) / md - share * share;
    }
    return clamp_unit(q);
}

namespace {

// One centroid per layer summary, in summary order.
std::vector<geometry::SphericalPoint> centroids_of(const pipeline::KorvanePipeline& pipeline) {
    std::vector<geometry::SphericalPoint> out;
    for (const auto& s : pipeline.layer().summaries()) out.push_back(s.centroid_position);
    return out;
}

}  // namespace

double ClusterSilhouette::score(const pipeline::KorvanePipeline& pipeline) const {
    // Returning early skips building the cached MetricPoints when there is nothing to separate.
    if (pipeline.layer().summaries().size() <= 1) return 1.0;
    return cluster_silhouette_score(centroids_of(pipeline), metric_points(pipeline));
}

double GraphModularity::score(const pipeline::KorvanePipeline& pipeline) const {
    const std::size_t categories = pipeline.layer().summaries().size();
    if (categories <= 1) return 1.0;
    // The summary count is the category count, so category indices at or above it are ignored.
    return graph_modularity_score(categories, metric_points(pipeline), k_);
}

}  // namespace korvane::metrics
