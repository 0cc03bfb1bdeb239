// The complete directed category graph and shortest category paths over it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "category/bridges.hpp"
#include "category/summary.hpp"
#include "geometry/distance.hpp"
#include "geometry/regions.hpp"

namespace korvane::category {

struct CategoryEdge {
    std::uint64_t target = 0;
    double angular_distance = 0.0;  // between the two centroid positions
    std::uint64_t bridge_count = 0;
    double max_bridge_strength = 0.0;
    double mean_bridge_strength = 0.0;
    double weight = 0.0;  // traversal cost

    friend bool operator==(const CategoryEdge&, const CategoryEdge&) = default;
};

// Every category has an edge to every other, but only the edges a bridge or a shared Voronoi
// border makes cheaper are stored: a plain edge carries nothing but the angle between the two
// centroid directions, its weight, so it is computed when asked for. Memory follows the bridges
// and borders, not the square of the number of categories.
struct CategoryGraph {
    std::vector<std::vector<CategoryEdge>> stored_edges;  // per category, weight ascending
    std::vector<geometry::Vec3> directions;  // centroid direction per category; empty: no plain edges
    BridgeMap bridges;

    // The category's complete edge list, weight ascending (equal weights by target).
    std::vector<CategoryEdge> edges(std::uint64_t category) const;
    // Targets of those edges, ascending.
    std::vector<std::uint64_t> edge_targets(std::uint64_t category) const;

    friend bool operator==(const CategoryGraph&, const CategoryGraph&) = default;
};

struct CategoryPathStep {
    std::string category_name;
    std::vector<BridgeItem> bridges_to_next;  // at most three, strongest first; empty at the end
    std::uint64_t category_index = 0;
    double cumulative_distance = 0.0;
    double hop_confidence = 0.0;  // 0 for the last step

    friend bool operator==(const CategoryPathStep&, const CategoryPathStep&) = default;
};

struct CategoryPath {
    std::vector<CategoryPathStep> steps;
    double total_distance = 0.0;
    double path_confidence = 0.0;

    friend bool operator==(const CategoryPath&, const CategoryPath&) = default;
};

// One edge from every category to every other. Voronoi neighbours cost a fifth less; bridges
// divide the cost by one plus their summed strength. Bridges and cells must index `summaries`.
CategoryGraph build_graph(std::span<const CategorySummary> summaries, BridgeMap bridges,
                          std::span<const geometry::VoronoiCell> cells);

// Dijkstra from `source` to `target` (valid category indices); absent when unreachable.
std::optional<CategoryPath> shortest_category_path(const CategoryGraph& graph,
                                                   std::span<const CategorySummary> summaries,
                                                   std::span<const double> territorial_factors,
                                                   std::span<const geometry::VoronoiCell> cells, std::uint64_t source,
                                                   std::uint64_t target);

}  // namespace korvane::category
