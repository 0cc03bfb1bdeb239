#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "common/parallel.hpp"
#include "geometry/distance.hpp"
#include "geometry/regions.hpp"
#include "navigator/navigator.hpp"

namespace korvane::navigator {
namespace {

constexpr std::size_t kItemGrain = 4096;

// Dot products this far below cos(radius) cannot be within the radius, whatever the rounding
// of the angle; everything closer is decided by the exact angle test.
constexpr double kDotMargin = 1e-9;

geometry::SphericalPoint antipode_of(const geometry::SphericalPoint& p) {
    return {p.r, std::fmod(p.theta + geometry::kPi, geometry::kTwoPi), geometry::kPi - p.phi};
}

// region_coherence of a cap holding `inside` of `total` points, without a second pass.
double coherence_from_count(std::size_t inside, std::size_t total, double radius) {
    if (radius <= 0.0 || total == 0) return 0.0;
    const double cap_share = geometry::cap_area(radius) / geometry::kFourPi;
    if (cap_share < geometry::kEpsilon) return 0.0;
    return (static_cast<double>(inside) / static_cast<double>(total)) / cap_share;
}

// The most frequent label; ties go to the label met first in nearest-first order.
std::optional<std::string> dominant_label(const std::vector<AntipodalItem>& items) {
    if (items.empty()) return std::nullopt;
    std::unordered_map<std::string_view, std::size_t> counts;
    std::string_view best;
    std::size_t best_count = 0;
    for (const auto& item : items) {
        const std::size_t c = ++counts[item.category];
        if (c > best_count) {
            best_count = c;
            best = item.category;
        }
    }
    // A later label can only overtake by strictly exceeding, so equal counts keep the first.
    return std::string(best);
}

}  // namespace

std::vector<AntipodalReport> antipodal_analysis(LayerView layer, std::span<const geometry::SphericalPoint> positions,
                                                std::span<const std::string> labels, double radius) {
    const std::size_t n = positions.size();
    std::vector<geometry::Vec3> units(n);
    parallel::for_each_chunk(n, kItemGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) units[i] = geometry::unit_direction(positions[i]);
    });
    const bool everything_near = radius >= geometry::kPi;
    const double min_dot = std::cos(radius) - kDotMargin;
    static const std::string kUnlabelled = "unknown";

    std::vector<AntipodalReport> reports(layer.summaries.size());
    // One category per chunk; each writes only its own report.
    parallel::for_each_chunk(reports.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            AntipodalReport& report = reports[c];
            const auto& summary = layer.summaries[c];
            report.category_name = summary.name;
            report.centroid = summary.centroid_position;
            report.antipode = antipode_of(summary.centroid_position);
            const geometry::Vec3 target = geometry::unit_direction(report.antipode);
            for (std::size_t i = 0; i < n; ++i) {
                if (!everything_near && geometry::dot(target, units[i]) < min_dot) continue;
                const double angle = geometry::angle_between(target, units[i]);
                if (!(angle <= radius)) continue;
                report.items.push_back({i < labels.size() ? labels[i] : kUnlabelled, i, angle});
            }
            std::stable_sort(report.items.begin(), report.items.end(),
                             [](const AntipodalItem& a, const AntipodalItem& b) { return a.distance < b.distance; });
            report.antipodal_coherence = coherence_from_count(report.items.size(), n, radius);
            report.dominant_antipodal_category = dominant_label(report.items);
        }
    });
    return reports;
}

}  // namespace korvane::navigator
