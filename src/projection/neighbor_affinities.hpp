// The input side of the neighbour sphere: t-SNE affinities over the k-nearest-neighbour graph,
// each row calibrated to a perplexity, then symmetrised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "projection/ann.hpp"

namespace korvane::projection {

// Symmetric sparse affinities P summing to 1; row i spans [offsets[i], offsets[i + 1]), columns
// ascending. Single precision: the graph is the largest thing a fit holds, and the optimiser's
// steps are far coarser than a float's rounding.
struct Affinities {
    std::vector<std::size_t> offsets{0};
    std::vector<std::uint32_t> columns;
    std::vector<float> values;

    std::size_t size() const noexcept { return offsets.size() - 1; }
};

// What the affinities are calibrated over: (1 − cosine)⁴. Against the squared chord, its kernel
// is flat among an item's closest neighbours and falls steeply past them, so the perplexity's
// share goes nearly evenly to the nearest few dozen; on sentence embeddings that keeps more of
// each item's neighbours and categories on the layout.
double affinity_distance(double similarity) noexcept;

// p_j ∝ exp(−β·(s_j − min s)) over distances s, β found by bisection so that the row's
// entropy is ln(min(perplexity, length)); written to out, summing to 1. Nothing for length 0.
void calibrate_row(const double* squared_distances, std::size_t length, double perplexity, double* out) noexcept;

// Conditional rows over cosine neighbour rows (calibrated over affinity_distance), and, when labels
// are given and category_weight > 0, a few same-label partners per item drawn from `seed`, holding
// category_weight / (1 + category_weight) of the row; then P = (p_j|i + p_i|j) / 2n. The rows are
// released once read. With an `order` of all n items, row r of P is item order[r] and columns are
// numbered the same way.
Affinities symmetric_affinities(NeighborRows rows, double perplexity, std::span<const std::uint32_t> labels,
                                double category_weight, std::uint64_t seed, std::span<const std::uint32_t> order = {});

}  // namespace korvane::projection
