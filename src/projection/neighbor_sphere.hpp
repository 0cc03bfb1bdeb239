// The neighbour sphere: t-SNE on the sphere. Input affinities calibrated per item over its
// nearest neighbours, a Cauchy kernel of chord distance on a sphere whose radius grows with √n,
// Barnes-Hut (or sampled) repulsion, early exaggeration; optionally a pull towards items of the
// same category. New embeddings land where their input neighbours' affinities pull them against
// the fixed layout; training embeddings return their fitted positions exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "common/rows.hpp"
#include "geometry/distance.hpp"
#include "projection/ann.hpp"
#include "projection/contract.hpp"
#include "projection/exact_lookup.hpp"
#include "projection/neighbor_layout.hpp"
#include "projection/types.hpp"

namespace korvane::projection {

struct NeighborSphereParams {
    double perplexity = 30.0;  // below 1 counts as 1; neighbours searched: 3·perplexity
    double category_weight = 0.0;
    // Standard deviation of the start along its first axis, in layout units: a small PCA cap,
    // or, at 0, every item at its direction in the 3-D PCA layout.
    double start_spread = 1e-4;
    NeighborLayoutParams layout;
};

struct NeighborPlacement {
    double x = 0.0, y = 0.0, z = 0.0;
    double confidence = 0.0;
};

class NeighborSphereProjection {
public:
    static constexpr bool accepts_any_dimension = false;
    // The neighbour count of the quality figure.
    static constexpr std::size_t kPreservationNeighbors = 10;

    // Empty labels mean no categories.
    static Result<NeighborSphereProjection, ProjectionError> fit(const RowsView& embeddings,
                                                                 std::span<const std::uint32_t> labels,
                                                                 RadialStrategy radial,
                                                                 const NeighborSphereParams& params);

    std::size_t dimensionality() const noexcept { return state_->d; }
    std::size_t k() const noexcept { return state_->k; }
    double perplexity() const noexcept { return state_->perplexity; }
    double radius() const noexcept { return state_->radius; }
    std::size_t size() const noexcept { return state_->positions.size(); }
    const RadialStrategy& radial() const noexcept { return radial_; }
    // Share of each item's 10 nearest input neighbours (by the fit's neighbour search) that are
    // among its 10 nearest on the layout, averaged over the items: the family's quality figure.
    double neighbor_recall() const noexcept { return state_->neighbor_recall; }
    double explained_variance_ratio() const noexcept { return state_->neighbor_recall; }
    std::span<const geometry::Vec3> positions() const noexcept { return state_->positions; }

    // Expects an embedding of the fitted dimensionality; any other length yields the origin with
    // confidence 0.
    NeighborPlacement project_xyz(std::span<const double> embedding) const;
    ProjectedPoint project_rich(std::span<const double> embedding) const;
    geometry::SphericalPoint project(std::span<const double> embedding) const {
        return project_rich(embedding).position;
    }

private:
    friend class ProjectionCodec;
    // A layout from its stored parts; the exact lookup and the neighbour index are rebuilt as the
    // fit builds them.
    static NeighborSphereProjection restore(std::size_t d, std::size_t k, double perplexity, double radius,
                                            std::vector<geometry::Vec3> positions, std::vector<double> points,
                                            double neighbor_recall, RadialStrategy radial);

    struct State {
        std::size_t d = 0, k = 0;
        double perplexity = 30.0;
        double radius = 1.0;
        std::vector<geometry::Vec3> positions;  // unit vectors
        std::shared_ptr<const std::vector<double>> points;
        ExactLookup exact_lookup;
        std::shared_ptr<const AnnIndex> index;
        double neighbor_recall = 1.0;
    };
    NeighborSphereProjection(std::shared_ptr<const State> state, RadialStrategy radial)
        : state_(std::move(state)), radial_(radial) {}

    std::shared_ptr<const State> state_;
    RadialStrategy radial_;
};

static_assert(Projection<NeighborSphereProjection>);

}  // namespace korvane::projection
