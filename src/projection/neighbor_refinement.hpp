// NN-descent over neighbour rows: a neighbour's neighbour is likely a neighbour, so a few rounds
// of looking there repair what the random-projection forest missed.
#pragma once

#include <cstddef>
#include <span>

#include "projection/ann.hpp"

namespace korvane::projection {

// Improves every row of `rows` (row i: up to k best j != i over unit rows `points` of width d,
// ranked as ranks_before) with `rounds` rounds: each item scores the first `fanout` neighbours of
// its first `fanout` neighbours and of the items that list it, and the items that list its
// neighbours, and keeps the k best. Rows are
// rebuilt from the previous round's rows only, so the result is the same for any thread count.
void refine_neighbor_rows(std::span<const double> points, std::size_t d, NeighborRows& rows, std::size_t rounds,
                          std::size_t fanout);

// Every stored vector's k nearest: the forest's answers, refined as above (three rounds, fanout
// up to 24).
NeighborRows refined_neighbor_rows(const AnnIndex& index, std::size_t k);

}  // namespace korvane::projection
