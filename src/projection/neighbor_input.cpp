/*
 * Prepares what the neighbour layouts start from. unit_rows flattens the embeddings into one
 * shared, normalised n×d buffer. nearest_rows searches that buffer exactly for small corpora or
 * hands it to an ANN index for large ones. pca_directions and pca_cap turn a PCA fit into unit
 * start directions, the latter as a small cap around the pole.
 */
#include "projection/neighbor_input.hpp"

#include <algorithm>
#include <cmath>

#include "common/norm.hpp"
#include "common/parallel.hpp"
#include "common/random.hpp"
#include "geometry/conversions.hpp"
#include "projection/neighbor_refinement.hpp"
#include "projection/pca.hpp"
#include "projection/types.hpp"

namespace korvane::projection {
namespace {

using geometry::kEpsilon;
using geometry::Vec3;

constexpr std::size_t kRowGrain = 256;

}  // namespace

std::shared_ptr<std::vector<double>> unit_rows(const RowsView& embeddings) {
    // d is taken from the first row, and every row is copied into a slot of that width.
    const std::size_t n = embeddings.size(), d = n == 0 ? 0 : embeddings[0].size();
    auto points = std::make_shared<std::vector<double>>(n * d);
    parallel::for_each_chunk(
        n, kRowGrain,
        [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                // Each chunk writes only its own rows of the shared buffer, so no locking is
                // needed.
                const std::vector<double> u = normalized(embeddings[i]);
                std::copy(u.begin(), u.end(), points->begin() + static_cast<std::ptrdiff_t>(i * d));
            }
        },
        2 * kRowGrain);
    return points;
}

NearestRows nearest_rows(std::shared_ptr<std::vector<double>> points, std::size_t d, std::size_t k) {
    NearestRows out;
    const std::size_t n = d == 0 ? 0 : points->size() / d;
    // Below the threshold, rows come from exact search and the buffer itself is kept as points.
    if (n < kApproximateNeighborsFrom) {
        out.rows = exact_neighbor_rows(*points, n, d, k);
        out.points = std::move(points);
        return out;
    }
    // Cannot fail: the default configuration and a non-empty, rectangular corpus.
    std::vector<double> rows = points.use_count() == 1 ? std::move(*points) : *points;
    points.reset();
    out.index = std::make_shared<const AnnIndex>(AnnIndex::build_normalized(std::move(rows), d, AnnConfig{}).value());
    // points aliases the index's storage, so the search and the returned vectors share one buffer.
    out.points = out.index->shared_vectors();
    out.rows = refined_neighbor_rows(*out.index, k);
    return out;
}

Result<std::vector<Vec3>, ProjectionError> pca_directions(const RowsView& embeddings, std::span<const double> points,
                                                          std::size_t d) {
    // FixedRadius 1.0 places positions on the unit sphere; a failed fit is returned as the error.
    auto pca = PcaProjection::fit(embeddings, FixedRadius{1.0});
    if (!pca.ok()) return Err{pca.error()};
    const PcaProjection& projection = pca.value();
    const std::size_t n = embeddings.size();
    std::vector<Vec3> start(n);
    parallel::for_each_chunk(
        n, kRowGrain,
        [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                const ProjectedPoint rich = projection.project_rich(embeddings[i]);
                // A negligible projection has no direction in the PCA layout; the fallback reads
                // points[i·d] to points[i·d + 2], so d must be at least 3.
                if (rich.projection_magnitude > kEpsilon) {
                    start[i] = geometry::unit_direction(rich.position);
                    continue;
                }
                const double* u = points.data() + i * d;
                const double len = norm3(u[0], u[1], u[2]);
                // A start must be a unit vector, so a negligible (not only an exactly zero) triple
                // falls back to the first axis.
                start[i] = len > kEpsilon ? Vec3{u[0] / len, u[1] / len, u[2] / len} : Vec3{1.0, 0.0, 0.0};
            }
        },
        2 * kRowGrain);
    return start;
}

std::vector<Vec3> pca_cap(std::span<const double> points, std::size_t d, double spread, std::uint64_t seed) {
    const std::size_t n = d == 0 ? 0 : points.size() / d;
    // Every slot starts at the pole; n = 0 returns the empty vector.
    std::vector<Vec3> out(n, Vec3{0.0, 0.0, 1.0});
    if (n == 0) return out;
    const RowsView rows{points.data(), n, d, nullptr};
    std::vector<double> a(n, 0.0), b(n, 0.0);
    // If the fit fails, a and b stay zero, sd and scale are 0, and only the jitter spreads the
    // points around the pole.
    if (auto pca = PcaProjection::fit(rows, FixedRadius{1.0}); pca.ok()) {
        const auto& c = pca.value().components();
        const auto& mean = pca.value().mean();
        parallel::for_each_chunk(
            n, kRowGrain,
            [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) {
                    const double* u = points.data() + i * d;
                    double s0 = 0.0, s1 = 0.0;
                    for (std::size_t k = 0; k < d; ++k) {
                        // An empty mean means the rows are projected uncentred.
                        const double centred = u[k] - (mean.empty() ? 0.0 : mean[k]);
                        s0 += centred * c[0][k];
                        s1 += centred * c[1][k];
                    }
                    a[i] = s0;
                    b[i] = s1;
                }
            },
            2 * kRowGrain);
    }
    double sum = 0.0, squares = 0.0;
    for (const double v : a) {
        sum += v;
        squares += v * v;
    }
    const double mean_a = sum / static_cast<double>(n);
    // Population standard deviation of a from E[a²] − mean², clamped at 0 against rounding.
    const double sd = std::sqrt(std::max(squares / static_cast<double>(n) - mean_a * mean_a, 0.0));
    const double scale = sd > kEpsilon ? spread / sd : 0.0;
    std::uint64_t state = seed ^ 0x6A09E667F3BCC908ULL;
    for (std::size_t i = 0; i < n; ++i) {
        // Up to ±0.0005·spread per axis, drawn in index order from one seeded state.
        const double jx = (random::splitmix64_next_f64(state) - 0.5) * 1e-3 * spread;
        const double jy = (random::splitmix64_next_f64(state) - 0.5) * 1e-3 * spread;
        const double x = a[i] * scale + jx, y = b[i] * scale + jy;
        // The plane point (x, y, 1) is scaled onto the unit sphere: (0, 0) maps to the pole and
        // (1, 0) to about (0.707, 0, 0.707), so a small spread gives a small cap.
        const double len = std::sqrt(x * x + y * y + 1.0);
        out[i] = {x / len, y / len, 1.0 / len};
    }
    return out;
}

}  // namespace korvane::projection
