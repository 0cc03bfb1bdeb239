/*
 * Ranks every triangle of three category centroids by its spherical excess, and summarises for
 * each category the excesses in its curvature signature. all_triples builds one table of angles
 * between centroids and fills the triples in lexicographic order. Each value of the first index
 * writes its own slots, so the result does not depend on threading. curvature_analysis sorts the
 * triples largest excess first and keeps the first top_n. For each category it then derives a
 * mean, the extremes, a z-score against the other categories and a range scaled by the largest
 * maximum.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/parallel.hpp"
#include "geometry/distance.hpp"
#include "geometry/regions.hpp"
#include "navigator/navigator.hpp"

namespace korvane::navigator {
namespace {

struct Triple {
    std::uint32_t i, j, k;
    double excess;
};

// Maps a double to an integer that orders like IEEE total order. For a negative value the
// arithmetic shift gives all ones, which becomes 0x7FFF... after the logical shift, so every bit
// but the sign flips and larger magnitudes sort lower. Non-negative values keep their bits, and a
// positive NaN keys above +infinity.
std::int64_t total_order_key(double value) {
    const auto bits = std::bit_cast<std::int64_t>(value);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Every triple i < j < k in lexicographic order with its excess, from the pairwise centroid
// angles (the sides spherical_excess would measure, in the same order).
std::vector<Triple> all_triples(std::span<const geometry::SphericalPoint> centroids) {
    const std::size_t c = centroids.size();
    std::vector<geometry::Vec3> units(c);
    for (std::size_t i = 0; i < c; ++i) units[i] = geometry::unit_direction(centroids[i]);
    std::vector<double> side(c * c, 0.0);
    for (std::size_t i = 0; i < c; ++i)
        for (std::size_t j = 0; j < c; ++j) side[i * c + j] = geometry::angle_between(units[i], units[j]);

    // Row i holds the triples starting with i; rows fill disjoint slots.
    std::vector<std::size_t> row_start(c + 1, 0);
    // Row i holds rest choose 2 triples. For c = 4 the rows hold 3, 1, 0 and 0, so row_start is 0,
    // 3, 4, 4, 4 and there are 4 triples. The guard keeps rest - 1 from wrapping when rest is 0.
    for (std::size_t i = 0; i < c; ++i) {
        const std::size_t rest = c - 1 - i;
        row_start[i + 1] = row_start[i] + rest * (rest - (rest > 0 ? 1 : 0)) / 2;
    }
    std::vector<Triple> triples(row_start[c]);
    parallel::for_each_chunk(c, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            std::size_t slot = row_start[i];
            for (std::size_t j = i + 1; j < c; ++j) {
                for (std::size_t k = j + 1; k < c; ++k) {
                    const double e =
                        geometry::spherical_excess_from_sides(side[j * c + k], side[i * c + k], side[i * c + j]);
                    triples[slot++] = {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j),
                                       static_cast<std::uint32_t>(k), e};
                }
            }
        }
    }, 64);
    return triples;
}

}  // namespace

CurvatureReport curvature_analysis(LayerView layer, std::uint64_t top_n) {
    const std::size_t c = layer.summaries.size();
    std::vector<geometry::SphericalPoint> centroids;
    centroids.reserve(c);
    for (const auto& s : layer.summaries) centroids.push_back(s.centroid_position);

    CurvatureReport report;
    std::vector<Triple> triples = all_triples(centroids);
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(top_n, triples.size()));
    // Largest first; equal excesses keep lexicographic order. The total order keeps NaN sortable.
    const auto larger = [](const Triple& a, const Triple& b) {
        return total_order_key(a.excess) > total_order_key(b.excess);
    };
    std::stable_sort(triples.begin(), triples.end(), larger);
    for (std::size_t t = 0; t < keep; ++t) {
        const Triple& tr = triples[t];
        report.top_triples.push_back(
            {{layer.summaries[tr.i].name, layer.summaries[tr.j].name, layer.summaries[tr.k].name}, tr.excess});
    }

    std::vector<double> mean(c, 0.0), min(c, 0.0), max(c, 0.0);
    for (std::size_t i = 0; i < c; ++i) {
        // An empty signature leaves the category at zero; otherwise its first and last values are
        // taken as its minimum and maximum.
        const std::vector<double> s = geometry::curvature_signature(i, centroids);
        if (s.empty()) continue;
        double sum = 0.0;
        for (const double v : s) sum += v;
        mean[i] = sum / static_cast<double>(s.size());
        min[i] = s.front();
        max[i] = s.back();
    }
    // overall and spread are the mean and population standard deviation of the category means,
    // zero-filled ones included. Means 1, 2 and 3 give 2 and about 0.816, so the third category
    // scores a z of about 1.22. largest is the greatest non-NaN maximum; if every maximum is NaN
    // it stays -infinity and every relative range becomes 0.
    double overall = 0.0, spread = 0.0, largest = c == 0 ? 0.0 : -std::numeric_limits<double>::infinity();
    if (c > 0) {
        for (const double m : mean) overall += m;
        overall /= static_cast<double>(c);
        for (const double m : mean) spread += (m - overall) * (m - overall);
        spread = std::sqrt(spread / static_cast<double>(c));
        for (const double m : max)
            if (!std::isnan(m)) largest = std::max(largest, m);
    }
    for (std::size_t i = 0; i < c; ++i) {
        CategoryCurvatureSignature sig;
        sig.category_name = layer.summaries[i].name;
        sig.mean_excess = mean[i];
        sig.max_excess = max[i];
        sig.min_excess = min[i];
        sig.mean_z_score = spread > geometry::kEpsilon ? (mean[i] - overall) / spread : 0.0;
        sig.relative_range = largest > geometry::kEpsilon ? (max[i] - min[i]) / largest : 0.0;
        report.signatures.push_back(std::move(sig));
    }
    return report;
}

}  // namespace korvane::navigator
