/*
 * Runs the six layout analyses in turn on one layer, each with its own setting from the config. It
 * stores their results together with the category count, the item count and the explained variance
 * ratio.
 */
#include "navigator/navigator.hpp"

namespace korvane::navigator {

NavigatorReport run_full_analysis(LayerView layer, std::span<const geometry::SphericalPoint> positions,
                                  std::span<const std::string> labels, double evr, const NavigatorConfig& config) {
    NavigatorReport report;
    report.antipodal = antipodal_analysis(layer, positions, labels, config.antipodal_radius);
    report.coverage = knowledge_coverage(layer, config.coverage_samples);
    report.voronoi = voronoi_analysis(layer, config.voronoi_samples);
    report.overlap = overlap_analysis(layer, config.exclusivity_samples);
    report.curvature = curvature_analysis(layer, config.curvature_top_n);
    report.lunes = lune_analysis(layer);
    report.num_categories = layer.summaries.size();
    // Counts positions; labels may be shorter.
    report.num_items = positions.size();
    report.explained_variance_ratio = evr;
    return report;
}

}  // namespace korvane::navigator
