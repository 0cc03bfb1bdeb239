#include "metrics/input_neighbours.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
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

// The k nearest of one chunk of items for each query, and per query how many thresholds each
// item lies below, as a histogram over the first threshold it is below.
struct ChunkResult {
    std::size_t kept_capacity = 0;
    std::vector<std::int64_t> keys;
    std::vector<std::uint32_t> items;
    std::vector<std::uint32_t> kept;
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
        for (std::size_t s = 0; s < m; ++s) {
            result.kept[s] = static_cast<std::uint32_t>(best[s].kept());
            std::copy(best[s].keys(), best[s].keys() + best[s].kept(),
                      result.keys.begin() + static_cast<std::ptrdiff_t>(s * capacity));
        }
        // Counts add in any order to the same integers.
        for (std::size_t e = 0; e < chunk_below.size(); ++e)
            if (chunk_below[e] != 0) std::atomic_ref<std::uint32_t>(below[e]).fetch_add(chunk_below[e]);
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
