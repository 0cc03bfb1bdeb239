// Angular silhouette scores of several clusterings of the same points, computed together: each
// pair's angle is taken once and added to every clustering's per-cluster sums.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "pipeline/globs.hpp"

namespace korvane::pipeline {

struct Clustering {
    std::span<const std::size_t> assignments;  // one cluster number below k per point
    std::size_t k = 0;
};

// `unit` holds each point's direction (the zero vector for a vanishing point) and `lengths` its
// length; two points are at angle 0 when the product of their lengths vanishes. Per clustering:
// mean over points of (b - a) / max(a, b), 0 when k < 2. Each point's per-cluster angle sums are
// accumulated in ascending point order, so the scores do not depend on blocking or threads.
// Per-cluster sums (doubles) held at once: 64 MiB.
inline constexpr std::size_t kSilhouetteSumsBudget = std::size_t{8} << 20;

// Whether clusterings of n points with `clusters` clusters in all are scored in one symmetric pass
// over the pairs (each angle taken once). Beyond it their per-cluster sums would not fit the
// working budget, and row blocks are scored a few at a time, each angle taken twice.
bool scored_in_one_pass(std::size_t n, std::size_t clusters, std::size_t budget = kSilhouetteSumsBudget);

std::vector<double> angular_silhouettes(std::span<const Point3> unit, std::span<const double> lengths,
                                        std::span<const Clustering> clusterings,
                                        std::size_t budget = kSilhouetteSumsBudget);

}  // namespace korvane::pipeline
