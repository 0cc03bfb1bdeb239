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

namespace korvane::metrics {
namespace {

// The queries of a chunk share each pass over the items, so an item row is read from memory
// once for all of them; eight chunks (a multiple of four queries each) keep the pool busy. The
// cut depends only on the number of queries.
constexpr std::size_t kQueryChunks = 8;

std::size_t query_grain(std::size_t queries) {
    const std::size_t per_chunk = (queries + kQueryChunks - 1) / kQueryChunks;
    return std::max<std::size_t>(4, (per_chunk + 3) / 4 * 4);
}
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
    parallel::for_each_chunk(m, query_grain(m), [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = 0; j < n; ++j) {
            const double* item = embeddings[j].data();
            for (std::size_t s = begin; s < end; s += 4) {
                // Four queries per pass over the item; a short last group repeats its first query.
                const double* rows[4];
                for (std::size_t t = 0; t < 4; ++t) rows[t] = embeddings[out.queries[s + t < end ? s + t : s]].data();
                double products[4];
                simd::dot4(rows, item, d, products);
                for (std::size_t t = 0; t < 4 && s + t < end; ++t) {
                    const std::uint32_t q = out.queries[s + t];
                    out.distances[(s + t) * n + j] = distance_of(products[t], rows[t], item, d, norms[q], norms[j]);
                }
            }
        }
        std::vector<std::pair<std::int64_t, std::uint32_t>> candidates;
        candidates.reserve(n);
        for (std::size_t s = begin; s < end; ++s) {
            const std::uint32_t q = out.queries[s];
            double* row = out.distances.data() + s * n;
            row[q] = std::numeric_limits<double>::infinity();
            candidates.clear();
            for (std::size_t j = 0; j < n; ++j) {
                if (j != q) candidates.emplace_back(category::total_order_key(row[j]), static_cast<std::uint32_t>(j));
            }
            const auto kth = candidates.begin() + static_cast<std::ptrdiff_t>(k_kept);
            std::nth_element(candidates.begin(), kth, candidates.end());
            std::sort(candidates.begin(), kth);
            for (std::size_t r = 0; r < k_kept; ++r) out.neighbours[s * k_kept + r] = candidates[r].second;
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
