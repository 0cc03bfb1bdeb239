/*
 * Builds the fuzzy neighbour graph for a corpus. Each embedding's nearest neighbours are found
 * among unit rows, and their similarities become cosine distances. Each row's distances become
 * memberships, with a per-row scale found by bisection. Memberships are then symmetrised by a
 * fuzzy union, looked up through per-row copies sorted by neighbour. The PCA start is computed
 * last, and the immutable shared State is filled only once every step has succeeded.
 */
#include "projection/umap_graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/parallel.hpp"
#include "geometry/conversions.hpp"
#include "projection/contract.hpp"
#include "projection/neighbor_input.hpp"
#include "projection/types.hpp"
#include "common/norm.hpp"

namespace korvane::projection {
namespace {

using geometry::kEpsilon;
using geometry::Vec3;

constexpr std::size_t kRowGrain = 256;

// Grows monotonically with sigma, which is what lets the bisection converge.
double membership_sum(const double* dist, std::size_t len, double rho, double sigma) noexcept {
    double s = 0.0;
    for (std::size_t j = 0; j < len; ++j) s += std::exp(-std::max(dist[j] - rho, 0.0) / sigma);
    return s;
}

// rho is the row's smallest distance, so the nearest neighbour always gets membership 1.
void memberships_of_row(const double* dist, std::size_t len, double* out) noexcept {
    if (len == 0) return;
    double rho = dist[0];
    double mean = 0.0;
    for (std::size_t j = 0; j < len; ++j) {
        rho = std::min(rho, dist[j]);
        mean += dist[j];
    }
    mean /= static_cast<double>(len);
    // For example, a row of 15 neighbours targets log2 15 ≈ 3.91.
    const double target = std::log2(static_cast<double>(len));
    double sigma = 1.0, lo = 0.0, hi = std::numeric_limits<double>::infinity();
    // Until a sum overshoots the target, sigma doubles (1, 2, 4, …). After that it halves the
    // interval. The loop stops within 1e-5 of the target or after 64 steps.
    for (int iter = 0; iter < 64; ++iter) {
        const double s = membership_sum(dist, len, rho, sigma);
        if (std::fabs(s - target) < 1e-5) break;
        if (s > target) {
            hi = sigma;
        } else {
            lo = sigma;
        }
        sigma = std::isfinite(hi) ? (lo + hi) / 2.0 : 2.0 * sigma;
    }
    // Floors sigma at 0.001 of the mean distance, or 1e-8. For example, a mean of 0.4 gives a
    // floor of 0.0004, which keeps memberships from collapsing to 0 when distances are tiny.
    sigma = std::max(sigma, std::max(mean * 0.001, 1e-8));
    for (std::size_t j = 0; j < len; ++j) out[j] = std::exp(-std::max(dist[j] - rho, 0.0) / sigma);
}

}  // namespace

KnnDistanceRows split_knn_rows(const NeighborRows& rows) {
    KnnDistanceRows out;
    out.offsets = rows.offsets;
    out.neighbors.resize(rows.entries.size());
    out.distances.resize(rows.entries.size());
    for (std::size_t e = 0; e < rows.entries.size(); ++e) {
        out.neighbors[e] = static_cast<std::uint32_t>(rows.entries[e].index);
        // Clamping at 0 turns a similarity that rounds above 1 into distance 0.
        out.distances[e] = std::max(1.0 - rows.entries[e].similarity, 0.0);
    }
    return out;
}

// Rows write disjoint slices of `out`, so chunks run independently.
std::vector<double> row_memberships(const KnnDistanceRows& rows) {
    std::vector<double> out(rows.distances.size());
    parallel::for_each_chunk(
        rows.size(), kRowGrain,
        [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                const std::size_t o = rows.offsets[i];
                memberships_of_row(rows.distances.data() + o, rows.offsets[i + 1] - o, out.data() + o);
            }
        },
        2 * kRowGrain);
    return out;
}

Result<UmapGraph, ProjectionError> UmapGraph::build(const RowsView& embeddings, std::size_t n_neighbors) {
    if (auto error = validate_corpus(embeddings, 3)) return Err{*error};
    const std::size_t n = embeddings.size();
    if (n < 4) return Err{ProjectionError{TooFewEmbeddings{4, n}}};
    const std::size_t d = embeddings[0].size();

    auto state = std::make_shared<State>();
    state->n = n;
    state->d = d;
    // k is clamped to [1, n − 1]. For example, n = 4 with 15 requested neighbours gives k = 3.
    state->k = std::max<std::size_t>(std::min(n_neighbors, n - 1), 1);

    NearestRows nearest = nearest_rows(unit_rows(embeddings), d, state->k);
    std::shared_ptr<const std::vector<double>> points = std::move(nearest.points);
    state->index = std::move(nearest.index);
    const NeighborRows& knn = nearest.rows;

    KnnDistanceRows rows = split_knn_rows(knn);
    const std::vector<double> membership = row_memberships(rows);

    // Symmetrise: w = a + b - a·b, b being i's membership in j's row (0 when j does not list i).
    // Each row gets a copy sorted by neighbour so that the reverse look-up is a binary search.
    std::vector<std::pair<std::uint32_t, double>> by_neighbor(rows.neighbors.size());
    parallel::for_each_chunk(
        n, kRowGrain,
        [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                for (std::size_t e = rows.offsets[i]; e < rows.offsets[i + 1]; ++e) {
                    by_neighbor[e] = {rows.neighbors[e], membership[e]};
                }
                std::sort(by_neighbor.begin() + static_cast<std::ptrdiff_t>(rows.offsets[i]),
                          by_neighbor.begin() + static_cast<std::ptrdiff_t>(rows.offsets[i + 1]),
                          [](const auto& x, const auto& y) { return x.first < y.first; });
            }
        },
        2 * kRowGrain);
    std::vector<double> weights(rows.neighbors.size());
    parallel::for_each_chunk(
        n, kRowGrain,
        [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                for (std::size_t e = rows.offsets[i]; e < rows.offsets[i + 1]; ++e) {
                    const std::uint32_t j = rows.neighbors[e];
                    const auto first = by_neighbor.begin() + static_cast<std::ptrdiff_t>(rows.offsets[j]);
                    const auto last = by_neighbor.begin() + static_cast<std::ptrdiff_t>(rows.offsets[j + 1]);
                    // Finds i in j's sorted copy, which holds i only if j lists i among its
                    // neighbours.
                    const auto it = std::lower_bound(first, last, static_cast<std::uint32_t>(i),
                                                     [](const auto& x, std::uint32_t v) { return x.first < v; });
                    const double a = membership[e];
                    const double b = (it != last && it->first == i) ? it->second : 0.0;
                    // For example, a = 0.8 and b = 0.5 give 0.9. The min keeps rounding from
                    // pushing the weight past 1.
                    weights[e] = std::min(a + b - a * b, 1.0);
                }
            }
        },
        2 * kRowGrain);

    // A PCA failure returns before any state is filled in.
    auto start = pca_directions(embeddings, *points, d);
    if (!start.ok()) return Err{start.error()};

    state->offsets = std::move(rows.offsets);
    state->neighbors = std::move(rows.neighbors);
    state->weights = std::move(weights);
    state->points = std::move(points);
    state->initial = std::move(start).value();
    return UmapGraph(std::move(state));
}

}  // namespace korvane::projection
