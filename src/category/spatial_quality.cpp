/*
 * Builds the territory report for a set of category caps on the sphere: each cap's area and
 * exclusivity, sampled Voronoi cells, pairwise overlaps, coverage, and a bridge threshold derived
 * from the explained variance. compute_with_config fills all of these from matching lists of
 * centroids and half-angles. set_bridge_quality_matrix is called afterwards with the category
 * graph, because it reads the territorial_factors that compute_with_config filled. bridge_quality
 * then reads the sparse cells it stored.
 */
#include "category/spatial_quality.hpp"

#include "category/check.hpp"
#include "category/territory.hpp"
#include "common/parallel.hpp"

namespace korvane::category {

double bridge_threshold(const config::BridgeConfig& config, double evr) {
    // Worked example: evr = 0.6 gives missing = 0.4 and a penalty factor of 0.16, so the threshold
    // is base + 0.16·penalty. At evr = 1 the threshold is just the base.
    const double missing = 1.0 - evr;
    return config.threshold_base + config.threshold_evr_penalty * (missing * missing);
}

SpatialQuality SpatialQuality::compute_with_config(std::span<const geometry::SphericalPoint> centroids,
                                                   std::span<const double> half_angles,
                                                   const config::PipelineConfig& config, double evr) {
    // Every per-cap call below indexes both lists by category, so entry k of one must belong to
    // entry k of the other.
    require(centroids.size() == half_angles.size(), "centroids and half_angles must have matching length");
    const std::size_t n = centroids.size();
    SpatialQuality q;
    q.cap_areas.reserve(n);
    for (double h : half_angles) q.cap_areas.push_back(geometry::cap_area(h));
    q.territorial_factors = geometry::cap_exclusivities(centroids, half_angles, config.spatial.exclusivity_samples);
    q.voronoi_cells = geometry::spherical_voronoi(centroids, config.spatial.voronoi_samples);
    for (const auto& o : geometry::pairwise_overlaps(centroids, half_angles)) q.overlaps.emplace(IndexPair{o.i, o.j}, o.area);
    // Without categories there is nothing to cover: an all-zero report rather than every sample void.
    if (n > 0) q.coverage = geometry::estimate_coverage(centroids, half_angles, config.spatial.coverage_samples);
    q.evr = evr;
    // Qualified because, inside this member, the bare name would find the data member
    // bridge_threshold instead of the free function.
    q.bridge_threshold = category::bridge_threshold(config.bridges, evr);
    return q;
}

void SpatialQuality::set_bridge_quality_matrix(const CategoryGraph& graph) {
    // Bounds the graph indices the factor list can serve.
    const std::size_t t = territorial_factors.size();
    // Cleared first, so a second call with another graph keeps no cells from edges it no longer
    // has.
    bridge_quality_cells.clear();
    // Only stored edges can carry bridges; a plain edge's cell stays 0.0.
    for (std::size_t i = 0; i < graph.stored_edges.size(); ++i) {
        for (const auto& e : graph.stored_edges[i]) {
            // A graph larger than the factor list has no matrix cells for its extra categories.
            if (i >= t || e.target >= t) continue;
            // Cells are keyed by the directed pair (i, target), as stored. If the same pair
            // appears twice in a list, the later edge overwrites the earlier one.
            bridge_quality_cells[IndexPair{i, e.target}] =
                pair_territorial(territorial_factors, i, e.target) * e.max_bridge_strength;
        }
    }
}

double SpatialQuality::bridge_quality(std::uint64_t row, std::uint64_t column) const {
    // Any absent pair reads 0.0, including indices past the category count, so callers need no
    // bounds check.
    const auto it = bridge_quality_cells.find(IndexPair{row, column});
    return it == bridge_quality_cells.end() ? 0.0 : it->second;
}

}  // namespace korvane::category
