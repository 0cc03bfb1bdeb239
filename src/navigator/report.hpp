// The navigator's settings and the records of its whole-layout report.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "geometry/points.hpp"

namespace korvane::navigator {

struct NavigatorConfig {
    // Inclusive angular radius around each antipode, used by antipodal_analysis; pi or more takes
    // every item.
    double antipodal_radius = 0.5;  // radians
    // Sample counts go unchanged to the geometry estimators of coverage, Voronoi cells and cap
    // exclusivity.
    std::uint64_t coverage_samples = 200000;
    double geodesic_epsilon = 0.3;  // carried, read by no analysis
    std::uint64_t density_bins = 20;  // carried, read by no analysis
    std::uint64_t voronoi_samples = 200000;
    std::uint64_t exclusivity_samples = 50000;
    // Limited to the number of centroid triples, c choose 3.
    std::uint64_t curvature_top_n = 20;
    double gap_sharpness = 5.0;  // carried, read by no analysis

    friend bool operator==(const NavigatorConfig&, const NavigatorConfig&) = default;
};

struct AntipodalItem {
    std::string category;  // the item's label
    // Position in the positions span. category falls back to "unknown" when labels is shorter than
    // positions.
    std::uint64_t item_index = 0;
    double distance = 0.0;  // angle to the antipode

    friend bool operator==(const AntipodalItem&, const AntipodalItem&) = default;
};

struct AntipodalReport {
    std::string category_name;
    std::vector<AntipodalItem> items;  // nearest first
    // Empty when no item lies within the radius.
    std::optional<std::string> dominant_antipodal_category;
    geometry::SphericalPoint centroid;
    // Same r as the centroid, theta advanced by pi modulo 2 pi, and phi reflected to pi minus phi.
    geometry::SphericalPoint antipode;
    // Share of all items inside the antipodal cap, divided by the cap's share of the sphere, so 1
    // means uniform density. It is 0 when the radius is not positive or there are no items.
    double antipodal_coherence = 0.0;

    friend bool operator==(const AntipodalReport&, const AntipodalReport&) = default;
};

struct CategoryCapInfo {
    std::string category_name;
    geometry::SphericalPoint centroid;
    // The category's angular spread, used as the cap's half-angle.
    double half_angle = 0.0;
    double cap_area = 0.0;

    friend bool operator==(const CategoryCapInfo&, const CategoryCapInfo&) = default;
};

struct KnowledgeCoverageReport {
    std::vector<CategoryCapInfo> caps;  // category order
    double coverage_fraction = 0.0;
    double covered_area = 0.0;
    double overlap_area = 0.0;
    std::uint64_t void_samples = 0;
    std::uint64_t total_samples = 0;

    friend bool operator==(const KnowledgeCoverageReport&, const KnowledgeCoverageReport&) = default;
};

struct VoronoiCellReport {
    std::string category_name;
    std::vector<std::string> voronoi_neighbors;
    double cell_area = 0.0;
    std::uint64_t item_count = 0;
    // Members per unit of cell area; 0 when the area is at most 1e-15.
    double territorial_efficiency = 0.0;
    // Jaccard index of the Voronoi neighbours and the graph's edge targets; 1 when both are empty.
    double graph_neighbor_overlap = 0.0;

    friend bool operator==(const VoronoiCellReport&, const VoronoiCellReport&) = default;
};

struct VoronoiReport {
    std::vector<VoronoiCellReport> cells;  // category order
    double total_area = 0.0;

    friend bool operator==(const VoronoiReport&, const VoronoiReport&) = default;
};

struct OverlapPair {
    std::string category_a;  // the lower index
    std::string category_b;
    double overlap_area = 0.0;
    std::uint64_t bridge_count = 0;  // both directions
    // Overlap area divided by bridge_count. With no bridges it is infinity when the area exceeds
    // 1e-15, and 0 otherwise.
    double area_per_bridge = 0.0;

    friend bool operator==(const OverlapPair&, const OverlapPair&) = default;
};

struct CategoryExclusivity {
    std::string category_name;
    double cap_area = 0.0;
    double exclusivity = 0.0;

    friend bool operator==(const CategoryExclusivity&, const CategoryExclusivity&) = default;
};

struct OverlapReport {
    std::vector<OverlapPair> pairs;  // largest area first
    std::vector<CategoryExclusivity> exclusivities;  // category order

    friend bool operator==(const OverlapReport&, const OverlapReport&) = default;
};

struct CurvatureTriple {
    std::array<std::string, 3> categories;  // index order
    double excess = 0.0;

    friend bool operator==(const CurvatureTriple&, const CurvatureTriple&) = default;
};

struct CategoryCurvatureSignature {
    std::string category_name;
    double mean_excess = 0.0;
    double max_excess = 0.0;
    double min_excess = 0.0;
    // How far mean_excess lies from the mean of all category means, in population standard
    // deviations; 0 when that deviation is within epsilon.
    double mean_z_score = 0.0;
    // (max - min) divided by the largest maximum over all categories; 0 unless that maximum
    // exceeds epsilon.
    double relative_range = 0.0;

    friend bool operator==(const CategoryCurvatureSignature&, const CategoryCurvatureSignature&) = default;
};

struct CurvatureReport {
    std::vector<CurvatureTriple> top_triples;  // largest excess first
    std::vector<CategoryCurvatureSignature> signatures;  // category order

    friend bool operator==(const CurvatureReport&, const CurvatureReport&) = default;
};

struct LuneReport {
    std::string category_a;
    std::string category_b;
    std::uint64_t a_leaning_count = 0;
    std::uint64_t b_leaning_count = 0;
    std::uint64_t on_bisector_count = 0;
    // Gap between the two leaning counts over all of the pair's bridges, bisector ones included,
    // so it lies in [0, 1].
    double asymmetry = 0.0;
    double midpoint_intrusion = 0.0;  // > 0: a third centroid sits between the pair

    friend bool operator==(const LuneReport&, const LuneReport&) = default;
};

struct NavigatorReport {
    std::vector<AntipodalReport> antipodal;  // one per category
    KnowledgeCoverageReport coverage;
    VoronoiReport voronoi;
    OverlapReport overlap;
    CurvatureReport curvature;
    std::vector<LuneReport> lunes;
    std::uint64_t num_categories = 0;
    // Counts positions, not labels.
    std::uint64_t num_items = 0;
    double explained_variance_ratio = 0.0;  // as passed in

    friend bool operator==(const NavigatorReport&, const NavigatorReport&) = default;
};

}  // namespace korvane::navigator
