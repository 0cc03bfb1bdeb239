#include "projection/neighbor_input.hpp"

#include <algorithm>

#include "common/norm.hpp"
#include "common/parallel.hpp"
#include "geometry/conversions.hpp"
#include "projection/pca.hpp"
#include "projection/types.hpp"

namespace korvane::projection {
namespace {

using geometry::kEpsilon;
using geometry::Vec3;

constexpr std::size_t kRowGrain = 256;

}  // namespace

std::shared_ptr<std::vector<double>> unit_rows(const RowsView& embeddings) {
    const std::size_t n = embeddings.size(), d = n == 0 ? 0 : embeddings[0].size();
    auto points = std::make_shared<std::vector<double>>(n * d);
    parallel::for_each_chunk(
        n, kRowGrain,
        [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                const std::vector<double> u = normalized(embeddings[i]);
                std::copy(u.begin(), u.end(), points->begin() + static_cast<std::ptrdiff_t>(i * d));
            }
        },
        2 * kRowGrain);
    return points;
}

NearestRows nearest_rows(const std::vector<double>& points, std::size_t d, std::size_t k) {
    NearestRows out;
    const std::size_t n = d == 0 ? 0 : points.size() / d;
    if (n < kApproximateNeighborsFrom) {
        out.rows = exact_neighbor_rows(points, n, d, k);
        return out;
    }
    // Cannot fail: the default configuration and a non-empty, rectangular corpus.
    out.index = std::make_shared<const AnnIndex>(AnnIndex::build_normalized(points, d, AnnConfig{}).value());
    out.rows = out.index->query_all_by_index(k);
    return out;
}

Result<std::vector<Vec3>, ProjectionError> pca_directions(const RowsView& embeddings, std::span<const double> points,
                                                          std::size_t d) {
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

}  // namespace korvane::projection
