// Private projections of one category's (or one domain group's) members, kept only when they
// explain clearly more of the subset's variance than the global projection does.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <tuple>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/rows.hpp"
#include "config/pipeline_config.hpp"
#include "geometry/distance.hpp"
#include "geometry/points.hpp"
#include "projection/configured_projection.hpp"
#include "projection/kernel_pca.hpp"
#include "projection/pca.hpp"

namespace korvane::category {

struct InnerProjection {
    std::variant<projection::PcaProjection, projection::KernelPcaProjection> family;

    // "LinearPca" or "KernelPca".
    std::string_view display_name() const noexcept;
    geometry::SphericalPoint project(std::span<const double> embedding) const;
};

struct InnerSphere {
    InnerProjection projection;
    std::vector<geometry::SphericalPoint> positions;  // position i belongs to member_indices[i]
    std::vector<geometry::Vec3> directions;           // unit direction of positions[i], for searches
    std::vector<std::uint64_t> member_indices;
    double inner_evr = 0.0;
    double global_subset_evr = 0.0;  // mean certainty of the members under the global projection
    double evr_improvement = 0.0;
};

struct InnerSphereReport {
    std::string category_name;
    std::uint64_t category_index = 0;
    std::uint64_t member_count = 0;
    std::string projection_type;
    double inner_evr = 0.0;
    double global_subset_evr = 0.0;
    double evr_improvement = 0.0;

    friend bool operator==(const InnerSphereReport&, const InnerSphereReport&) = default;
};

struct DrillDownHit {
    std::uint64_t item_index = 0;
    double distance = 0.0;  // radians
    bool used_inner_sphere = false;

    friend bool operator==(const DrillDownHit&, const DrillDownHit&) = default;
};

// What fitting one subset gives whatever the global projection is: its PCA bound, its PCA, and
// the finished sphere (without the global figures). Builds over the same embeddings and inner
// sphere settings may share these; the tuner keeps them for a run, so each subset its trials
// share is fitted once.
struct InnerFit {
    std::optional<double> bound;  // the PCA ratio's upper bound, once computed
    bool pca_done = false;        // then `pca` is the fit, or empty when the fit failed
    std::optional<projection::PcaProjection> pca;
    double pca_evr = 0.0;
    std::optional<InnerSphere> sphere;
};

class InnerFitCache {
public:
    // The entry of each subset (null for an empty one), created where missing. Taken before
    // fits run side by side, so that each fit touches only its own entry.
    std::vector<InnerFit*> entries_for(const std::vector<std::vector<std::uint64_t>>& subsets,
                                       const config::InnerSphereConfig& config);

private:
    // The settings that choose between linear and kernel spheres, then the subset; the bar a
    // sphere must clear is applied per build.
    using Key = std::tuple<std::uint64_t, std::uint64_t, std::vector<std::uint64_t>>;
    std::map<Key, InnerFit> entries_;
};

// What a build already knows of every corpus row under the global projection, indexed by corpus
// row: its rich projection's certainty and projection::magnitude of its embedding. Empty spans
// when unknown; the fits then compute the same values themselves.
struct KnownRows {
    std::span<const double> certainty;
    std::span<const double> magnitude;
};

// Fits PCA (and, for subsets of kernel_pca_min_size up to 1999 items, kernel PCA) on the embeddings of `subset`; absent
// when the gain over the global projection's mean certainty is below min_evr_improvement or the
// PCA fit fails. `shared`, when given, is this subset's entry from earlier builds over the same
// embeddings and settings; it is filled as far as this fit gets.
std::optional<InnerSphere> fit_inner_sphere(std::span<const std::uint64_t> subset, const RowsView& embeddings,
                                            const projection::ConfiguredProjection& global,
                                            const config::InnerSphereConfig& config, InnerFit* shared = nullptr,
                                            const KnownRows& known = {});

// One hit per member position, nearest first (stable), at most k.
std::vector<DrillDownHit> drill_down_sphere(const InnerSphere& sphere, std::span<const double> query, std::size_t k);

// Sorts by distance (stable, NaN last) and keeps the first k.
void keep_nearest(std::vector<DrillDownHit>& hits, std::size_t k);

// The k items nearest to the unit direction q by angle (ties and NaN handled as keep_nearest
// does), where direction_of(i) is item i's unit direction. Dot products pick the candidates;
// exact angles are computed only for those within a margin of the k-th best, which cannot
// change the result: an excluded item is farther by at least the margin.
template <class DirectionOf>
std::vector<DrillDownHit> nearest_by_angle(const geometry::Vec3& q, std::span<const std::uint64_t> items,
                                           DirectionOf&& direction_of, bool inner, std::size_t k) {
    const std::size_t n = items.size();
    if (k == 0 || n == 0) return {};
    k = std::min(k, n);  // asking for more than every item changes nothing, and 2k must not wrap
    std::vector<double> dots(n), scratch;
    for (std::size_t i = 0; i < n; ++i) dots[i] = geometry::dot(q, direction_of(i));
    const double threshold = geometry::angle_rank_threshold(dots, k, scratch);
    std::vector<DrillDownHit> hits;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isnan(dots[i]) || dots[i] >= threshold)
            hits.push_back({items[i], geometry::angle_between(q, direction_of(i)), inner});
    keep_nearest(hits, k);
    return hits;
}

}  // namespace korvane::category
