// Whole-layout analyses of a built category layer: what lies opposite each category, how much
// of the sphere the caps cover, Voronoi territories, cap overlaps and exclusivity, the
// curvature of centroid triangles, and which way bridges lean between bridged pairs. Nothing
// here fails or changes the layer; equal inputs give bit-identical reports for any thread count.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "category/graph.hpp"
#include "category/layer.hpp"
#include "category/summary.hpp"
#include "geometry/points.hpp"
#include "navigator/report.hpp"

namespace korvane::navigator {

// What the analyses read of a layer: the summaries (names, centroid positions, angular spreads,
// member counts), the edge lists and the bridge map.
struct LayerView {
    std::span<const category::CategorySummary> summaries;
    const category::CategoryGraph& graph;

    LayerView(std::span<const category::CategorySummary> s, const category::CategoryGraph& g)
        : summaries(s), graph(g) {}
    LayerView(const category::CategoryLayer& layer)  // NOLINT: a layer is its own view
        : summaries(layer.summaries()), graph(layer.graph()) {}
};

// `positions` and `labels` describe the same items in the same order.
NavigatorReport run_full_analysis(LayerView layer, std::span<const geometry::SphericalPoint> positions,
                                  std::span<const std::string> labels, double evr, const NavigatorConfig& config);

// Items within `radius` of each category's antipode (inclusive), nearest first, with their
// density relative to a uniform spread and the most frequent label among them.
std::vector<AntipodalReport> antipodal_analysis(LayerView layer, std::span<const geometry::SphericalPoint> positions,
                                                std::span<const std::string> labels, double radius);

KnowledgeCoverageReport knowledge_coverage(LayerView layer, std::uint64_t samples);

VoronoiReport voronoi_analysis(LayerView layer, std::uint64_t samples);

OverlapReport overlap_analysis(LayerView layer, std::uint64_t exclusivity_samples);

CurvatureReport curvature_analysis(LayerView layer, std::uint64_t top_n);

std::vector<LuneReport> lune_analysis(LayerView layer);

}  // namespace korvane::navigator
