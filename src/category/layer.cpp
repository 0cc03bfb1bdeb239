/*
 * Builds a CategoryLayer from labelled, projected rows and answers queries over it. The build runs
 * in a fixed order, because each step reads what the one before wrote: it groups labels into
 * categories, summarizes each category, derives the spatial record from centroids and spreads,
 * then detects bridges and builds the graph, then fits the inner spheres for categories and for
 * domain groups. The queries resolve a name through name_to_index_ and then read the graph, the
 * summaries, the spheres or directions_.
 */
#include "category/layer.hpp"

#include <algorithm>
#include <cmath>

#include "category/check.hpp"
#include "category/territory.hpp"
#include "common/parallel.hpp"
#include "geometry/distance.hpp"

namespace korvane::category {
namespace {

// One fit per non-empty subset, keyed by its position; fits run side by side, each on its own
// slot, so the spheres do not depend on the thread count.
InnerSphereMap fit_inner_spheres(const std::vector<std::vector<std::uint64_t>>& subsets, const RowsView& embeddings,
                                 const projection::ConfiguredProjection& projection,
                                 const config::InnerSphereConfig& config, InnerFitCache* shared,
                                 const KnownRows& known) {
    // Entries are taken here, before the parallel loop, because entries_for may insert into the
    // cache's map. Without a cache every entry is null, and each fit works on its own local
    // InnerFit.
    const std::vector<InnerFit*> entries =
        shared ? shared->entries_for(subsets, config) : std::vector<InnerFit*>(subsets.size(), nullptr);
    std::vector<std::optional<InnerSphere>> fitted(subsets.size());
    // With a grain of 1, each subset can be handed to a thread on its own.
    parallel::for_each_chunk(subsets.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (!subsets[i].empty()) fitted[i] = fit_inner_sphere(subsets[i], embeddings, projection, config, entries[i], known);
    });
    // A subset that was empty or whose fit was refused gets no key, so a missing key means no
    // inner sphere. The key is the category index or the group index.
    InnerSphereMap spheres;
    for (std::size_t i = 0; i < fitted.size(); ++i)
        if (fitted[i]) spheres.emplace(i, std::move(*fitted[i]));
    return spheres;
}

}  // namespace

CategoryLayer CategoryLayer::build_with_config(std::span<const std::string> categories, const RowsView& embeddings,
                                               std::span<const geometry::SphericalPoint> positions, double evr,
                                               const projection::ConfiguredProjection& projection,
                                               const config::PipelineConfig& config, InnerFitCache* inner_fits,
                                               const KnownRows& known) {
    // require aborts on a mismatch, so every later index into positions or embeddings is in range.
    require(categories.size() == embeddings.size() && embeddings.size() == positions.size(),
            "categories, embeddings and positions must have matching length");
    CategoryLayer layer;
    layer.positions_.assign(positions.begin(), positions.end());
    layer.directions_.reserve(positions.size());
    for (const auto& p : positions) layer.directions_.push_back(geometry::unit_direction(p));

    CategoryGroups groups = group_by_label(categories, config.min_category_size);
    const LabelCount labels{groups.distinct, config.min_category_size};
    const std::size_t count = groups.names.size();
    // The names are indexed before the loop below moves them out of groups.
    for (std::size_t c = 0; c < count; ++c) layer.name_to_index_.emplace(groups.names[c], c);
    // Categories are independent and each writes its own slot: parallel and still bit-identical.
    layer.summaries_.resize(count);
    parallel::for_each_chunk(count, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c)
            layer.summaries_[c] = summarize_category(std::move(groups.names[c]), std::move(groups.members[c]),
                                                     embeddings, positions, projection);
    });
    auto& summaries = layer.summaries_;

    std::vector<geometry::SphericalPoint> centres(count);
    std::vector<double> spreads(count);
    for (std::size_t c = 0; c < count; ++c) {
        centres[c] = summaries[c].centroid_position;
        spreads[c] = summaries[c].angular_spread;
    }
    // Summaries must be complete here, since the spatial record is built from their centroids and
    // spreads.
    layer.spatial_ = SpatialQuality::compute_with_config(centres, spreads, config, evr);
    auto& spatial = layer.spatial_;
    for (std::size_t c = 0; c < count; ++c) {
        auto& s = summaries[c];
        s.cap_area = spatial.cap_areas[c];
        s.territorial_factor = spatial.territorial_factors[c];
        // A category without a Voronoi cell gets area 0. Density is left at 0 when the area is at
        // or below 1e-15, for example 40 members over 0.5 gives 80.
        s.voronoi_area = c < spatial.voronoi_cells.size() ? spatial.voronoi_cells[c].area : 0.0;
        s.density = s.voronoi_area > 1e-15 ? static_cast<double>(s.member_count) / s.voronoi_area : 0.0;
    }

    // Bridges are classified in place and then moved into the graph, so the layer keeps them only
    // through graph_.bridges.
    BridgeMap bridges = detect_bridges(embeddings, summaries, spatial.territorial_factors, spatial.bridge_threshold);
    classify_bridges(bridges, spatial.territorial_factors, spatial.evr, config.bridges);
    layer.graph_ = build_graph(summaries, std::move(bridges), spatial.voronoi_cells);

    // Unbridged edges add nothing to the sum but count in the mean: every category has C - 1.
    for (std::size_t c = 0; c < count && count > 1; ++c) {
        double sum = 0.0;
        for (const auto& e : layer.graph_.stored_edges[c])
            sum += pair_territorial(spatial.territorial_factors, c, e.target) * e.mean_bridge_strength;
        summaries[c].bridge_quality = sum / static_cast<double>(count - 1);
    }
    spatial.set_bridge_quality_matrix(layer.graph_);

    const auto& inner = config.inner_sphere;
    // Subsets below min_size stay empty, so fit_inner_spheres skips them and the cache gives them
    // no entry.
    std::vector<std::vector<std::uint64_t>> subsets(count);
    for (std::size_t c = 0; c < count; ++c)
        if (summaries[c].member_count >= inner.min_size) subsets[c] = summaries[c].member_indices;
    layer.inner_spheres_ = fit_inner_spheres(subsets, embeddings, projection, inner, inner_fits, known);

    layer.domain_groups_ = detect_domain_groups(summaries, spatial, config.routing.num_domain_groups, labels);

    // Each group's subset is its categories' member lists joined in order. The cache keys by
    // subset content, so a group whose members match an earlier fitted subset reuses that fit.
    if (layer.domain_groups_.size() >= 2) {
        std::vector<std::vector<std::uint64_t>> items(layer.domain_groups_.size());
        for (std::size_t g = 0; g < items.size(); ++g) {
            for (std::uint64_t c : layer.domain_groups_[g].member_categories)
                items[g].insert(items[g].end(), summaries[c].member_indices.begin(), summaries[c].member_indices.end());
            if (items[g].size() < inner.min_size) items[g].clear();
        }
        layer.group_inner_spheres_ = fit_inner_spheres(items, embeddings, projection, inner, inner_fits, known);
    }
    return layer;
}

