/*
 * Places unit-normalised embeddings on a sphere so that each item's input neighbours stay close in
 * the layout. fit checks the corpus and finds each item's k nearest neighbours. It then seeds a
 * start layout, builds symmetric affinities and optimises the layout, possibly in a
 * locality-renumbered order, before storing positions, the recall figure and the lookup structures
 * in shared State. restore rebuilds that State from saved positions and points without refitting.
 * project_xyz places a new embedding from that State, and project_rich turns the placement into a
 * radial point.
 */
#include "projection/neighbor_sphere.hpp"

#include <algorithm>
#include <cmath>

#include "common/norm.hpp"
#include "projection/linalg.hpp"
#include "projection/neighbor_affinities.hpp"
#include "projection/neighbor_input.hpp"
#include "projection/neighbor_preservation.hpp"

namespace korvane::projection {
namespace {

using geometry::Vec3;

// Fixed-layout steps that move a new point from its neighbours' weighted mean towards the
// heaviest group of them.
constexpr int kPlacementSteps = 8;

// A non-finite perplexity falls back to 30, and anything below 1 is raised to 1, so the neighbour
// count and calibration always get a usable value.
double usable_perplexity(double perplexity) noexcept {
    if (!std::isfinite(perplexity)) return 30.0;
    return std::max(perplexity, 1.0);
}

// k = ceil(3·perplexity), capped at n − 1 and at least 1. For example, perplexity 30 with n = 50
// gives 90, capped to 49, and perplexity 1.2 with n = 100 gives 4. n must be at least 2, and fit
// guarantees at least 4.
std::size_t neighbor_count(double perplexity, std::size_t n) noexcept {
    const double wanted = std::ceil(3.0 * perplexity);
    const std::size_t k = wanted >= static_cast<double>(n) ? n - 1 : static_cast<std::size_t>(wanted);
    return std::clamp<std::size_t>(k, 1, n - 1);
}

// Items leaf by leaf along the index's first tree; empty without an index.
std::vector<std::uint32_t> locality_order(const AnnIndex* index) {
    std::vector<std::uint32_t> order;
    if (index == nullptr || index->tree_count() == 0) return order;
    order.reserve(index->size());
    for (const auto leaf : index->leaves(0)) order.insert(order.end(), leaf.begin(), leaf.end());
    // Only a count check: if the first tree's leaves do not list exactly n items, the order is
    // dropped and callers keep the original numbering.
    if (order.size() != index->size()) order.clear();
    return order;
}

Vec3 unit_or_zero(const Vec3& v) noexcept {
    const double len = norm3(v[0], v[1], v[2]);
    // Written as !(len > eps) so that a NaN length also yields the zero vector, which callers read
    // as "no direction".
    if (!(len > geometry::kEpsilon)) return {0.0, 0.0, 0.0};
    return {v[0] / len, v[1] / len, v[2] / len};
}

}  // namespace

Result<NeighborSphereProjection, ProjectionError> NeighborSphereProjection::fit(const RowsView& embeddings,
                                                                                std::span<const std::uint32_t> labels,
                                                                                RadialStrategy radial,
                                                                                const NeighborSphereParams& params) {
    if (auto error = validate_corpus(embeddings, 3)) return Err{*error};
    const std::size_t n = embeddings.size();
    if (n < 4) return Err{ProjectionError{TooFewEmbeddings{4, n}}};
    if (!labels.empty() && labels.size() != n) return Err{ProjectionError{LengthMismatch{n, labels.size()}}};
    const std::size_t d = embeddings[0].size();

    auto state = std::make_shared<State>();
    state->d = d;
    state->perplexity = usable_perplexity(params.perplexity);
    state->k = neighbor_count(state->perplexity, n);
    state->radius = layout_radius(n, params.layout.radius_per_sqrt_n);

    // Rows are normalised before the search, so similarities are cosines. nearest.points holds
    // those unit vectors, later shared by the exact lookup and the index.
    NearestRows nearest = nearest_rows(unit_rows(embeddings), d, state->k);
    std::shared_ptr<const std::vector<double>> points = std::move(nearest.points);
    std::vector<Vec3> start;
    if (params.start_spread > 0.0) {
        // start_spread is divided by the radius, making it relative to the layout scale. Otherwise
        // the PCA directions are used, and their error ends the fit.
        start = pca_cap(*points, d, params.start_spread / state->radius, params.layout.seed);
    } else {
        auto directions = pca_directions(embeddings, *points, d);
        if (!directions.ok()) return Err{directions.error()};
        start = std::move(directions).value();
    }

    // The quality figure reads only the head of each row; the full rows go to the affinities.
    std::vector<std::size_t> head_offsets(n + 1, 0);
    // head_offsets is a CSR prefix sum over the first kPreservationNeighbors entries of each row.
    // It must be read before nearest.rows is moved into the affinities below.
    for (std::size_t i = 0; i < n; ++i) {
        head_offsets[i + 1] = head_offsets[i] + std::min(nearest.rows[i].size(), kPreservationNeighbors);
    }
    std::vector<std::uint32_t> heads(head_offsets[n]);
    for (std::size_t i = 0; i < n; ++i) {
        const auto row = nearest.rows[i];
        for (std::size_t e = head_offsets[i]; e < head_offsets[i + 1]; ++e) {
            heads[e] = static_cast<std::uint32_t>(row[e - head_offsets[i]].index);
        }
    }

    // The optimiser reads every neighbour's position on every iteration, so items are renumbered
    // in the order of the index's first tree, whose leaves hold near neighbours: a row's
    // neighbours then lie close together in memory.
    const std::vector<std::uint32_t> order = locality_order(nearest.index.get());
    const double category_weight = std::isfinite(params.category_weight) ? params.category_weight : 0.0;
    {
        const Affinities affinities = symmetric_affinities(std::move(nearest.rows), state->perplexity, labels,
                                                           category_weight, params.layout.seed, order);
        if (order.empty()) {
            state->positions = optimize_neighbor_layout(affinities, std::move(start), params.layout);
        } else {
            std::vector<Vec3> renumbered(n);
            // renumbered[r] is the start position of item order[r]. The affinities received the
            // same order, so they match it. start is released early, and the laid-out positions
            // are mapped back so that state->positions is indexed by original item.
            for (std::size_t r = 0; r < n; ++r) renumbered[r] = start[order[r]];
            start = {};
            const std::vector<Vec3> laid = optimize_neighbor_layout(affinities, std::move(renumbered), params.layout);
            state->positions.resize(n);
            for (std::size_t r = 0; r < n; ++r) state->positions[order[r]] = laid[r];
        }
    }

    // The figure compares the original-numbered positions with the heads taken before the rows
    // were moved away.
    state->neighbor_recall = neighbor_preservation(head_offsets, heads, state->positions, kPreservationNeighbors);
    state->exact_lookup = ExactLookup(*points, n, d);
    state->index = std::move(nearest.index);
    state->points = std::move(points);
    return NeighborSphereProjection(std::move(state), radial);
}

NeighborSphereProjection NeighborSphereProjection::restore(std::size_t d, std::size_t k, double perplexity,
                                                           double radius, std::vector<Vec3> positions,
                                                           std::vector<double> points, double neighbor_recall,
                                                           RadialStrategy radial) {
    auto state = std::make_shared<State>();
    const std::size_t n = positions.size();
    state->d = d;
    state->k = k;
    state->perplexity = perplexity;
    state->radius = radius;
    state->positions = std::move(positions);
    state->neighbor_recall = neighbor_recall;
    state->exact_lookup = ExactLookup(points, n, d);
    // Only large corpora get an approximate index, and its vectors then become the shared points.
    // Smaller ones keep the raw points and are searched by brute force in project_xyz.
    if (n >= kApproximateNeighborsFrom) {
        state->index =
            std::make_shared<const AnnIndex>(AnnIndex::build_normalized(std::move(points), d, AnnConfig{}).value());
        state->points = state->index->shared_vectors();
    } else {
        state->points = std::make_shared<const std::vector<double>>(std::move(points));
    }
    return NeighborSphereProjection(std::move(state), radial);
}

NeighborPlacement NeighborSphereProjection::project_xyz(std::span<const double> embedding) const {
    const State& s = *state_;
    const std::size_t d = s.d, n = s.positions.size();
    // An embedding of the wrong dimension gets the default placement.
    if (embedding.size() != d) return {};
    const std::vector<double> u = normalized(embedding);
    // A stored point found exactly returns its fitted position with full confidence.
    if (const auto found = s.exact_lookup.find(u, *s.points)) {
        const Vec3& p = s.positions[*found];
        return {p[0], p[1], p[2], 1.0};
    }

    std::vector<Neighbor> nearest;
    if (s.index) {
        nearest = s.index->query(u, s.k).value();
    } else {
        const double* points = s.points->data();
        nearest.reserve(n);
        // Brute force scores every stored point and keeps the best k by ranks_before.
        for (std::size_t j = 0; j < n; ++j) nearest.push_back({j, linalg::dot(u.data(), points + j * d, d)});
        const std::size_t keep = std::min(s.k, n);
        std::partial_sort(nearest.begin(), nearest.begin() + static_cast<std::ptrdiff_t>(keep), nearest.end(),
                          ranks_before);
        nearest.resize(keep);
    }
    if (nearest.empty()) return {};

    // The affinities the fit would give this point, then the fixed point of its attraction:
    // each step moves it to the mean of its neighbours weighted by affinity times kernel.
    const std::size_t m = nearest.size();
    std::vector<double> distances(m), p(m);
    // For unit vectors the squared distance is 2 − 2·cos, clamped at 0 against rounding. A
    // similarity of 0.9 gives 0.2.
    for (std::size_t j = 0; j < m; ++j) distances[j] = std::max(2.0 - 2.0 * nearest[j].similarity, 0.0);
    calibrate_row(distances.data(), m, s.perplexity, p.data());
    Vec3 mean{0.0, 0.0, 0.0};
    for (std::size_t j = 0; j < m; ++j) {
        const Vec3& q = s.positions[nearest[j].index];
        for (int c = 0; c < 3; ++c) mean[c] += p[j] * q[c];
    }
    // The confidence is the length of the affinity-weighted mean, capped at 1. Neighbours in
    // opposing directions cancel each other and lower it.
    const double confidence = std::min(norm3(mean[0], mean[1], mean[2]), 1.0);
    Vec3 x = unit_or_zero(mean);
    // A mean that cancels to zero places the point at the origin with confidence 0.
    if (x == Vec3{0.0, 0.0, 0.0}) return {0.0, 0.0, 0.0, 0.0};
    const double r2 = s.radius * s.radius;
    for (int step = 0; step < kPlacementSteps; ++step) {
        Vec3 pulled{0.0, 0.0, 0.0};
        for (std::size_t j = 0; j < m; ++j) {
            const Vec3& q = s.positions[nearest[j].index];
            const double chord2 = (x[0] - q[0]) * (x[0] - q[0]) + (x[1] - q[1]) * (x[1] - q[1]) +
                                  (x[2] - q[2]) * (x[2] - q[2]);
            // Heavy-tailed kernel on the chord scaled by the layout radius. With r = 10 and chord²
            // = 0.01, w = p/2, so far neighbours lose weight and x drifts to the densest group.
            const double w = p[j] / (1.0 + r2 * chord2);
            for (int c = 0; c < 3; ++c) pulled[c] += w * q[c];
        }
        const Vec3 next = unit_or_zero(pulled);
        // If the pulls cancel, the previous direction is kept.
        if (next == Vec3{0.0, 0.0, 0.0}) break;
        x = next;
    }
    return {x[0], x[1], x[2], confidence};
}

ProjectedPoint NeighborSphereProjection::project_rich(std::span<const double> embedding) const {
    const NeighborPlacement placed = project_xyz(embedding);
    // p is 1 for a placed direction and 0 for the origin placement. It is passed with the radius
    // derived from the embedding's magnitude.
    const double p = norm3(placed.x, placed.y, placed.z);
    const double mag = magnitude(embedding);
    return {directed_point(placed.x, placed.y, placed.z, p, radius_for(radial_, mag)), placed.confidence, mag, p};
}

}  // namespace korvane::projection
