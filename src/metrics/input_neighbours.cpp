#include "metrics/input_neighbours.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "category/float_order.hpp"
#include "common/dot.hpp"
#include "common/norm.hpp"
#include "common/parallel.hpp"
#include "common/simd.hpp"
#include "geometry/distance.hpp"
#include "metrics/nearest_keys.hpp"

namespace korvane::metrics {
namespace {

// The products are cut by items: each chunk of items is read from memory once, in blocks that
// stay in cache while every query passes over them. The cut depends only on the item count.
constexpr std::size_t kItemChunk = 1024;
constexpr std::size_t kItemBlock = 64;
constexpr std::size_t kQueryGrain = 8;

// −cosine from the dot product, with the cosine 0 where a norm vanishes; 0 − c keeps −0 out of
// the keys.
double distance_of(double product, const double* a, const double* b, std::size_t d, double norm_a, double norm_b) {
    if (!std::isfinite(product)) return 0.0 - geometry::cosine_similarity_unchecked(a, b, d);
    const double denominator = norm_a * norm_b;
    if (!(denominator >= geometry::kEpsilon)) return 0.0;
    return 0.0 - std::clamp(product / denominator, -1.0, 1.0);
}

// distance_of over a row of products, in a loop the compiler widens (division, clamp and
// selects are exact in any width); the rare non-finite products are redone one by one.
KORVANE_AVX2_CLONES
void distances_of(const double* products, const double* norms, double query_norm, std::size_t count,
                  double* out) noexcept {
    for (std::size_t r = 0; r < count; ++r) {
        const double denominator = query_norm * norms[r];
        const double cosine = std::clamp(products[r] / denominator, -1.0, 1.0);
        out[r] = denominator >= geometry::kEpsilon ? 0.0 - cosine : 0.0;
    }
}

std::vector<std::uint32_t> label_ids_of(std::span<const std::string> labels) {
    std::unordered_map<std::string_view, std::uint32_t> ids;
    std::vector<std::uint32_t> out;
    out.reserve(labels.size());
    for (const std::string& label : labels)
        out.push_back(ids.try_emplace(label, static_cast<std::uint32_t>(ids.size())).first->second);
    return out;
}

// Rows as the search reads them: float64 rows in place, float32 rows widened into scratch.
struct DoubleSource {
    const RowsView& rows;
    const double* row(std::size_t i, double*) const noexcept { return rows[i].data(); }
};

struct SingleSource {
    const SingleRowsView& rows;
    const double* row(std::size_t i, double* scratch) const noexcept {
        const auto values = rows[i];
        for (std::size_t j = 0; j < values.size(); ++j) scratch[j] = static_cast<double>(values[j]);
        return scratch;
    }
};

double norm_of(const double* row, std::size_t d) { return norm_from(row, d, simd::dot(row, row, d)); }

// Each query's thresholds (the distances of the items to rank) in ascending order, NaNs left out,
// with where each item's threshold landed: one pass can then count, per item of the corpus, the
// thresholds it lies below.
struct Thresholds {
    std::size_t k = 0;
    std::vector<double> sorted;            // queries × k, the first valid[s] of each row in use
    std::vector<std::uint32_t> valid;      // per query
    std::vector<std::uint32_t> position;   // queries × k: the item's slot in sorted, or k for NaN
};

// The k nearest of one chunk of items for each query, nearest first.
struct ChunkResult {
    std::size_t kept_capacity = 0;
    std::vector<std::int64_t> keys;
    std::vector<std::uint32_t> items;
    std::vector<std::uint32_t> kept;
};

// Rows whose single-precision estimates are trusted: finite, neither so large that products
// overflow nor with values below the normal range, and long enough that a cosine is defined.
KORVANE_AVX2_CLONES
bool estimable(const float* row, std::size_t d, double norm) noexcept {
    // On the magnitude's bits, branch-free so the scan runs in vector registers: above 2⁴⁰ (or
    // not finite), or nonzero below the normal range.
    constexpr std::uint32_t kLargest = std::bit_cast<std::uint32_t>(0x1p40f);
    constexpr std::uint32_t kSubnormals = std::bit_cast<std::uint32_t>(std::numeric_limits<float>::min()) - 1;
    std::uint32_t bad = 0;
    for (std::size_t i = 0; i < d; ++i) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(row[i]) & 0x7fffffffu;
        bad |= static_cast<std::uint32_t>(bits > kLargest) | static_cast<std::uint32_t>(bits - 1u < kSubnormals);
    }
    return bad == 0 && norm >= 0x1p-20 && std::isfinite(norm);
}

// The k-th smallest of the values offered, or +inf before k have been: a sorted array that
// most values pass over with one comparison.
class KthSmallest {
public:
    explicit KthSmallest(std::size_t k) : values_(k) {}
    void reset() noexcept { kept_ = 0; }
    void offer(float v) noexcept {
        const std::size_t k = values_.size();
        if (kept_ == k && !(v < values_[k - 1])) return;
        std::size_t at = kept_ == k ? k - 1 : kept_++;
        for (; at > 0 && values_[at - 1] > v; --at) values_[at] = values_[at - 1];
        values_[at] = v;
    }
    float single() const noexcept {
        return kept_ == values_.size() ? values_.back() : std::numeric_limits<float>::infinity();
    }
    double value() const noexcept { return static_cast<double>(single()); }

private:
    std::vector<float> values_;
    std::size_t kept_ = 0;
};

// One item's estimated distances to every query: −clamp(product · query_scale · scale), or
// `untrusted` for the queries whose estimates cannot be trusted.
KORVANE_AVX2_CLONES
void estimated_distances(const float* product, const float* query_scale, const char* query_trusted, float scale,
                         std::size_t count, float untrusted, float* distance) noexcept {
    for (std::size_t s = 0; s < count; ++s) {
        const float estimate = 0.0f - std::clamp(product[s] * query_scale[s] * scale, -1.0f, 1.0f);
        distance[s] = query_trusted[s] ? estimate : untrusted;
    }
}

float rounded_up(double x) {
    float f = static_cast<float>(x);
    if (static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return f;
}

float rounded_down(double x) {
    float f = static_cast<float>(x);
    if (static_cast<double>(f) > x) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return f;
}

constexpr float kUntrusted = -std::numeric_limits<float>::infinity();

// Whether an estimate leaves its place against one threshold open: between the bounds, or
// untrusted.
inline bool ambiguous(float estimate, float low, float high) noexcept {
    return (estimate == kUntrusted) | (!(estimate < low) & !(estimate > high));
}

// One item against every query at once: count[p · width + s] gains the item when it lies
// certainly below query s's threshold p, and needs[s] is set when the item needs its exact
// distance, to be kept among the nearest or placed among the thresholds.
KORVANE_AVX2_CLONES
void screen_item(const float* estimate, const float* reach, const float* low, const float* high, std::size_t k,
                 std::size_t width, std::size_t m, std::uint32_t* count, unsigned char* needs) noexcept {
    for (std::size_t s = 0; s < m; ++s) needs[s] = estimate[s] <= reach[s];
    for (std::size_t p = 0; p < k; ++p) {
        const float* lo = low + p * width;
        const float* hi = high + p * width;
        std::uint32_t* c = count + p * width;
        for (std::size_t s = 0; s < m; ++s) {
            const float e = estimate[s];
            c[s] += static_cast<std::uint32_t>((e < lo[s]) & (e != kUntrusted));
            needs[s] |= static_cast<unsigned char>(ambiguous(e, lo[s], hi[s]));
        }
    }
}

// flags[s] = whether an item's trusted estimate for query s lies below worst[s].
KORVANE_AVX2_CLONES
void flag_nearer(const float* estimate, const float* worst, std::size_t m, unsigned char* flags) noexcept {
    for (std::size_t s = 0; s < m; ++s)
        flags[s] = static_cast<unsigned char>((estimate[s] < worst[s]) & (estimate[s] != kUntrusted));
}

// fn(s) for each set flag, in order, passing over eight clear flags at a time.
template <class Fn>
void for_each_flag(const std::vector<unsigned char>& flags, Fn&& fn) {
    const std::size_t m = flags.size();
    std::size_t s = 0;
    for (; s + 8 <= m; s += 8) {
        std::uint64_t word;
        std::memcpy(&word, flags.data() + s, sizeof word);
        if (word == 0) continue;
        for (std::size_t t = s; t < s + 8; ++t)
            if (flags[t]) fn(t);
    }
    for (; s < m; ++s)
        if (flags[s]) fn(s);
}

// The search over single-precision rows that computes exact distances only where they can
// matter: a chunk's products are first estimated in single precision, and an item gets its exact
// distance (with the bits of the full search) only when its estimate lies within the margin of
// the chunk's k-th nearest or of a threshold. Every other item provably lies beyond both, so
// the kept neighbours and the ranks are exactly those of the full search.
class EstimatedSearch {
public:
    // The most an estimated distance can differ from the exact one: twice γ_d for the two sums,
    // with room for the roundings of the cosine and for sums that leave the normal range. 0 when
    // rows are too long for estimates to help.
    static double margin(std::size_t d) {
        const double unit = 0x1p-24 * static_cast<double>(d);
        if (!(unit < 0.01)) return 0.0;
        return 2.0 * unit / (1.0 - unit) + 1e-6 + static_cast<double>(d) * 0x1p-44;
    }

    EstimatedSearch(const SingleRowsView& rows, std::span<const std::uint32_t> queries, const simd::DotPanel& panel,
                    std::span<const double> query_norms, const Thresholds& thresholds)
        : rows_(rows), queries_(queries), panel_(panel), query_norms_(query_norms), thresholds_(thresholds),
          d_(rows.width), margin_(margin(rows.width)) {
        const std::size_t m = queries.size();
        shared_reach_ = std::vector<std::atomic<double>>(m);
        for (auto& reach : shared_reach_) reach.store(std::numeric_limits<double>::infinity());
        width_ = (m + simd::kEstimateGroup - 1) / simd::kEstimateGroup * simd::kEstimateGroup;
        query_columns_.assign(d_ * width_, 0.0f);
        query_scale_.assign(width_, 0.0f);
        query_trusted_.assign(width_, 0);
        for (std::size_t s = 0; s < m; ++s) {
            const float* row = rows[queries[s]].data();
            for (std::size_t i = 0; i < d_; ++i) query_columns_[i * width_ + s] = row[i];
            query_trusted_[s] = estimable(row, d_, query_norms[s]);
            query_scale_[s] = query_trusted_[s] ? static_cast<float>(1.0 / query_norms[s]) : 0.0f;
        }
        // An estimate below low lies certainly below the threshold, one above high certainly not.
        const std::size_t k = thresholds.k;
        low_.assign(k * width_, -std::numeric_limits<float>::infinity());
        high_.assign(k * width_, -std::numeric_limits<float>::infinity());
        for (std::size_t s = 0; s < m; ++s) {
            for (std::size_t p = 0; p < thresholds.valid[s]; ++p) {
                const double threshold = thresholds.sorted[s * k + p];
                low_[p * width_ + s] = rounded_down(threshold - margin_);
                high_[p * width_ + s] = rounded_up(threshold + margin_);
            }
        }
    }

    void search_chunk(std::size_t begin, std::size_t end, std::vector<NearestKeys>& best,
                      std::vector<std::uint32_t>& chunk_below) const {
        constexpr std::size_t kBlock = 64;
        const std::size_t m = queries_.size(), len = end - begin, k = thresholds_.k, width = width_;
        // Item-major: estimated[r · width + s] for item begin + r and query s.
        std::vector<float> estimated(len * width);
        std::vector<double> norms(len);
        std::vector<char> trusted(len);
        const float* items[kBlock];
        for (std::size_t block = begin; block < end; block += kBlock) {
            const std::size_t count = std::min(block + kBlock, end) - block;
            for (std::size_t r = 0; r < count; ++r) items[r] = rows_[block + r].data();
            float* out = estimated.data() + (block - begin) * width;
            simd::estimate_block(query_columns_.data(), width, items, count, d_, out);
            for (std::size_t r = 0; r < count; ++r) {
                const std::size_t at = block - begin + r;
                norms[at] = norm_from(items[r], d_, simd::dot_self(items[r], d_));
                trusted[at] = estimable(items[r], d_, norms[at]);
                float* row = out + r * width;
                if (trusted[at])
                    estimated_distances(row, query_scale_.data(), query_trusted_.data(),
                                        static_cast<float>(1.0 / norms[at]), m, kUntrusted, row);
                else
                    std::fill(row, row + m, kUntrusted);
            }
        }

        // The query itself counts nowhere.
        for (std::size_t s = 0; s < m; ++s) {
            if (queries_[s] >= begin && queries_[s] < end)
                estimated[(queries_[s] - begin) * width + s] = std::numeric_limits<float>::infinity();
        }
        // Each estimate is within the margin of its exact distance, so a query's k-th nearest in
        // the chunk is at most `reach`, and an item estimated beyond reach + margin cannot be
        // kept. Untrusted estimates take no part.
        std::vector<KthSmallest> kth(m, KthSmallest(std::min(k, len)));
        std::vector<float> worst(m, std::numeric_limits<float>::infinity());
        std::vector<unsigned char> flags(m);
        for (std::size_t r = 0; r < len; ++r) {
            const float* row = estimated.data() + r * width;
            flag_nearer(row, worst.data(), m, flags.data());
            for_each_flag(flags, [&](std::size_t s) {
                kth[s].offer(row[s]);
                worst[s] = kth[s].single();
            });
        }
        // A chunk of at least k items bounds the corpus's k-th nearest too, so the smallest
        // reach found by any chunk so far serves every chunk: an item beyond it is kept by no
        // merge, whichever chunks happened to finish first, so the neighbours do not depend on
        // the timing.
        const bool publish = len >= k;
        std::vector<double> reach(m);
        for (std::size_t s = 0; s < m; ++s) {
            reach[s] = query_trusted_[s] ? kth[s].value() + margin_ : std::numeric_limits<double>::infinity();
            double shared = shared_reach_[s].load(std::memory_order_relaxed);
            while (publish && reach[s] < shared &&
                   !shared_reach_[s].compare_exchange_weak(shared, reach[s], std::memory_order_relaxed)) {
            }
            reach[s] = std::min(reach[s], shared);
        }
        std::vector<float> reach_single(m);
        for (std::size_t s = 0; s < m; ++s) reach_single[s] = rounded_up(reach[s] + margin_);

        // Items to compute exactly, per query in index order, as the full search offers them;
        // the others are counted below the thresholds their estimates certainly lie below.
        std::vector<std::vector<std::uint32_t>> exact(m);
        std::vector<std::uint32_t> counts(k * width, 0);
        for (std::size_t r = 0; r < len; ++r) {
            const float* row = estimated.data() + r * width;
            screen_item(row, reach_single.data(), low_.data(), high_.data(), k, width, m, counts.data(), flags.data());
            for_each_flag(flags, [&](std::size_t s) {
                if (begin + r != queries_[s]) exact[s].push_back(static_cast<std::uint32_t>(r));
            });
        }

        for (std::size_t s = 0; s < m; ++s) {
            const double* query = panel_.row(s);
            const double* sorted = thresholds_.sorted.data() + s * k;
            const std::uint32_t valid = thresholds_.valid[s];
            const std::vector<std::uint32_t>& list = exact[s];
            for (std::size_t e0 = 0; e0 < list.size(); e0 += kExactBatch) {
                const std::size_t count = std::min(kExactBatch, list.size() - e0);
                const float* batch[kExactBatch];
                double products[kExactBatch];
                for (std::size_t e = 0; e < count; ++e) batch[e] = rows_[begin + list[e0 + e]].data();
                simd::dot_row(query, batch, count, d_, products);
                for (std::size_t e = 0; e < count; ++e) {
                    const std::size_t r = list[e0 + e];
                    // Only a non-finite product reads the rows again.
                    std::vector<double> widened;
                    if (!std::isfinite(products[e])) widened.assign(batch[e], batch[e] + d_);
                    const double distance =
                        distance_of(products[e], query, widened.data(), d_, query_norms_[s], norms[r]);
                    best[s].offer(category::total_order_key(distance), static_cast<std::uint32_t>(begin + r));
                    // Where screen_item could not tell, the exact distance does.
                    const float estimate = estimated[r * width + s];
                    for (std::size_t p = 0; p < valid; ++p) {
                        if (ambiguous(estimate, low_[p * width + s], high_[p * width + s]))
                            counts[p * width + s] += distance < sorted[p];
                    }
                }
            }
            // Counts below each threshold, as a histogram over the first threshold an item is below.
            std::uint32_t* below = chunk_below.data() + s * (k + 1);
            for (std::size_t p = 0; p < valid; ++p)
                below[p] += counts[p * width + s] - (p > 0 ? counts[(p - 1) * width + s] : 0);
        }
    }

private:
    static constexpr std::size_t kExactBatch = 8;

    const SingleRowsView& rows_;
    std::span<const std::uint32_t> queries_;
    const simd::DotPanel& panel_;
    std::span<const double> query_norms_;
    const Thresholds& thresholds_;
    std::size_t d_;
    double margin_;
    std::size_t width_ = 0;
    std::vector<float> query_columns_;
    std::vector<float> query_scale_;
    std::vector<char> query_trusted_;
    std::vector<float> low_, high_;  // thresholds × width, as screen_item reads them
    mutable std::vector<std::atomic<double>> shared_reach_;
};

template <class Source>
Result<InputNeighbours, std::string> search(const Source& source, std::size_t n, std::size_t d,
                                            std::span<const std::string> labels, std::size_t k, InputRanks* ranks) {
    InputNeighbours out = input_sample(n, k);
    out.label_ids = label_ids_of(labels);
    const std::size_t m = out.queries.size(), k_kept = out.k;
    if (m == 0 || k_kept == 0) return out;

    std::vector<double> scratch(d);
    std::vector<double> query_rows(m * d);
    std::vector<double> query_norms(m);
    for (std::size_t s = 0; s < m; ++s) {
        const double* row = source.row(out.queries[s], scratch.data());
        std::copy(row, row + d, query_rows.begin() + static_cast<std::ptrdiff_t>(s * d));
        query_norms[s] = norm_of(row, d);
    }
    const simd::DotPanel panel(std::move(query_rows), m, d);

    bool ranking = ranks != nullptr && ranks->items.size() == m * k_kept;
    for (std::size_t e = 0; ranking && e < m * k_kept; ++e) ranking = ranks->items[e] < n;
    Thresholds thresholds;
    if (ranking) {
        thresholds.k = k_kept;
        thresholds.sorted.assign(m * k_kept, 0.0);
        thresholds.valid.assign(m, 0);
        thresholds.position.assign(m * k_kept, static_cast<std::uint32_t>(k_kept));
        std::vector<double> distances(k_kept);
        std::vector<std::uint32_t> order(k_kept);
        for (std::size_t s = 0; s < m; ++s) {
            const double* query = panel.row(s);
            const double* tile_a[4] = {query, query, query, query};
            for (std::size_t r = 0; r < k_kept; ++r) {
                const std::uint32_t j = ranks->items[s * k_kept + r];
                if (j == out.queries[s]) {
                    distances[r] = std::numeric_limits<double>::infinity();
                    continue;
                }
                // The pair's product has the same bits in any tile, so its distance is the one
                // the search meets.
                const double* item = source.row(j, scratch.data());
                const double* tile_b[2] = {item, item};
                double products[4][2];
                simd::dot_tile(tile_a, tile_b, d, products);
                distances[r] = distance_of(products[0][0], query, item, d, query_norms[s], norm_of(item, d));
            }
            std::uint32_t valid = 0;
            for (std::size_t r = 0; r < k_kept; ++r)
                if (!std::isnan(distances[r])) order[valid++] = static_cast<std::uint32_t>(r);
            std::stable_sort(order.begin(), order.begin() + valid,
                             [&](std::uint32_t a, std::uint32_t b) { return distances[a] < distances[b]; });
            thresholds.valid[s] = valid;
            for (std::uint32_t p = 0; p < valid; ++p) {
                thresholds.sorted[s * k_kept + p] = distances[order[p]];
                thresholds.position[s * k_kept + order[p]] = p;
            }
        }
    }

    const bool keep_distances = ranks == nullptr;
    if (keep_distances) out.distances.resize(m * n);
    const std::size_t chunks = parallel::chunk_count(n, kItemChunk);
    std::vector<ChunkResult> results(chunks);
    std::vector<std::uint32_t> below(ranking ? m * (k_kept + 1) : 0);
    const auto finish_chunk = [&](ChunkResult& result, const std::vector<NearestKeys>& best,
                                  const std::vector<std::uint32_t>& chunk_below) {
        for (std::size_t s = 0; s < m; ++s) {
            result.kept[s] = static_cast<std::uint32_t>(best[s].kept());
            std::copy(best[s].keys(), best[s].keys() + best[s].kept(),
                      result.keys.begin() + static_cast<std::ptrdiff_t>(s * result.kept_capacity));
        }
        // Counts add in any order to the same integers.
        for (std::size_t e = 0; e < chunk_below.size(); ++e)
            if (chunk_below[e] != 0) std::atomic_ref<std::uint32_t>(below[e]).fetch_add(chunk_below[e]);
    };
    std::optional<EstimatedSearch> estimates;
    if constexpr (std::is_same_v<Source, SingleSource>) {
        if (ranking && EstimatedSearch::margin(d) > 0.0)
            estimates.emplace(source.rows, out.queries, panel, query_norms, thresholds);
    }
    parallel::for_each_chunk(n, kItemChunk, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
        ChunkResult& result = results[chunk];
        const std::size_t capacity = std::min(k_kept, end - begin);
        result.kept_capacity = capacity;
        result.keys.resize(m * capacity);
        result.items.resize(m * capacity);
        result.kept.resize(m);
        std::vector<NearestKeys> best;
        best.reserve(m);
        for (std::size_t s = 0; s < m; ++s) best.emplace_back(capacity, result.items.data() + s * capacity);
        std::vector<std::uint32_t> chunk_below(ranking ? m * (k_kept + 1) : 0);
        if constexpr (std::is_same_v<Source, SingleSource>) {
            if (estimates) {
                estimates->search_chunk(begin, end, best, chunk_below);
                finish_chunk(result, best, chunk_below);
                return;
            }
        }

        std::vector<double> block_rows(kItemBlock * d), products(m * kItemBlock);
        const double* items[kItemBlock];
        double item_norms[kItemBlock], block_distances[kItemBlock];
        for (std::size_t block = begin; block < end; block += kItemBlock) {
            const std::size_t count = std::min(block + kItemBlock, end) - block;
            for (std::size_t r = 0; r < count; ++r) {
                items[r] = source.row(block + r, block_rows.data() + r * d);
                item_norms[r] = norm_of(items[r], d);
            }
            simd::dot_block(panel, items, count, products.data());
            for (std::size_t s = 0; s < m; ++s) {
                const std::uint32_t q = out.queries[s];
                const double* row_products = products.data() + s * count;
                double* row_distances = keep_distances ? out.distances.data() + s * n + block : block_distances;
                distances_of(row_products, item_norms, query_norms[s], count, row_distances);
                for (std::size_t r = 0; r < count; ++r) {
                    if (!std::isfinite(row_products[r]))
                        row_distances[r] = distance_of(row_products[r], panel.row(s), items[r], d, query_norms[s],
                                                       item_norms[r]);
                }
                if (q >= block && q < block + count) row_distances[q - block] = std::numeric_limits<double>::infinity();
                const double* sorted = ranking ? thresholds.sorted.data() + s * k_kept : nullptr;
                const std::uint32_t valid = ranking ? thresholds.valid[s] : 0;
                for (std::size_t r = 0; r < count; ++r) {
                    const std::size_t j = block + r;
                    if (j == q) continue;
                    const double distance = row_distances[r];
                    best[s].offer(category::total_order_key(distance), static_cast<std::uint32_t>(j));
                    // Most items lie beyond every threshold.
                    if (valid > 0 && distance < sorted[valid - 1]) {
                        const auto first = static_cast<std::size_t>(
                            std::upper_bound(sorted, sorted + valid, distance) - sorted);
                        ++chunk_below[s * (k_kept + 1) + first];
                    }
                }
            }
        }
        finish_chunk(result, best, chunk_below);
    });

    // Chunk by chunk in index order, each chunk's kept items nearest first: an item never passes
    // one with an equal key and a lower index, so this keeps exactly what one pass over every
    // item would.
    out.neighbours.resize(m * k_kept);
    parallel::for_each_chunk(m, kQueryGrain, [&](std::size_t begin, std::size_t end) {
        NearestKeys merged(k_kept, nullptr);
        for (std::size_t s = begin; s < end; ++s) {
            merged.reset(out.neighbours.data() + s * k_kept);
            for (const ChunkResult& result : results) {
                const std::size_t at = s * result.kept_capacity;
                for (std::size_t e = 0; e < result.kept[s]; ++e) merged.offer(result.keys[at + e], result.items[at + e]);
            }
        }
    });

    if (ranking) {
        ranks->nearer.assign(m * k_kept, 0);
        std::vector<std::uint32_t> running(k_kept);
        for (std::size_t s = 0; s < m; ++s) {
            std::uint32_t total = 0;
            for (std::size_t p = 0; p < k_kept; ++p) {
                total += below[s * (k_kept + 1) + p];
                running[p] = total;
            }
            for (std::size_t r = 0; r < k_kept; ++r) {
                const std::uint32_t p = thresholds.position[s * k_kept + r];
                ranks->nearer[s * k_kept + r] = p < k_kept ? running[p] : 0;
            }
        }
    }

    std::uint64_t same = 0;
    for (std::size_t s = 0; s < m; ++s) {
        const std::uint32_t own = out.label_ids[out.queries[s]];
        for (const std::uint32_t j : out.neighbours_of(s)) same += out.label_ids[j] == own;
    }
    out.label_agreement = static_cast<double>(same) / static_cast<double>(m * k_kept);
    return out;
}

std::optional<std::string> check_rows(const RowsView& embeddings, std::span<const std::string> labels) {
    const std::size_t n = embeddings.size();
    if (labels.size() != n)
        return "categories length (" + std::to_string(labels.size()) + ") != embeddings length (" +
               std::to_string(n) + ")";
    if (n > std::numeric_limits<std::uint32_t>::max()) return "too many items to rank: " + std::to_string(n);
    const std::size_t d = n == 0 ? 0 : embeddings[0].size();
    for (std::size_t i = 0; i < n; ++i) {
        if (embeddings[i].size() != d)
            return "embedding " + std::to_string(i) + " has " + std::to_string(embeddings[i].size()) +
                   " values, expected " + std::to_string(d);
    }
    return std::nullopt;
}

}  // namespace

