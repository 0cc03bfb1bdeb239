// Coarse groups of neighbouring, overlapping categories by average-linkage clustering.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "category/spatial_quality.hpp"
#include "category/summary.hpp"
#include "geometry/points.hpp"

namespace korvane::category {

struct DomainGroup {
    std::vector<std::uint64_t> member_categories;  // in merge order
    std::vector<std::string> category_names;
    geometry::SphericalPoint centroid;  // unit direction of the summed member centroid directions
    double angular_spread = 0.0;
    double cohesion = 1.0;
    std::uint64_t total_items = 0;

    friend bool operator==(const DomainGroup&, const DomainGroup&) = default;
};

inline constexpr const char* kDomainGroupsLogTarget = "korvane_embed::domain_groups";

struct CategoryAffinity {
    std::uint64_t i = 0;  // i < j
    std::uint64_t j = 0;
    double value = 0.0;

    friend bool operator==(const CategoryAffinity&, const CategoryAffinity&) = default;
};

// The non-zero cells of the symmetric C × C affinity, ascending (i, j): up to 0.5 for Voronoi
// adjacency (cell i listing j) plus up to 0.5 for the overlap as a share of the smaller cap.
// Only bordering or overlapping pairs can score, so the list follows those, not C².
std::vector<CategoryAffinity> category_affinity(std::size_t category_count, const SpatialQuality& spatial);

// Which labels the summaries stand for, so that a warning counts what the corpus holds: `distinct`
// labels, of which those with fewer than `min_size` items have no summary.
struct LabelCount {
    std::size_t distinct = 0;
    std::uint64_t min_size = 1;
};

// Merges the categories into min(C, max(requested, 1)) groups. A request above C is clamped
// with a warning log event.
std::vector<DomainGroup> detect_domain_groups(std::span<const CategorySummary> summaries,
                                              const SpatialQuality& spatial, std::uint64_t requested,
                                              LabelCount labels = {});

// `member_categories` must be non-empty valid indices into `summaries`.
DomainGroup build_group(std::span<const CategorySummary> summaries, std::vector<std::uint64_t> member_categories);

}  // namespace korvane::category
