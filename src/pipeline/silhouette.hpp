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
std::vector<double> angular_silhouettes(std::span<const Point3> unit, std::span<const double> lengths,
                                        std::span<const Clustering> clusterings);

}  // namespace korvane::pipeline