// The transparent hash and equal_to<> let a string_view look up std::string keys without building
// a string.
std::optional<std::uint64_t> CategoryLayer::category_index(std::string_view name) const {
    const auto it = name_to_index_.find(name);
    if (it == name_to_index_.end()) return std::nullopt;
    return it->second;
}

std::optional<CategoryPath> CategoryLayer::category_path(std::string_view source, std::string_view target) const {
    const auto s = category_index(source);
    const auto t = category_index(target);
    if (!s || !t) return std::nullopt;
    return shortest_category_path(graph_, summaries_, spatial_.territorial_factors, spatial_.voronoi_cells, *s, *t);
}

// graph_.edges returns every other category, plain edges included, so k is capped at C - 1. The
// references point into summaries_ and stay valid as long as the layer does.
std::vector<std::reference_wrapper<const CategorySummary>> CategoryLayer::category_neighbors(std::string_view name,
                                                                                             std::size_t k) const {
    std::vector<std::reference_wrapper<const CategorySummary>> out;
    const auto index = category_index(name);
    if (!index) return out;
    if (k == 0) return out;
    const auto edges = graph_.edges(*index);
    const std::size_t n = std::min(k, edges.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(summaries_[edges[i].target]);
    return out;
}

// The fallback compares the query, projected with `global`, against directions_ taken from the
// build's positions. Its hits carry used_inner_sphere false.
std::vector<DrillDownHit> CategoryLayer::drill_down_with_projection(std::string_view name,
                                                                    std::span<const double> query,
                                                                    const projection::ConfiguredProjection& global,
                                                                    std::size_t k) const {
    const auto index = category_index(name);
    if (!index || k == 0) return {};
    if (const auto it = inner_spheres_.find(*index); it != inner_spheres_.end())
        return drill_down_sphere(it->second, query, k);

    const geometry::Vec3 q = geometry::unit_direction(global.project(query));
    const auto& members = summaries_[*index].member_indices;
    return nearest_by_angle(q, members, [&](std::size_t i) -> const geometry::Vec3& {
        return directions_[members[i]];
    }, false, k);
}

// `group` is a position in domain_groups_. There are no group spheres when fewer than two groups
// were found or a group is below min_size.
std::vector<DrillDownHit> CategoryLayer::drill_down_group(std::uint64_t group, std::span<const double> query,
                                                          std::size_t k) const {
    const auto it = group_inner_spheres_.find(group);
    if (it == group_inner_spheres_.end()) return {};
    return drill_down_sphere(it->second, query, k);
}

std::vector<InnerSphereReport> CategoryLayer::inner_sphere_stats() const {
    std::vector<InnerSphereReport> reports;
    reports.reserve(inner_spheres_.size());
    for (const auto& [index, sphere] : inner_spheres_)
        reports.push_back({summaries_[index].name, index, sphere.member_indices.size(),
                           std::string(sphere.projection.display_name()), sphere.inner_evr, sphere.global_subset_evr,
                           sphere.evr_improvement});
    // Iteration order of the unordered_map is unspecified, so the reports are sorted to give a
    // stable order.
    std::sort(reports.begin(), reports.end(),
              [](const InnerSphereReport& a, const InnerSphereReport& b) { return a.category_index < b.category_index; });
    return reports;
}

}  // namespace korvane::category
