// What the faithfulness metrics compare a layout with: the exact nearest neighbours, by cosine in
// the input space, of a deterministic sample of query items searched against every item. It
// depends only on the embeddings and labels, so one corpus computes it once and every pipeline
// built over that corpus is scored against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/rows.hpp"

namespace korvane::metrics {

// Query items at most, and the budget of stored query-to-item distances: a large corpus samples
// fewer queries, so computing and keeping them stays within a fixed multiple of the corpus.
inline constexpr std::size_t kMaxQueries = 2000;
inline constexpr std::size_t kMinQueries = 100;
inline constexpr std::size_t kDistanceBudget = std::size_t{1} << 24;

// min(n, max(kMinQueries, min(kMaxQueries, kDistanceBudget / n))).
std::size_t faithfulness_sample_size(std::size_t item_count) noexcept;

struct InputNeighbours {
    std::size_t item_count = 0;
    // Neighbours kept per query: the requested k, at most item_count − 1.
    std::size_t k = 0;
    // Sampled items, evenly spaced through the input order: floor(s · n / m) for s < m.
    std::vector<std::uint32_t> queries;
    // queries.size() × k item indices, nearest first, equal distances to the lower index.
    std::vector<std::uint32_t> neighbours;
    // queries.size() × item_count distances (−cosine; +inf for the query itself), so that a
    // layout's neighbour can be ranked in the input space; empty when the search ranked given
    // items instead.
    std::vector<double> distances;
    // One id per item; items with equal labels share it.
    std::vector<std::uint32_t> label_ids;
    // Share of the queries' input neighbours that carry the query's own label.
    double label_agreement = 1.0;

    std::span<const std::uint32_t> neighbours_of(std::size_t query) const noexcept {
        return {neighbours.data() + query * k, k};
    }
    std::span<const double> distances_of(std::size_t query) const noexcept {
        return {distances.data() + query * item_count, item_count};
    }
};

// The sample alone, before any search: item_count, k and queries.
InputNeighbours input_sample(std::size_t item_count, std::size_t k);

// Items to rank in the input space during the search, queries.size() × k of them, row-major as
// layout_neighbours gives them; the search fills nearer with, for each, how many items lie
// strictly nearer its query. Left empty when items has any other size or names no item.
struct InputRanks {
    std::span<const std::uint32_t> items;
    std::vector<std::uint32_t> nearer;
};

// Fails with a message when the labels and embeddings differ in count, when rows differ in
// length, or when there are more items than 32-bit indices reach. Bit-identical for any thread
// count. Keeps the distance rows.
Result<InputNeighbours, std::string> compute_input_neighbours(const RowsView& embeddings,
                                                              std::span<const std::string> labels, std::size_t k);
// The same neighbours without the distance rows, ranking `ranks.items` instead. Single-precision
// rows are widened as they are read and give the bits of their float64 copy.
Result<InputNeighbours, std::string> compute_input_neighbours(const RowsView& embeddings,
                                                              std::span<const std::string> labels, std::size_t k,
                                                              InputRanks& ranks);
Result<InputNeighbours, std::string> compute_input_neighbours(const SingleRowsView& embeddings,
                                                              std::span<const std::string> labels, std::size_t k,
                                                              InputRanks& ranks);

}  // namespace korvane::metrics
