#include "projection/neighbor_refinement.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/parallel.hpp"
#include "projection/linalg.hpp"

namespace korvane::projection {
namespace {

constexpr std::size_t kRowGrain = 128;

// Items that list i among their first `fanout` neighbours, in ascending order, at most `fanout`.
std::vector<std::vector<std::uint32_t>> reverse_rows(const NeighborRows& rows, std::size_t fanout) {
    const std::size_t n = rows.size();
    std::vector<std::vector<std::uint32_t>> reverse(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto row = rows[i];
        const std::size_t m = std::min(fanout, row.size());
        for (std::size_t e = 0; e < m; ++e) {
            auto& listed = reverse[row[e].index];
            if (listed.size() < fanout) listed.push_back(static_cast<std::uint32_t>(i));
        }
    }
    return reverse;
}

}  // namespace

void refine_neighbor_rows(std::span<const double> points, std::size_t d, NeighborRows& rows, std::size_t rounds,
                          std::size_t fanout) {
    const std::size_t n = rows.size();
    if (n < 3 || fanout == 0) return;
    for (std::size_t round = 0; round < rounds; ++round) {
        const auto reverse = reverse_rows(rows, fanout);
        NeighborRows next;
        next.offsets = rows.offsets;
        next.entries.resize(rows.entries.size());
        std::vector<std::size_t> changed(parallel::chunk_count(n, kRowGrain), 0);
        parallel::for_each_chunk(
            n, kRowGrain,
            [&](std::size_t chunk, std::size_t begin, std::size_t end) {
                std::vector<std::uint32_t> candidates, listed;
                std::vector<Neighbor> pool;
                for (std::size_t i = begin; i < end; ++i) {
                    const auto row = rows[i];
                    const std::size_t m = std::min(fanout, row.size());
                    candidates.clear();
                    auto gather = [&](std::size_t via) {
                        const auto second = rows[via];
                        const std::size_t count = std::min(fanout, second.size());
                        for (std::size_t e = 0; e < count; ++e) candidates.push_back(static_cast<std::uint32_t>(second[e].index));
                    };
                    for (std::size_t e = 0; e < m; ++e) {
                        gather(row[e].index);
                        const auto& siblings = reverse[row[e].index];
                        candidates.insert(candidates.end(), siblings.begin(), siblings.end());
                    }
                    for (const std::uint32_t via : reverse[i]) {
                        candidates.push_back(via);
                        gather(via);
                    }
                    std::sort(candidates.begin(), candidates.end());
                    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
                    listed.clear();
                    for (const Neighbor& h : row) listed.push_back(static_cast<std::uint32_t>(h.index));
                    std::sort(listed.begin(), listed.end());
                    pool.assign(row.begin(), row.end());
                    const double* p = points.data() + i * d;
                    for (const std::uint32_t j : candidates) {
                        if (j == i || std::binary_search(listed.begin(), listed.end(), j)) continue;
                        pool.push_back({j, linalg::dot(p, points.data() + static_cast<std::size_t>(j) * d, d)});
                    }
                    const std::size_t keep = row.size();
                    std::partial_sort(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(keep), pool.end(),
                                      ranks_before);
                    std::size_t differs = 0;
                    for (std::size_t e = 0; e < keep; ++e) differs += pool[e].index != row[e].index ? 1 : 0;
                    changed[chunk] += differs;
                    std::copy_n(pool.begin(), keep, next.entries.begin() + static_cast<std::ptrdiff_t>(rows.offsets[i]));
                }
            },
            2 * kRowGrain);
        rows = std::move(next);
        std::size_t total = 0;
        for (const std::size_t c : changed) total += c;
        if (total == 0) break;
    }
}

NeighborRows refined_neighbor_rows(const AnnIndex& index, std::size_t k) {
    NeighborRows rows = index.query_all_by_index(k);
    refine_neighbor_rows(index.vectors(), index.dimensionality(), rows, 8, std::min<std::size_t>(k, 24));
    return rows;
}

}  // namespace korvane::projection
