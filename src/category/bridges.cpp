/*
 * Finds bridge items, which are members of one category whose embedding is also cosine-close to
 * another category's centroid, then classifies and orders them. CentroidColumns transposes the
 * centroids once, so dot_with_columns gets one row's dot products with every centroid in SIMD
 * lanes; fill turns those into clamped cosine similarities across parallel chunks. detect_bridges
 * walks member rows grouped by source category in bounded blocks. For each item it keeps targets
 * above a threshold relative to the item's own-centroid similarity, and it fills a BridgeMap keyed
 * by (source, target). classify_bridges then labels items using territorial factors and the median
 * strength, and sorts every list strongest first.
 */
#include "category/bridges.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "category/check.hpp"
#include "category/float_order.hpp"
#include "category/territory.hpp"
#include "common/parallel.hpp"
#include "common/simd.hpp"
#include "geometry/distance.hpp"
#include "geometry/points.hpp"

namespace korvane::category {
namespace {

using simd::V4;

// Dot products of one row with every column of the d × padded matrix `columns` (padded a
// multiple of 4). Each lane adds its products in index order from 0.0, exactly as the scalar
// cosine does, so the lanes reproduce its sums bit for bit.
KORVANE_AVX2_CLONES
void dot_with_columns(const double* row, std::size_t d, const double* columns, std::size_t padded, double* out) {
    // Columns are handled 16 at a time with four accumulators, then 4 at a time. Because padded is
    // a multiple of 4, the tail loop stops exactly at padded; with padded 20 this is one 16-wide
    // pass and one 4-wide pass.
    std::size_t c = 0;
    for (; c + 16 <= padded; c += 16) {
        V4 s0 = {}, s1 = {}, s2 = {}, s3 = {};
        const double* col = columns + c;
        // Advancing col by padded for each k follows the transposed layout, where the k-th
        // coordinate of column c is at k * padded + c.
        for (std::size_t k = 0; k < d; ++k, col += padded) {
            const double x = row[k];
            const V4 xv = {x, x, x, x};
            V4 b0, b1, b2, b3;
            // The memcpy loads make no alignment assumption about the vector storage.
            std::memcpy(&b0, col, sizeof b0);
            std::memcpy(&b1, col + 4, sizeof b1);
            std::memcpy(&b2, col + 8, sizeof b2);
            std::memcpy(&b3, col + 12, sizeof b3);
            s0 += xv * b0;
            s1 += xv * b1;
            s2 += xv * b2;
            s3 += xv * b3;
        }
        std::memcpy(out + c, &s0, sizeof s0);
        std::memcpy(out + c + 4, &s1, sizeof s1);
        std::memcpy(out + c + 8, &s2, sizeof s2);
        std::memcpy(out + c + 12, &s3, sizeof s3);
    }
    for (; c < padded; c += 4) {
        V4 s = {};
        const double* col = columns + c;
        for (std::size_t k = 0; k < d; ++k, col += padded) {
            const double x = row[k];
            const V4 xv = {x, x, x, x};
            V4 b;
            std::memcpy(&b, col, sizeof b);
            s += xv * b;
        }
        std::memcpy(out + c, &s, sizeof s);
    }
}

// A plain sum in index order from 0.0, with no rescaling, so huge coordinates can overflow to Inf;
// fill checks for that.
double sequential_norm_sq(const double* a, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += a[i] * a[i];
    return s;
}

}  // namespace

// The return after the switch covers any value outside the listed enumerators.
std::string_view display_name(BridgeClassification classification) {
    switch (classification) {
        case BridgeClassification::Genuine: return "Genuine";
        case BridgeClassification::OverlapArtifact: return "OverlapArtifact";
        case BridgeClassification::Weak: return "Weak";
    }
    return "Weak";
}

// Returns snake_case names; any unlisted value falls back to "studies".
std::string_view display_name(BridgeRelation relation) {
    switch (relation) {
        case BridgeRelation::Studies: return "studies";
        case BridgeRelation::AppliesTo: return "applies_to";
        case BridgeRelation::Enables: return "enables";
        case BridgeRelation::CausedBy: return "caused_by";
        case BridgeRelation::Contains: return "contains";
        case BridgeRelation::SharedMethod: return "shared_method";
        case BridgeRelation::HistoricalLink: return "historical_link";
    }
    return "studies";
}

namespace {

// The centroids transposed for dot_with_columns, with their norms.
struct CentroidColumns {
    // A view only: the summaries must outlive this object, because the overflow fallback in fill
    // reads their centroids.
    std::span<const CategorySummary> summaries;
    std::size_t d = 0;
    std::size_t count = 0;
    std::size_t padded = 0;
    std::vector<double> columns;  // d × padded
    std::vector<double> norms;

