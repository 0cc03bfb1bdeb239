#include "metrics/input_neighbours.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "category/float_order.hpp"
#include "common/dot.hpp"
#include "common/norm.hpp"
#include "common/parallel.hpp"
#include "geometry/distance.hpp"
#include "metrics/nearest_keys.hpp"

namespace korvane::metrics {
namespace {

// The products are cut by items: each chunk of items is read from memory once, in blocks that
// stay in cache while every query passes over them. The cut depends only on the item count.
constexpr std::size_t kItemChunk = 1024;
constexpr std::size_t kItemBlock = 64;
constexpr std::size_t kQueryGrain = 8;
constexpr std::size_t kItemGrain = 4096;

// −cosine from the dot product, with the cosine 0 where a norm vanishes; 0 − c keeps −0 out of
// the keys.
double distance_of(double product, const double* a, const double* b, std::size_t d, double norm_a, double norm_b) {
    if (!std::isfinite(product)) return 0.0 - geometry::cosine_similarity_unchecked(a, b, d);
    const double denominator = norm_a * norm_b;
    if (!(denominator >= geometry::kEpsilon)) return 0.0;
    return 0.0 - std::clamp(product / denominator, -1.0, 1.0);
}

std::vector<std::uint32_t> label_ids_of(std::span<const std::string> labels) {
    std::unordered_map<std::string_view, std::uint32_t> ids;
    std::vector<std::uint32_t> out;
    out.reserve(labels.size());
    for (const std::string& label : labels)
        out.push_back(ids.try_emplace(label, static_cast<std::uint32_t>(ids.size())).first->second);
    return out;
}

}  // namespace

std::size_t faithfulness_sample_size(std::size_t item_count) noexcept {
    const std::size_t by_budget = item_count == 0 ? kMaxQueries : kDistanceBudget / item_count;
    return std::min(item_count, std::max(kMinQueries, std::min(kMaxQueries, by_budget)));
}

Result<InputNeighbours, std::string> compute_input_neighbours(const RowsView& embeddings,
                                                              std::span<const std::string> labels, std::size_t k) {
    const std::size_t n = embeddings.size();
    if (labels.size() != n)
        return Err{"categories length (" + std::to_string(labels.size()) + ") != embeddings length (" +
                   std::to_string(n) + ")"};
    if (n > std::numeric_limits<std::uint32_t>::max())
        return Err{"too many items to rank: " + std::to_string(n)};
    const std::size_t d = n == 0 ? 0 : embeddings[0].size();
    for (std::size_t i = 0; i < n; ++i) {
        if (embeddings[i].size() != d)
            return Err{"embedding " + std::to_string(i) + " has " + std::to_string(embeddings[i].size()) +
                       " values, expected " + std::to_string(d)};
    }

    InputNeighbours out;
    out.item_count = n;
    out.k = n == 0 ? 0 : std::min(k, n - 1);
    out.label_ids = label_ids_of(labels);
    const std::size_t m = faithfulness_sample_size(n);
    out.queries.resize(m);
    for (std::size_t s = 0; s < m; ++s) out.queries[s] = static_cast<std::uint32_t>(s * n / m);
    if (m == 0 || out.k == 0) return out;

    std::vector<double> norms(n);
    parallel::for_each_chunk(n, kItemGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) {
            const double* row = embeddings[j].data();
            norms[j] = norm_from(row, d, simd::dot(row, row, d));
        }
    });

    const std::size_t k_kept = out.k;
    out.distances.resize(m * n);
    out.neighbours.resize(m * k_kept);
    parallel::for_each_chunk(n, kItemChunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t block = begin; block < end; block += kItemBlock) {
            const std::size_t block_end = std::min(block + kItemBlock, end);
            for (std::size_t s = 0; s < m; s += 4) {
                // A short last tile repeats its last row; the repeats are not written.
                const double* queries[4];
                for (std::size_t t = 0; t < 4; ++t) queries[t] = embeddings[out.queries[std::min(s + t, m - 1)]].data();
                for (std::size_t j = block; j < block_end; j += 2) {
                    const double* items[2] = {embeddings[j].data(), embeddings[std::min(j + 1, block_end - 1)].data()};
                    double products[4][2];
                    simd::dot_tile(queries, items, d, products);
                    for (std::size_t t = 0; t < 4 && s + t < m; ++t) {
                        const std::uint32_t q = out.queries[s + t];
                        for (std::size_t r = 0; r < 2 && j + r < block_end; ++r) {
                            out.distances[(s + t) * n + j + r] =
                                distance_of(products[t][r], queries[t], items[r], d, norms[q], norms[j + r]);
                        }
                    }
                }
            }
        }
    });
    parallel::for_each_chunk(m, kQueryGrain, [&](std::size_t begin, std::size_t end) {
        NearestKeys best(k_kept, nullptr);
        for (std::size_t s = begin; s < end; ++s) {
            const std::uint32_t q = out.queries[s];
            double* row = out.distances.data() + s * n;
            row[q] = std::numeric_limits<double>::infinity();
            best.reset(out.neighbours.data() + s * k_kept);
            for (std::size_t j = 0; j < n; ++j) {
                if (j != q) best.offer(category::total_order_key(row[j]), static_cast<std::uint32_t>(j));
            }
        }
    });

    std::uint64_t same = 0;
    for (std::size_t s = 0; s < m; ++s) {
        const std::uint32_t own = out.label_ids[out.queries[s]];
        for (const std::uint32_t j : out.neighbours_of(s)) same += out.label_ids[j] == own;
    }
    out.label_agreement = static_cast<double>(same) / static_cast<double>(m * k_kept);
    return out;
}

}  // namespace korvane::metrics
