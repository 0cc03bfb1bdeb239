// The requests a built pipeline answers through its one query entry point, and their results.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "category/graph.hpp"
#include "category/inner_sphere.hpp"
#include "category/summary.hpp"
#include "pipeline/results.hpp"

namespace korvane::pipeline {

// Each request's defaults are the defaults of the Python query methods, whose signatures are
// written from them.
namespace request {

struct Nearest {
    std::size_t k = 5;
};
struct SimilarAbove {
    double min_cosine = 0.8;
};
struct ConceptPath {
    std::string source_id;
    std::string target_id;
    std::size_t graph_k = 10;
};
struct DetectGlobs {
    std::optional<std::size_t> k;  // absent: chosen by silhouette up to max_k
    std::size_t max_k = 10;
};
struct LocalManifold {
    std::size_t neighborhood_k = 10;
};
struct CategoryConceptPath {
    std::string source_category;
    std::string target_category;
};
struct CategoryNeighbors {
    std::string category;
    std::size_t k = 5;
};
struct DrillDown {
    std::string category;
    std::size_t k = 10;
};
struct CategoryStats {};

}  // namespace request

// Alternatives in this order; the result holds the alternative of the same index.
using PipelineQuery = std::variant<request::Nearest, request::SimilarAbove, request::ConceptPath,
                                   request::DetectGlobs, request::LocalManifold, request::CategoryConceptPath,
                                   request::CategoryNeighbors, request::DrillDown, request::CategoryStats>;

// Arguments of `request` that give no meaningful answer or would not finish over `items` items,
// as "argument 'graph_k' must be ..." (callers prefix the function). Checked before a query runs.
std::optional<std::string> check_query_bounds(const PipelineQuery& request, std::size_t items);

// Cost limits of those checks: a concept path's neighbour graph holds items × graph_k edges; a
// glob search runs k-means and a silhouette over all item pairs for every candidate count.
inline constexpr std::size_t kMaxGraphEdges = 5'000'000;
inline constexpr double kMaxGlobSearchWork = 2e9;
// Counts that always stay allowed, whatever the corpus size (the defaults are 10).
inline constexpr std::size_t kMinGraphKLimit = 10;
inline constexpr std::size_t kMinGlobCountLimit = 10;

// The largest `graph_k` and glob count a query over `items` items may ask for.
std::size_t graph_k_limit(std::size_t items);
std::size_t glob_count_limit(std::size_t items);

namespace output {

struct Nearest {
    std::vector<NearestResult> results;  // nearest first
    friend bool operator==(const Nearest&, const Nearest&) = default;
};
struct SimilarAbove {
    std::vector<NearestResult> results;  // scan order, not sorted by distance
    friend bool operator==(const SimilarAbove&, const SimilarAbove&) = default;
};
struct ConceptPath {
    std::optional<PathResult> path;  // absent when the items are not connected
    friend bool operator==(const ConceptPath&, const ConceptPath&) = default;
};
struct Globs {
    std::vector<GlobSummary> globs;
    friend bool operator==(const Globs&, const Globs&) = default;
};
struct Manifold {
    SlicingManifold manifold;
    friend bool operator==(const Manifold&, const Manifold&) = default;
};
struct CategoryPath {
    std::optional<category::CategoryPath> path;
    friend bool operator==(const CategoryPath&, const CategoryPath&) = default;
};
struct CategoryNeighbors {
    std::vector<category::CategorySummary> neighbors;  // cheapest edge first
    friend bool operator==(const CategoryNeighbors&, const CategoryNeighbors&) = default;
};
struct DrillDown {
    std::vector<category::DrillDownHit> hits;
    friend bool operator==(const DrillDown&, const DrillDown&) = default;
};
struct CategoryStats {
    std::vector<category::CategorySummary> summaries;  // layer order
    std::vector<category::InnerSphereReport> inner_spheres;
    friend bool operator==(const CategoryStats&, const CategoryStats&) = default;
};

}  // namespace output

using KorvaneOutput = std::variant<output::Nearest, output::SimilarAbove, output::ConceptPath, output::Globs,
                                   output::Manifold, output::CategoryPath, output::CategoryNeighbors,
                                   output::DrillDown, output::CategoryStats>;

// Category label of an item id: "s-" and an unsigned decimal (a leading '+' allowed) below
// `labels.size()` picks that item's label; anything else is "unknown".
std::string_view category_for_id(std::string_view id, std::span<const std::string> labels) noexcept;

}  // namespace korvane::pipeline
