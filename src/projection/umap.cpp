/*
 * Fits spherical UMAP layouts and places new embeddings on them. `fit` validates the corpus and
 * builds the neighbour graph. `fit_from_graph` optimises positions and stores them with the
 * graph's unit training rows, its neighbour index, a quality score and an exact lookup, all in one
 * immutable shared State. `restore` rebuilds that State from stored parts. `project_xyz` returns a
 * stored position on an exact match, or else a softmax-weighted mean of the nearest training
 * positions. `project_rich` turns that into a spherical point whose radius comes from the radial
 * strategy.
 */
#include "projection/umap.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "common/parallel.hpp"
#include "geometry/conversions.hpp"
#include "projection/linalg.hpp"
#include "projection/neighbor_preservation.hpp"
#include "projection/types.hpp"
#include "common/norm.hpp"

namespace korvane::projection {
namespace {

using geometry::kEpsilon;
using geometry::Vec3;

// Scores the layout against the graph's rows, given in offset and neighbour buffer form.
double neighbor_preservation_of(const UmapGraph& graph, const std::vector<Vec3>& positions) {
    return neighbor_preservation(graph.row_offsets(), graph.all_neighbors(), positions,
                                 std::numeric_limits<std::size_t>::max());
}

}  // namespace

Result<UmapSphereProjection, ProjectionError> UmapSphereProjection::fit(const RowsView& embeddings,
                                                                        std::span<const std::uint32_t> labels,
                                                                        RadialStrategy radial,
                                                                        const UmapFitParams& params) {
    // The label check of fit_from_graph, done before the graph is built: once the corpus passes
    // these checks the graph cannot fail, so the outcome is the same, without the wasted graph.
    if (auto error = validate_corpus(embeddings, 3)) return Err{*error};
    // With fewer than 4 embeddings the check is skipped, so the graph build reports
    // TooFewEmbeddings, the same error fit_from_graph would have been given.
    if (embeddings.size() >= 4 && !labels.empty() && labels.size() != embeddings.size()) {
        return Err{ProjectionError{LengthMismatch{embeddings.size(), labels.size()}}};
    }
    auto graph = UmapGraph::build(embeddings, params.n_neighbors);
    if (!graph.ok()) return Err{graph.error()};
    return fit_from_graph(graph.value(), labels, radial, params);
}

Result<UmapSphereProjection, ProjectionError> UmapSphereProjection::fit_from_graph(const UmapGraph& graph,
                                                                                   std::span<const std::uint32_t> labels,
                                                                                   RadialStrategy radial,
                                                                                   const UmapFitParams& params) {
    const std::size_t n = graph.size();
    if (!labels.empty() && labels.size() != n) return Err{ProjectionError{LengthMismatch{n, labels.size()}}};
    // Categories are used only when labels are given and their weight is positive; otherwise the
    // optimiser gets an empty label span.
    const bool use_categories = !labels.empty() && params.category_weight > 0.0;

    auto state = std::make_shared<State>();
    state->d = graph.dimensionality();
    state->k = graph.k();
    state->positions = optimize_layout(graph, use_categories ? labels : std::span<const std::uint32_t>{}, params);
    // Copies the shared pointer, so the layout and the graph share one buffer of training rows.
    state->points = graph.shared_training_points();
    state->index = graph.neighbor_index();
    state->neighbor_preservation = neighbor_preservation_of(graph, state->positions);
    state->exact_lookup = ExactLookup(*state->points, n, state->d);
    return UmapSphereProjection(std::move(state), radial);
}

UmapSphereProjection UmapSphereProjection::restore(std::size_t d, std::size_t k, std::vector<Vec3> positions,
                                                   std::vector<double> points, double neighbor_preservation,
                                                   RadialStrategy radial) {
    auto state = std::make_shared<State>();
    const std::size_t n = positions.size();
    state->d = d;
    state->k = k;
    state->positions = std::move(positions);
    state->neighbor_preservation = neighbor_preservation;
    // Must be built before `points` is moved into the index or the shared buffer below.
    state->exact_lookup = ExactLookup(points, n, d);
    // Below the threshold there is no index, and project_xyz scans every training row.
    if (n >= kApproximateNeighborsFrom) {
        // As the graph builds it: the default configuration over the same unit rows.
        state->index =
            std::make_shared<const AnnIndex>(AnnIndex::build_normalized(std::move(points), d, AnnConfig{}).value());
        // The rows now live inside the index, so they are taken back from it.
        state->points = state->index->shared_vectors();
    } else {
        state->points = std::make_shared<const std::vector<double>>(std::move(points));
    }
    return UmapSphereProjection(std::move(state), radial);
}

UmapPlacement UmapSphereProjection::project_xyz(std::span<const double> embedding) const {
    const State& s = *state_;
    const std::size_t d = s.d, n = s.positions.size();
    // A wrong length gives the default placement: the origin with confidence 0.
    if (embedding.size() != d) return {};
    // Unit length matches the unit training rows, so a dot product is a cosine similarity.
    const std::vector<double> u = normalized(embedding);
    const double* points = s.points->data();

    // An exact match takes the stored position with confidence 1, skipping the neighbour search.
    if (const auto found = s.exact_lookup.find(u, *s.points)) {
        const Vec3& p = s.positions[*found];
        return {p[0], p[1], p[2], 1.0};
    }

    std::vector<Neighbor> nearest;
    if (s.index) {
        nearest = s.index->query(u, s.k).value();
    } else {
        nearest.reserve(n);
        // Brute force over every row, keeping the min(k, n) best under ranks_before.
        for (std::size_t j = 0; j < n; ++j) nearest.push_back({j, linalg::dot(u.data(), points + j * d, d)});
        const std::size_t keep = std::min(s.k, n);
        std::partial_sort(nearest.begin(), nearest.begin() + static_cast<std::ptrdiff_t>(keep), nearest.end(),
                          ranks_before);
        nearest.resize(keep);
    }
    if (nearest.empty()) return {};

    // Weights are exp(8·(s − best)), so the best neighbour weighs 1. For example, similarities 0.9
    // and 0.8 give weights 1 and about 0.449, or shares of about 0.69 and 0.31.
    double best = nearest[0].similarity;
    for (const Neighbor& h : nearest) best = std::max(best, h.similarity);
    std::vector<double> w(nearest.size());
    double total = 0.0;
    for (std::size_t j = 0; j < nearest.size(); ++j) {
        w[j] = std::exp(8.0 * (nearest[j].similarity - best));
        total += w[j];
    }
    // The negation also sends a NaN total to equal weights.
    const bool uniform = !(total > kEpsilon);
    Vec3 p{0.0, 0.0, 0.0};
    for (std::size_t j = 0; j < nearest.size(); ++j) {
        const double weight = uniform ? 1.0 / static_cast<double>(nearest.size()) : w[j] / total;
        const Vec3& q = s.positions[nearest[j].index];
        for (int c = 0; c < 3; ++c) p[c] += weight * q[c];
    }
    // The mean of unit positions is shorter the more the neighbours disagree, so its length,
    // capped at 1, serves as the confidence.
    return {p[0], p[1], p[2], std::min(geometry::norm(p), 1.0)};
}

ProjectedPoint UmapSphereProjection::project_rich(std::span<const double> embedding) const {
    const UmapPlacement placed = project_xyz(embedding);
    // The length of the placement; directed_point divides by it to get the direction.
    const double p = norm3(placed.x, placed.y, placed.z);
    const double mag = magnitude(embedding);
    // The radius depends only on the embedding's own magnitude, through the radial strategy.
    const double radius = radius_for(radial_, mag);
    return {directed_point(placed.x, placed.y, placed.z, p, radius), placed.confidence, mag, p};
}

}  // namespace korvane::projection
