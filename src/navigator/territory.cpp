/*
 * Builds the coverage, Voronoi and overlap reports by treating each category as a spherical cap,
 * centred on its centroid with its angular spread as half-angle. Each analysis collects these caps
 * in category order and hands them to the geometry routines. It then maps the returned indices
 * back to names, member counts, graph edges and bridge counts.
 */
#include <algorithm>
#include <limits>

#include "category/index_pair.hpp"
#include "geometry/regions.hpp"
#include "navigator/navigator.hpp"

namespace korvane::navigator {
namespace {

// Areas at or below this count as zero, so no density or per-bridge ratio divides by a vanishing
// area.
constexpr double kMinArea = 1e-15;

// Parallel arrays indexed like the summaries.
struct Caps {
    std::vector<geometry::SphericalPoint> centers;
    std::vector<double> half_angles;
};

Caps caps_of(LayerView layer) {
    Caps caps;
    caps.centers.reserve(layer.summaries.size());
    caps.half_angles.reserve(layer.summaries.size());
    for (const auto& s : layer.summaries) {
        caps.centers.push_back(s.centroid_position);
        caps.half_angles.push_back(s.angular_spread);
    }
    return caps;
}

// Counts only the bridges stored under the ordered pair (a, b); 0 when the pair has no entry.
std::uint64_t bridges_between(const category::BridgeMap& bridges, std::uint64_t a, std::uint64_t b) {
    const auto found = bridges.find(category::IndexPair{a, b});
    return found == bridges.end() ? 0 : found->second.size();
}

// |V ∩ G| / |V ∪ G| of two ascending, duplicate-free index lists; 1 when both are empty.
double jaccard(const std::vector<std::uint64_t>& v, const std::vector<std::uint64_t>& g) {
    if (v.empty() && g.empty()) return 1.0;
    std::size_t common = 0;
    // Merge walk that advances the smaller head and counts equal heads. For {1, 3, 5} and {3, 4},
    // one index is common and the union has 4, giving 0.25.
    for (std::size_t i = 0, j = 0; i < v.size() && j < g.size();) {
        if (v[i] == g[j]) {
            ++common;
            ++i;
            ++j;
        } else if (v[i] < g[j]) {
            ++i;
        } else {
            ++j;
        }
    }
    // The denominator is at least 1 here, since the lists are not both empty.
    return static_cast<double>(common) / static_cast<double>(v.size() + g.size() - common);
}

}  // namespace

KnowledgeCoverageReport knowledge_coverage(LayerView layer, std::uint64_t samples) {
    const Caps caps = caps_of(layer);
    KnowledgeCoverageReport report;
    for (std::size_t i = 0; i < layer.summaries.size(); ++i) {
        report.caps.push_back({layer.summaries[i].name, caps.centers[i], caps.half_angles[i],
                               geometry::cap_area(caps.half_angles[i])});
    }
    const geometry::CoverageReport sampled = geometry::estimate_coverage(caps.centers, caps.half_angles, samples);
    report.coverage_fraction = sampled.coverage_fraction;
    report.covered_area = sampled.covered_area;
    report.overlap_area = sampled.overlap_area;
    report.void_samples = sampled.void_samples;
    report.total_samples = sampled.total_samples;
    return report;
}

VoronoiReport voronoi_analysis(LayerView layer, std::uint64_t samples) {
    const Caps caps = caps_of(layer);
    const std::vector<geometry::VoronoiCell> cells = geometry::spherical_voronoi(caps.centers, samples);
    VoronoiReport report;
    // Cells are read in centre order, so cell i and each neighbour j index the summaries directly.
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const auto& cell = cells[i];
        const auto& summary = layer.summaries[i];
        VoronoiCellReport out;
        out.category_name = summary.name;
        for (const std::uint64_t j : cell.neighbors) out.voronoi_neighbors.push_back(layer.summaries[j].name);
        out.cell_area = cell.area;
        out.item_count = summary.member_count;
        out.territorial_efficiency =
            cell.area > kMinArea ? static_cast<double>(summary.member_count) / cell.area : 0.0;
        // jaccard expects both lists to be ascending and free of duplicates.
        const std::vector<std::uint64_t> graph_neighbours = layer.graph.edge_targets(i);
        out.graph_neighbor_overlap = jaccard(cell.neighbors, graph_neighbours);
        report.total_area += out.cell_area;
        report.cells.push_back(std::move(out));
    }
    return report;
}

OverlapReport overlap_analysis(LayerView layer, std::uint64_t exclusivity_samples) {
    const Caps caps = caps_of(layer);
    OverlapReport report;
    for (const geometry::PairwiseOverlap& overlap : geometry::pairwise_overlaps(caps.centers, caps.half_angles)) {
        OverlapPair pair;
        pair.category_a = layer.summaries[overlap.i].name;
        pair.category_b = layer.summaries[overlap.j].name;
        pair.overlap_area = overlap.area;
        // The map keys ordered pairs, so both directions are summed.
        pair.bridge_count = bridges_between(layer.graph.bridges, overlap.i, overlap.j) +
                            bridges_between(layer.graph.bridges, overlap.j, overlap.i);
        if (pair.bridge_count > 0) {
            pair.area_per_bridge = overlap.area / static_cast<double>(pair.bridge_count);
        } else {
            // With no bridges, an overlap of real size gives infinity and a negligible one gives
            // 0.
            pair.area_per_bridge = overlap.area > kMinArea ? std::numeric_limits<double>::infinity() : 0.0;
        }
        report.pairs.push_back(std::move(pair));
    }
    const std::vector<double> exclusivity =
        geometry::cap_exclusivities(caps.centers, caps.half_angles, exclusivity_samples);
    // Exclusivity i is read as belonging to cap i.
    for (std::size_t i = 0; i < layer.summaries.size(); ++i) {
        report.exclusivities.push_back(
            {layer.summaries[i].name, geometry::cap_area(caps.half_angles[i]), exclusivity[i]});
    }
    return report;
}

}  // namespace korvane::navigator
