// Principal component analysis onto three axes, plain or class-weighted, by power iteration.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <memory>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "common/rows.hpp"
#include "projection/contract.hpp"

namespace korvane::projection {

struct Eigen3 {
    std::array<std::vector<double>, 3> vectors;  // unit length, strongest first
    std::array<double, 3> values;                // eigenvalues of (1/n)·XᵀX
};

// The three leading eigenvectors of (1/n)·XᵀX of the n×d row-major `rows`, without forming the
// d×d matrix. Deterministic: seeded, and its reductions do not depend on the thread count.
Eigen3 top_k_eigenvectors(std::span<const double> rows, std::size_t n, std::size_t d);

struct PcaResidual {
    double x, y, z;
    double residual;  // squared length of the centred input the three axes miss
};

class PcaProjection {
public:
    static constexpr bool accepts_any_dimension = false;

    static Result<PcaProjection, ProjectionError> fit(const RowsView& embeddings, RadialStrategy radial);
    // The same fit, bit for bit, as on the rows widened to float64.
    static Result<PcaProjection, ProjectionError> fit(const SingleRowsView& embeddings, RadialStrategy radial);
    // Weights are clamped at 0 (NaN counts as 0); all-zero weights give the unweighted fit.
    static Result<PcaProjection, ProjectionError> fit_weighted(const RowsView& embeddings,
                                                               std::span<const double> weights,
                                                               RadialStrategy radial);
    // fit, except that it stops without a projection (nullopt) when `hopeless(bound)` holds for
    // an upper bound on the explained variance ratio the fit would report. The bound is only
    // known where the fit builds the d×d Gram matrix (d ≤ n): three times its largest absolute
    // row sum (a Gershgorin bound on every estimate the power iteration can produce) over its
    // trace, widened far beyond rounding. A caller that would discard a fit below some ratio
    // skips the power iteration for a result it could never keep, and gets the same fit bit for
    // bit otherwise.
    // `magnitudes`, when not empty, holds magnitude(embeddings[i]) for every row, which the fit
    // then takes instead of computing it.
    static Result<std::optional<PcaProjection>, ProjectionError> fit_unless(
        const RowsView& embeddings, RadialStrategy radial, const std::function<bool(double bound)>& hopeless,
        std::span<const double> magnitudes = {});
    static PcaProjection from_eigendecomp(std::array<std::vector<double>, 3> components,
                                          std::array<double, 3> eigenvalues, std::vector<double> mean,
                                          std::size_t dimensionality, RadialStrategy radial, double total_variance);

    std::size_t dimensionality() const noexcept { return state_->dimensionality; }
    const RadialStrategy& radial() const noexcept { return radial_; }
    const std::array<std::vector<double>, 3>& components() const noexcept { return state_->components; }
    const std::array<double, 3>& eigenvalues() const noexcept { return state_->eigenvalues; }
    const std::vector<double>& mean() const noexcept { return state_->mean; }
    double total_variance() const noexcept { return state_->total_variance; }
    bool volumetric() const noexcept { return volumetric_; }
    // Only the owner sets this, before sharing the projection.
    void set_volumetric(bool volumetric) noexcept { volumetric_ = volumetric; }

    double explained_variance_ratio() const noexcept;
    PcaResidual project_xyz_residual(std::span<const double> embedding) const noexcept;
    ProjectedPoint project_rich(std::span<const double> embedding) const noexcept;
    // project_rich's position, without the certainty it does not depend on.
    geometry::SphericalPoint project(std::span<const double> embedding) const noexcept;

    // The batch entry: project() is project_from(e, squared_magnitude(e)), so a caller can check
    // the sum (finite or not) in between. A float row lands exactly where its float64 widening does.
    static double squared_magnitude(std::span<const double> embedding) noexcept;
    static double squared_magnitude(std::span<const float> embedding) noexcept;
    geometry::SphericalPoint project_from(std::span<const double> embedding, double squared_magnitude) const noexcept;
    geometry::SphericalPoint project_from(std::span<const float> embedding, double squared_magnitude) const noexcept;

private:
    friend class ProjectionCodec;  // rebuilds a fitted state from its byte form
    geometry::SphericalPoint position_of(double magnitude, const PcaResidual& r) const noexcept;
    // |e| by the vectorised sum this family's projections all use.
    static double input_magnitude(std::span<const double> e) noexcept;
    template <class T>
    PcaResidual residual_at(std::span<const T> e, double magnitude) const noexcept;

    struct State {
        std::array<std::vector<double>, 3> components;
        std::array<double, 3> eigenvalues{};
        std::vector<double> mean;
        std::size_t dimensionality = 0;
        double total_variance = 0.0;
    };
    PcaProjection(std::shared_ptr<const State> state, RadialStrategy radial)
        : state_(std::move(state)), radial_(radial) {}

    std::shared_ptr<const State> state_;  // shared by copies: fitted axes never change
    RadialStrategy radial_;
    bool volumetric_ = false;
};

// Three seeded Gaussian directions (not normalised, not orthogonalised).
class RandomProjection {
public:
    static constexpr bool accepts_any_dimension = false;

    // Three directions of this length stay under 400 MiB; beyond it an allocation could succeed
    // on paper and then exhaust memory while the directions are drawn.
    static constexpr std::size_t kMaxDimensionality = std::size_t{1} << 24;

    // Dimensions below 3 or above kMaxDimensionality are a caller error.
    static std::optional<RandomProjection> make(std::size_t dimensionality, RadialStrategy radial, std::uint64_t seed);

    std::size_t dimensionality() const noexcept { return state_->dimensionality; }
    const std::array<std::vector<double>, 3>& directions() const noexcept { return state_->directions; }
    geometry::SphericalPoint project(std::span<const double> embedding) const noexcept;
    ProjectedPoint project_rich(std::span<const double> embedding) const noexcept {
        return default_rich(project(embedding), embedding);
    }

private:
    friend class ProjectionCodec;  // rebuilds a fitted state from its byte form
    struct State {
        std::array<std::vector<double>, 3> directions;
        std::size_t dimensionality = 0;
    };
    RandomProjection(std::shared_ptr<const State> state, RadialStrategy radial)
        : state_(std::move(state)), radial_(radial) {}

    std::shared_ptr<const State> state_;
    RadialStrategy radial_;
};

static_assert(Projection<PcaProjection>);
static_assert(Projection<RandomProjection>);

}  // namespace korvane::projection