InputNeighbours input_sample(std::size_t item_count, std::size_t k) {
    InputNeighbours out;
    out.item_count = item_count;
    out.k = item_count == 0 ? 0 : std::min(k, item_count - 1);
    const std::size_t m = faithfulness_sample_size(item_count);
    out.queries.resize(m);
    for (std::size_t s = 0; s < m; ++s) out.queries[s] = static_cast<std::uint32_t>(s * item_count / m);
    return out;
}

std::size_t faithfulness_sample_size(std::size_t item_count) noexcept {
    const std::size_t by_budget = item_count == 0 ? kMaxQueries : kDistanceBudget / item_count;
    return std::min(item_count, std::max(kMinQueries, std::min(kMaxQueries, by_budget)));
}

Result<InputNeighbours, std::string> compute_input_neighbours(const RowsView& embeddings,
                                                              std::span<const std::string> labels, std::size_t k) {
    if (auto message = check_rows(embeddings, labels)) return Err{std::move(*message)};
    const std::size_t d = embeddings.empty() ? 0 : embeddings[0].size();
    return search(DoubleSource{embeddings}, embeddings.size(), d, labels, k, nullptr);
}

Result<InputNeighbours, std::string> compute_input_neighbours(const RowsView& embeddings,
                                                              std::span<const std::string> labels, std::size_t k,
                                                              InputRanks& ranks) {
    if (auto message = check_rows(embeddings, labels)) return Err{std::move(*message)};
    const std::size_t d = embeddings.empty() ? 0 : embeddings[0].size();
    return search(DoubleSource{embeddings}, embeddings.size(), d, labels, k, &ranks);
}

Result<InputNeighbours, std::string> compute_input_neighbours(const SingleRowsView& embeddings,
                                                              std::span<const std::string> labels, std::size_t k,
                                                              InputRanks& ranks) {
    const std::size_t n = embeddings.size();
    if (labels.size() != n)
        return Err{"categories length (" + std::to_string(labels.size()) + ") != embeddings length (" +
                   std::to_string(n) + ")"};
    if (n > std::numeric_limits<std::uint32_t>::max()) return Err{"too many items to rank: " + std::to_string(n)};
    return search(SingleSource{embeddings}, n, embeddings.width, labels, k, &ranks);
}

}  // namespace korvane::metrics
