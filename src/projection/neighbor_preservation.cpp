/*
 * Scores how well a layout keeps given neighbour lists. For each point, it takes the share of its
 * first ki listed neighbours found among its ki nearest layout positions, then averages over the
 * points that have a list. Nearest positions come from an ANN index over the layout for large n
 * and from a full scan of dot products otherwise.
 */
#include "projection/neighbor_preservation.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/parallel.hpp"
#include "projection/ann.hpp"
#include "projection/neighbor_input.hpp"

namespace korvane::projection {

double neighbor_preservation(std::span<const std::size_t> offsets, std::span<const std::uint32_t> neighbors,
                             std::span<const geometry::Vec3> positions, std::size_t limit) {
    const std::size_t n = positions.size();
    // With fewer than two points there is nothing to compare, and the score is 1.
    if (n < 2) return 1.0;
    std::optional<AnnIndex> layout_index;
    if (n >= kApproximateNeighborsFrom) {
        std::vector<double> flat(n * 3);
        for (std::size_t i = 0; i < n; ++i) std::copy(positions[i].begin(), positions[i].end(), flat.begin() + 3 * i);
        // Cannot fail: the default configuration over n ≥ 1 rows of width 3.
        layout_index.emplace(AnnIndex::build_normalized(std::move(flat), 3).value());
    }
    std::vector<double> share(n, -1.0);  // -1: no row
    parallel::for_each_chunk(
        n, 64,
        [&](std::size_t begin, std::size_t end) {
            std::vector<std::uint32_t> row;
            std::vector<Neighbor> found;
            for (std::size_t i = begin; i < end; ++i) {
                // The list is capped by limit: a list of 15 with limit 10 compares 10 listed
                // neighbours against 10 found.
                const std::size_t ki = std::min(offsets[i + 1] - offsets[i], limit);
                if (ki == 0) continue;
                if (layout_index) {
                    found = layout_index->query_by_index(i, ki);
                } else {
                    found.clear();
                    for (std::size_t j = 0; j < n; ++j) {
                        // Every other point is scored by its dot product with point i.
                        if (j != i) found.push_back({j, geometry::dot(positions[i], positions[j])});
                    }
                    const std::size_t keep = std::min(ki, found.size());
                    std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(keep), found.end(),
                                      ranks_before);
                    found.resize(keep);
                }
                row.assign(neighbors.begin() + static_cast<std::ptrdiff_t>(offsets[i]),
                           neighbors.begin() + static_cast<std::ptrdiff_t>(offsets[i] + ki));
                // Sorted so each found index is checked by binary search; 7 hits out of ki = 10
                // give 0.7.
                std::sort(row.begin(), row.end());
                std::size_t count = 0;
                for (const Neighbor& f : found) {
                    count += std::binary_search(row.begin(), row.end(), static_cast<std::uint32_t>(f.index)) ? 1 : 0;
                }
                share[i] = static_cast<double>(count) / static_cast<double>(ki);
            }
        },
        128);
    double sum = 0.0;
    std::size_t counted = 0;
    for (const double s : share) {
        if (s < 0.0) continue;
        sum += s;
        ++counted;
    }
    // Rows without a list stay at −1 and are skipped; if no row had one, the score is 1.
    return counted == 0 ? 1.0 : sum / static_cast<double>(counted);
}

}  // namespace korvane::projection
