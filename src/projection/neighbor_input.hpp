// What the neighbour layouts (UMAP and the neighbour sphere) read from a corpus: its unit rows,
// each row's nearest neighbours and a PCA start on the sphere.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "common/rows.hpp"
#include "geometry/distance.hpp"
#include "projection/ann.hpp"
#include "projection/error.hpp"

namespace korvane::projection {

// From this many points on, neighbour searches go through an AnnIndex instead of exact search.
inline constexpr std::size_t kApproximateNeighborsFrom = 2000;

// Unit-normalised rows, row-major n×d: the same normalisation a query gets, so a training
// embedding is found again bit for bit.
std::shared_ptr<std::vector<double>> unit_rows(const RowsView& embeddings);

struct NearestRows {
    NeighborRows rows;                     // row i: the k best j != i, best first
    std::shared_ptr<const AnnIndex> index;  // present from kApproximateNeighborsFrom points on
    // The unit rows searched; the index's own storage when there is an index.
    std::shared_ptr<const std::vector<double>> points;
};

// Exact search below kApproximateNeighborsFrom points, the default AnnIndex refined by
// neighbours of neighbours from there on. The rows are handed over to the index rather than
// copied into it.
NearestRows nearest_rows(std::shared_ptr<std::vector<double>> points, std::size_t d, std::size_t k);

// Each embedding's direction in the PCA layout; an embedding the axes do not see falls back to
// its first three unit coordinates (or the first axis).
Result<std::vector<geometry::Vec3>, ProjectionError> pca_directions(const RowsView& embeddings,
                                                                    std::span<const double> points, std::size_t d);

// The first two PCA coordinates of every unit row, scaled to a standard deviation of `spread`
// along the first, laid on the sphere as a small cap around (0, 0, 1): the plane t-SNE's tiny
// PCA start, wrapped onto the sphere. A seeded jitter far below `spread` keeps equal rows apart.
std::vector<geometry::Vec3> pca_cap(std::span<const double> points, std::size_t d, double spread, std::uint64_t seed);

}  // namespace korvane::projection