    // d comes from the first centroid, and each centroid is checked against it. padded rounds the
    // count up to a multiple of 4, so 5 categories give 8 columns. The extra columns stay zero and
    // are never read, because fill loops only up to count.
    explicit CentroidColumns(std::span<const CategorySummary> summaries)
        : summaries(summaries),
          d(summaries.empty() ? 0 : summaries[0].centroid.size()),
          count(summaries.size()),
          padded((summaries.size() + 3) / 4 * 4),
          columns(d * padded, 0.0),
          norms(count) {
        for (std::size_t c = 0; c < count; ++c) {
            const auto& centroid = summaries[c].centroid;
            require(centroid.size() == d, "centroid and member share fixed embedding dimensionality");
            // Transposing puts centroid c's k-th coordinate at k * padded + c, so the centroids of
            // one coordinate are contiguous for the vector loads.
            for (std::size_t k = 0; k < d; ++k) columns[k * padded + c] = centroid[k];
            norms[c] = std::sqrt(sequential_norm_sq(centroid.data(), d));
        }
    }

    // Similarities of rows[begin, end) into out (row-major, `count` per row).
    void fill(const RowsView& embeddings, std::span<const std::uint64_t> rows, std::size_t begin, std::size_t end,
              double* out) const {
        // Output rows are indexed from begin: row begin + r writes to out + r * count. Each chunk
        // allocates its own dots buffer, so parallel chunks share no scratch memory.
        constexpr std::size_t kGrain = 64;
        parallel::for_each_chunk(
            end - begin, kGrain,
            [&](std::size_t lo, std::size_t hi) {
                std::vector<double> dots(padded);
                for (std::size_t r = lo; r < hi; ++r) {
                    const auto row = embeddings[rows[begin + r]];
                    require(row.size() == d, "centroid and member share fixed embedding dimensionality");
                    dot_with_columns(row.data(), d, columns.data(), padded, dots.data());
                    const double row_norm = std::sqrt(sequential_norm_sq(row.data(), d));
                    double* sims = out + r * count;
                    for (std::size_t c = 0; c < count; ++c) {
                        // The fast sums can overflow even when the true cosine is finite; those
                        // cells fall back to the rescaled scalar routine.
                        if (!std::isfinite(dots[c]) || !std::isfinite(row_norm) || !std::isfinite(norms[c])) {
                            // Overflowed sums: the scalar cosine's rescaled form, as it would give.
                            sims[c] = geometry::cosine_similarity_unchecked(row.data(), summaries[c].centroid.data(), d);
                            continue;
                        }
                        // A near-zero denominator gives 0.0. Otherwise the result is clamped to
                        // [-1, 1], because rounding can push a quotient such as 2.0000000001 / 2.0
                        // just past 1.
                        const double denominator = row_norm * norms[c];
                        sims[c] = denominator < geometry::kEpsilon
                                      ? 0.0
                                      : std::fmin(std::fmax(dots[c] / denominator, -1.0), 1.0);
                    }
                }
            },
            4 * kGrain);
    }
};

// Similarities per block (rows × categories): bounds the working memory whatever the category
// count, 16 MB of doubles.
constexpr std::size_t kBlockCells = std::size_t{1} << 21;
// Block rows are kBlockCells / c_count, clamped to [1, 8192]. For example, 100 categories give
// 20971, clamped to 8192, and 1000 categories give 2097.
constexpr std::size_t kMaxBlockRows = 8192;

// An item close to many foreign centroids (a dense region split into many small categories)
// would otherwise list a bridge to each: items × categories records. Only its strongest bridges
// are kept, by strength (then target), which changes nothing while the corpus has at most this
// many other categories.
constexpr std::size_t kMaxBridgesPerItem = 32;

}  // namespace

std::vector<double> centroid_similarities(const RowsView& embeddings, std::span<const std::uint64_t> rows,
                                          std::span<const CategorySummary> summaries) {
    // The result is zero-filled and row-major. When either input is empty, it returns without
    // building the transposed centroids.
    std::vector<double> out(rows.size() * summaries.size(), 0.0);
    if (summaries.empty() || rows.empty()) return out;
    CentroidColumns(summaries).fill(embeddings, rows, 0, rows.size(), out.data());
    return out;
}

// With fewer than 2 categories there is no pair to bridge, so the map stays empty.
BridgeMap detect_bridges(const RowsView& embeddings, std::span<const CategorySummary> summaries,
                         std::span<const double> territorial_factors, double threshold) {
    const std::size_t c_count = summaries.size();
    BridgeMap bridges;
    if (c_count < 2) return bridges;

    const CentroidColumns centroids(summaries);
    std::vector<std::uint64_t> rows;
    std::vector<std::uint32_t> row_source;
    // Member indices are concatenated in summary order, and row_source records each row's
    // category. An index listed under two categories is examined once for each.
    for (std::size_t j = 0; j < c_count; ++j) {
        rows.insert(rows.end(), summaries[j].member_indices.begin(), summaries[j].member_indices.end());
        row_source.insert(row_source.end(), summaries[j].member_indices.size(), static_cast<std::uint32_t>(j));
    }

    // Rows come grouped by source, so one source's lists are complete when the source changes.
    std::vector<std::vector<BridgeItem>> lists(c_count);
    std::vector<std::size_t> touched;  // targets with a non-empty list for the current source
    // c_count serves as the "no source yet" marker, which makes the first flush a no-op. Lists and
    // touched are reused across sources.
    std::size_t current = c_count;
    auto flush = [&] {
        if (current == c_count) return;
        // Touched targets are emplaced in ascending order. The moved-from lists are then reset so
        // the next source starts empty.
        std::sort(touched.begin(), touched.end());
        for (const std::size_t k : touched) bridges.emplace(IndexPair{current, k}, std::move(lists[k]));
        for (const std::size_t k : touched) lists[k] = {};
        touched.clear();
    };

    const std::size_t block_rows = std::clamp<std::size_t>(kBlockCells / c_count, 1, kMaxBlockRows);
    std::vector<double> sims;
    std::vector<BridgeItem> found;
    // Higher strength ranks first, and equal strengths go to the lower target index, giving a
    // strict order for nth_element.
    const auto stronger = [](const BridgeItem& a, const BridgeItem& b) {
        return total_less(b.bridge_strength, a.bridge_strength) ||
               (!total_less(a.bridge_strength, b.bridge_strength) && a.target_category < b.target_category);
    };
    for (std::size_t begin = 0; begin < rows.size(); begin += block_rows) {
        const std::size_t end = std::min(rows.size(), begin + block_rows);
        sims.assign((end - begin) * c_count, 0.0);
        centroids.fill(embeddings, rows, begin, end, sims.data());
        for (std::size_t r = begin; r < end; ++r) {
            const std::size_t j = row_source[r];
            // Rows are grouped by source, so each (source, target) key is emplaced by exactly one
            // flush. A category with no members never becomes current.
            if (j != current) {
                flush();
                current = j;
            }
            const double* s = sims.data() + (r - begin) * c_count;
            const double u = s[j];
            // u is the item's similarity to its own centroid. The negated test skips both u <= 0
            // and NaN.
            if (!(u > 0.0)) continue;
            // The bar scales with u: with threshold 0.8 and u 0.5, v must exceed 0.4 and also be
            // positive.
            const double bar = threshold * u;
            found.clear();
            for (std::size_t k = 0; k < c_count; ++k) {
                if (k == j) continue;
                const double v = s[k];
                if (!(v > bar && v > 0.0)) continue;
                // The strength is the harmonic mean of u and v times the pair's territorial
                // factor; u 0.5 and v 0.4 give 0.4 / 0.9 ≈ 0.444 before the factor. Every bridge
                // starts as Weak until classify_bridges runs.
                const double harmonic = u + v > geometry::kEpsilon ? 2.0 * u * v / (u + v) : 0.0;
                found.push_back(BridgeItem{rows[r], j, k, u, v, harmonic * pair_territorial(territorial_factors, j, k),
                                           BridgeClassification::Weak, std::nullopt});
            }
            // nth_element keeps the 32 strongest but leaves them unordered; classify_bridges sorts
            // each list later.
            if (found.size() > kMaxBridgesPerItem) {
                std::nth_element(found.begin(), found.begin() + kMaxBridgesPerItem - 1, found.end(), stronger);
                found.resize(kMaxBridgesPerItem);
            }
            for (auto& b : found) {
                const std::size_t k = b.target_category;
                if (lists[k].empty()) touched.push_back(k);
                lists[k].push_back(std::move(b));
            }
        }
    }
    flush();
    return bridges;
}

// Returns the upper middle element: strengths 1, 2, 3, 4 give the element at index 2, which is 3.
// With no bridges it returns 0.0.
double bridge_strength_cut(const BridgeMap& bridges) {
    std::vector<double> strengths;
    for (const auto& [pair, list] : bridges)
        for (const auto& b : list) strengths.push_back(b.bridge_strength);
    if (strengths.empty()) return 0.0;
    const auto mid = strengths.begin() + static_cast<std::ptrdiff_t>(strengths.size() / 2);
    std::nth_element(strengths.begin(), mid, strengths.end(), total_less);
    return *mid;
}

void classify_bridges(BridgeMap& bridges, std::span<const double> territorial_factors, double evr,
                      const config::BridgeConfig& config) {
    // The negated comparison means a NaN evr still triggers classification. When evr is below the
    // minimum, every item keeps the Weak set by detect_bridges.
    if (!(evr < config.min_evr_for_classification)) {
        const double cut = bridge_strength_cut(bridges);
        for (auto& [pair, list] : bridges) {
            // A pair whose territorial factor is below the configured threshold marks all its
            // items OverlapArtifact, whatever their strength.
            const bool artifact =
                config.overlap_artifact_territorial > pair_territorial(territorial_factors, pair.first, pair.second);
            for (auto& b : list) {
                // The comparison is >=, so an item whose strength equals the median cut is
                // Genuine.
                if (artifact) b.classification = BridgeClassification::OverlapArtifact;
                else if (b.bridge_strength >= cut) b.classification = BridgeClassification::Genuine;
                else b.classification = BridgeClassification::Weak;
            }
        }
    }
    // Sorted even when classification is skipped: consumers read the first item as the strongest.
    for (auto& [pair, list] : bridges)
        std::stable_sort(list.begin(), list.end(), [](const BridgeItem& a, const BridgeItem& b) {
            // The stable sort keeps detection order, which is member row order, among items of
            // equal strength.
            return total_less(b.bridge_strength, a.bridge_strength);
        });
}

}  // namespace korvane::category
