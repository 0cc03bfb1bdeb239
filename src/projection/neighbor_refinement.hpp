// NN-descent over the random-projection forest: a neighbour's neighbour is likely a neighbour,
// so a few rounds of comparing the candidates each item sees repair what the forest missed.
#pragma once

#include <cstddef>

#include "projection/ann.hpp"

namespace korvane::projection {

struct DescentConfig {
    // Trees of the forest whose leaves seed the rows (all pairs within each leaf).
    std::size_t forest_trees = 8;
    // Fresh and settled candidates each item compares per round (each list at most this long).
    std::size_t max_candidates = 20;
    std::size_t max_rounds = 12;
    // Stops once a round adds fewer than delta·n·k new entries.
    double delta = 0.001;
};

// Every stored vector's k nearest (row i: up to k best j != i, ranked as ranks_before, with the
// same similarities exact search computes): all pairs within each leaf of the forest, then
// rounds of NN-descent. Deterministic for a given index, whatever the thread count.
NeighborRows refined_neighbor_rows(const AnnIndex& index, std::size_t k, const DescentConfig& config = {});

}  // namespace korvane::projection
