/*
 * For each pair of categories joined by bridges in either direction, reports how those bridges
 * lean between the two centroids. It also reports whether a third centroid lies closer to the
 * pair's midpoint than the pair itself does. Pairs are visited with a < b, so reports come out
 * ordered by a and then by b, and pairs without bridges get no report.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "category/index_pair.hpp"
#include "geometry/distance.hpp"
#include "geometry/interpolation.hpp"
#include "navigator/navigator.hpp"

namespace korvane::navigator {
namespace {

struct Leaning {
    std::uint64_t a = 0, b = 0, bisector = 0;
};

const std::vector<category::BridgeItem>* bridges_of(const category::BridgeMap& bridges, std::uint64_t from,
                                                    std::uint64_t to) {
    const auto found = bridges.find(category::IndexPair{from, to});
    return found == bridges.end() ? nullptr : &found->second;
}

// A bridge leans towards the centroid it is more similar to; exact ties (or NaN) sit on the
// bisector.
void count_leaning(const std::vector<category::BridgeItem>* items, bool source_is_a, Leaning& out) {
    if (!items) return;
    for (const auto& bridge : *items) {
        // source_is_a swaps the two affinities, so the counts always refer to the pair's a and b
        // whichever direction the map stores.
        const double to_a = source_is_a ? bridge.affinity_to_source : bridge.affinity_to_target;
        const double to_b = source_is_a ? bridge.affinity_to_target : bridge.affinity_to_source;
        if (to_a > to_b) {
            ++out.a;
        } else if (to_b > to_a) {
            ++out.b;
        } else {
            ++out.bisector;
        }
    }
}

}  // namespace

std::vector<LuneReport> lune_analysis(LayerView layer) {
    const std::size_t c = layer.summaries.size();
    std::vector<LuneReport> lunes;
    // With an empty bridge map, every pair would be skipped below anyway.
    if (c == 0 || layer.graph.bridges.empty()) return lunes;
    for (std::size_t a = 0; a < c; ++a) {
        for (std::size_t b = a + 1; b < c; ++b) {
            Leaning leaning;
            count_leaning(bridges_of(layer.graph.bridges, a, b), true, leaning);
            count_leaning(bridges_of(layer.graph.bridges, b, a), false, leaning);
            const std::uint64_t total = leaning.a + leaning.b + leaning.bisector;
            if (total == 0) continue;

            const auto& ca = layer.summaries[a].centroid_position;
            const auto& cb = layer.summaries[b].centroid_position;
            const geometry::SphericalPoint midpoint = geometry::slerp(ca, cb, 0.5);
            double nearest_other = std::numeric_limits<double>::infinity();
            for (std::size_t k = 0; k < c; ++k) {
                if (k == a || k == b) continue;
                nearest_other =
                    std::min(nearest_other, geometry::angular_distance(midpoint, layer.summaries[k].centroid_position));
            }
            // The midpoint is equidistant in principle; the smaller of its two distances is taken.
            const double to_pair =
                std::min(geometry::angular_distance(midpoint, ca), geometry::angular_distance(midpoint, cb));
            const bool third_exists = c > 2;

            LuneReport lune;
            lune.category_a = layer.summaries[a].name;
            lune.category_b = layer.summaries[b].name;
            lune.a_leaning_count = leaning.a;
            lune.b_leaning_count = leaning.b;
            lune.on_bisector_count = leaning.bisector;
            const std::uint64_t gap = leaning.a > leaning.b ? leaning.a - leaning.b : leaning.b - leaning.a;
            // Bisector bridges count in the total but on neither side: 3 towards a, 1 towards b
            // and 1 on the bisector give 2 / 5 = 0.4.
            lune.asymmetry = static_cast<double>(gap) / static_cast<double>(total);
            // With only two categories nearest_other stays infinite and the intrusion is 0.
            // Otherwise it is how much closer the nearest third centroid is to the midpoint than
            // the pair.
            lune.midpoint_intrusion = third_exists && nearest_other < to_pair ? to_pair - nearest_other : 0.0;
            lunes.push_back(std::move(lune));
        }
    }
    return lunes;
}

}  // namespace korvane::navigator
