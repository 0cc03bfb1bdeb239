/*
 * Groups item indices by label, then condenses one group into a summary. The summary holds the
 * mean embedding, that mean's projected point on the sphere, the mean angle of the members' sphere
 * positions around that point, and a cohesion derived from that angle. group_by_label yields the
 * names and ascending member lists that summarize_category takes one at a time, together with the
 * embeddings and item positions.
 */
#include "category/summary.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "geometry/distance.hpp"

namespace korvane::category {

CategoryGroups group_by_label(std::span<const std::string> labels, std::uint64_t min_size) {
    // Keys are views into `labels`, valid only during this call. The vectors hold one slot per
    // distinct label, in order of first appearance.
    std::unordered_map<std::string_view, std::size_t> slot_of;
    std::vector<std::string_view> first_seen;
    std::vector<std::vector<std::uint64_t>> members;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // A new label gets the next slot number; a repeat finds its existing slot. Example: labels
        // {b, a, b} give b → 0 and a → 1, with members {{0, 2}, {1}}.
        auto [it, inserted] = slot_of.try_emplace(labels[i], first_seen.size());
        if (inserted) {
            first_seen.push_back(labels[i]);
            members.emplace_back();
        }
        // Indices are appended in increasing i, which keeps every member list ascending.
        members[it->second].push_back(i);
    }
    CategoryGroups groups;
    groups.distinct = first_seen.size();
    for (std::size_t g = 0; g < first_seen.size(); ++g) {
        // A min_size of 0 or 1 keeps every group. Dropped groups still count in `distinct`.
        if (members[g].size() < min_size) continue;
        // Copies the view into an owned string, so the result does not refer to `labels`.
        groups.names.emplace_back(first_seen[g]);
        groups.members.push_back(std::move(members[g]));
    }
    return groups;
}

CategorySummary summarize_category(std::string name, std::vector<std::uint64_t> members, const RowsView& embeddings,
                                   std::span<const geometry::SphericalPoint> positions,
                                   const projection::ConfiguredProjection& projection) {
    CategorySummary s;
    s.name = std::move(name);
    // The first row fixes the dimension. Empty embeddings give an empty centroid.
    const std::size_t dim = embeddings.empty() ? 0 : embeddings[0].size();
    s.centroid.assign(dim, 0.0);
    for (std::uint64_t m : members) {
        const auto row = embeddings[m];
        // A row shorter than the first adds only its own values; extra values in a longer row are
        // ignored.
        const std::size_t n = std::min(row.size(), dim);
        for (std::size_t k = 0; k < n; ++k) s.centroid[k] += row[k];
    }
    // With no members the centroid stays all zeros instead of being divided by zero.
    if (!members.empty()) {
        const auto count = static_cast<double>(members.size());
        for (double& c : s.centroid) c /= count;
    }
    s.centroid_position = projection.project(s.centroid);

    // With fewer than two members the spread stays 0, so cohesion is 1.
    if (members.size() >= 2) {
        const geometry::Vec3 centre = geometry::unit_direction(s.centroid_position);
        double sum = 0.0;
        // The spread is measured between sphere positions, not between embeddings: each member's
        // position is compared with the projected centroid's direction.
        for (std::uint64_t m : members) sum += geometry::angle_between(geometry::unit_direction(positions[m]), centre);
        s.angular_spread = sum / static_cast<double>(members.size());
    }
    // Example: a spread of 0.5 rad gives cohesion 1 / 1.5 ≈ 0.667.
    s.cohesion = 1.0 / (1.0 + s.angular_spread);
    s.member_count = members.size();
    // Moved only after the count has been read from it.
    s.member_indices = std::move(members);
    return s;
}

}  // namespace korvane::category
