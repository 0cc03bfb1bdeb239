/*
 * Builds a weighted category graph and finds lowest-weight routes through it. build_graph stores
 * edges only for pairs with bridges or a Voronoi border. Each stored edge is weighted by angular
 * distance, shortened by bordering and by summed bridge strength. Every other pair is an edge
 * weighted by its plain angle, produced on demand by append_plain_edges, so the graph is complete
 * without storing C² edges. shortest_category_path runs Dijkstra over both kinds, then scores each
 * hop from its strongest bridge, the pair territorial factor and bordering.
 */
#include "category/graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>

#include "category/float_order.hpp"
#include "category/territory.hpp"
#include "geometry/distance.hpp"

namespace korvane::category {
namespace {

// Bordering cuts an edge's weight to 80% and lifts its hop confidence by 20%; the 0.01 floor keeps
// a bridgeless hop from zeroing the path confidence product.
constexpr double kVoronoiWeightFactor = 0.8;
constexpr double kVoronoiConfidenceFactor = 1.2;
constexpr double kHopConfidenceFloor = 0.01;
constexpr std::size_t kBridgesPerStep = 3;


// Weights compare in IEEE total order so NaN still sorts consistently; equal weights fall back to
// ascending target, making every sorted edge list deterministic.
bool edge_order(const CategoryEdge& a, const CategoryEdge& b) {
    return total_less(a.weight, b.weight) || (!total_less(b.weight, a.weight) && a.target < b.target);
}

// The edges of `category` that are not stored, unsorted; `stored` marks the stored targets.
void append_plain_edges(const CategoryGraph& graph, std::uint64_t category, const std::vector<unsigned char>& stored,
                        std::vector<CategoryEdge>& out) {
    // `stored` needs one mark per category, as stored_marks gives; an out-of-range category gets
    // no plain edges.
    const std::size_t n = graph.directions.size();
    if (category >= n) return;
    for (std::size_t j = 0; j < n; ++j) {
        if (j == category || stored[j]) continue;
        CategoryEdge e;
        e.target = j;
        e.angular_distance = geometry::angle_between(graph.directions[category], graph.directions[j]);
        // 1.0 × d / (0 × 0.0 + 1.0), the weight of an unbridged, unbordered edge, is d itself.
        e.weight = e.angular_distance;
        out.push_back(e);
    }
}

std::vector<unsigned char> stored_marks(const CategoryGraph& graph, std::uint64_t category) {
    std::vector<unsigned char> marks(graph.directions.size(), 0);
    if (category < graph.stored_edges.size())
        for (const auto& e : graph.stored_edges[category])
            if (e.target < marks.size()) marks[e.target] = 1;
    return marks;
}

}  // namespace

// Stored edges plus a plain edge to every other unstored category, so each other category appears
// once, sorted by edge_order.
std::vector<CategoryEdge> CategoryGraph::edges(std::uint64_t category) const {
    std::vector<CategoryEdge> out;
    if (category < stored_edges.size()) out = stored_edges[category];
    append_plain_edges(*this, category, stored_marks(*this, category), out);
    std::sort(out.begin(), out.end(), edge_order);
    return out;
}

// All other categories plus any stored targets; sort and unique remove the overlap between the
// two.
std::vector<std::uint64_t> CategoryGraph::edge_targets(std::uint64_t category) const {
    std::vector<std::uint64_t> out;
    if (category < directions.size()) {
        out.reserve(directions.size() - 1);
        for (std::uint64_t j = 0; j < directions.size(); ++j)
            if (j != category) out.push_back(j);
    }
    if (category < stored_edges.size())
        for (const auto& e : stored_edges[category]) out.push_back(e.target);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

CategoryGraph build_graph(std::span<const CategorySummary> summaries, BridgeMap bridges,
                          std::span<const geometry::VoronoiCell> cells) {
    const std::size_t n = summaries.size();
    CategoryGraph graph;
    graph.directions.resize(n);
    for (std::size_t i = 0; i < n; ++i) graph.directions[i] = geometry::unit_direction(summaries[i].centroid_position);
    graph.stored_edges.resize(n);
    // Example: angle 0.6 between bordering categories with 2 bridges of mean strength 0.5 weighs
    // 0.8 × 0.6 / (2 × 0.5 + 1) = 0.24; with no bridges and no border it stays 0.6.
    const auto edge_to = [&](std::uint64_t i, std::uint64_t j) {
        CategoryEdge e;
        e.target = j;
        // Always from the lower index, so both directions of a pair carry the same distance.
        e.angular_distance = i < j ? geometry::angle_between(graph.directions[i], graph.directions[j])
                                   : geometry::angle_between(graph.directions[j], graph.directions[i]);
        if (auto it = bridges.find(IndexPair{i, j}); it != bridges.end() && !it->second.empty()) {
            const auto& list = it->second;
            double sum = 0.0;
            for (const auto& b : list) sum += b.bridge_strength;
            e.bridge_count = list.size();
            // The front is the maximum only when the list is sorted strongest first, as
            // classify_bridges leaves it.
            e.max_bridge_strength = list.front().bridge_strength;
            e.mean_bridge_strength = sum / static_cast<double>(list.size());
        }
        const double f = voronoi_neighbors(cells, i, j) ? kVoronoiWeightFactor : 1.0;
        e.weight = f * e.angular_distance / (static_cast<double>(e.bridge_count) * e.mean_bridge_strength + 1.0);
        return e;
    };
    // A bridged pair gets its edge from pair.first only; the reverse direction needs its own
    // bridge entry or a border, or else falls back to a plain edge.
    for (const auto& [pair, list] : bridges)
        if (!list.empty() && pair.first < n && pair.second < n && pair.first != pair.second)
            graph.stored_edges[pair.first].push_back(edge_to(pair.first, pair.second));
    // Bordering pairs without bridges still get a stored edge so the 0.8 factor applies; bridged
    // pairs were added above.
    for (std::size_t i = 0; i < n && i < cells.size(); ++i)
        for (const std::uint64_t j : cells[i].neighbors)
            if (j < n && j != i) {
                const auto it = bridges.find(IndexPair{i, j});
                if (it == bridges.end() || it->second.empty()) graph.stored_edges[i].push_back(edge_to(i, j));
            }
    for (auto& edges : graph.stored_edges) std::sort(edges.begin(), edges.end(), edge_order);
    // Moved only after every edge_to call, which reads bridges by reference, is done.
    graph.bridges = std::move(bridges);
    return graph;
}

std::optional<CategoryPath> shortest_category_path(const CategoryGraph& graph,
                                                   std::span<const CategorySummary> summaries,
                                                   std::span<const double> territorial_factors,
                                                   std::span<const geometry::VoronoiCell> cells, std::uint64_t source,
                                                   std::uint64_t target) {
    // n spans both tables, so a graph with stored edges but no directions can still be searched.
    const std::size_t n = std::max(graph.stored_edges.size(), graph.directions.size());
    if (source >= n || target >= n || source >= summaries.size() || target >= summaries.size()) return std::nullopt;
    if (source == target) {
        CategoryPath path;
        path.steps.push_back(CategoryPathStep{summaries[source].name, {}, source, 0.0, 0.0});
        path.total_distance = 0.0;
        path.path_confidence = 1.0;
        return path;
    }

    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
    std::vector<double> dist(n, kInf);
    std::vector<std::uint64_t> prev(n, kNone);
    using Entry = std::pair<double, std::uint64_t>;
    // Puts the smallest distance, in total order, on top of the queue.
    auto later = [](const Entry& a, const Entry& b) { return total_less(b.first, a.first); };
    std::priority_queue<Entry, std::vector<Entry>, decltype(later)> queue(later);
    std::vector<CategoryEdge> edges, improved;
    // Marker buffer reused per node: set for u's stored targets, then cleared, so no allocation
    // per visit.
    std::vector<unsigned char> stored(graph.directions.size(), 0);
    dist[source] = 0.0;
    queue.emplace(0.0, source);
    while (!queue.empty()) {
        const auto [d, u] = queue.top();
        queue.pop();
        // With non-negative weights the target's distance is settled once popped, so the rest of
        // the graph is left unsettled.
        if (u == target) break;
        // Skips outdated entries for a node whose distance improved after they were queued.
        if (d > dist[u]) continue;
        // Each target appears once among u's edges, so which edges improve does not depend on
        // their order; they enter the queue in edge-list order, as a walk down the list would.
        edges.clear();
        if (u < graph.stored_edges.size()) edges = graph.stored_edges[u];
        if (!graph.directions.empty()) {
            for (const auto& e : edges) stored[e.target] = 1;  // targets of build_graph's edges are in range
            append_plain_edges(graph, u, stored, edges);
            for (const auto& e : edges) stored[e.target] = 0;
        }
        improved.clear();
        for (const auto& e : edges) {
            const double candidate = d + e.weight;
            if (dist[e.target] > candidate) {
                dist[e.target] = candidate;
                prev[e.target] = u;
                improved.push_back(e);
            }
        }
        std::sort(improved.begin(), improved.end(), edge_order);
        for (const auto& e : improved) queue.emplace(d + e.weight, e.target);
    }
    if (dist[target] == kInf) return std::nullopt;

    std::vector<std::uint64_t> order;
    // Walks predecessors back from the target; the source has no predecessor, so the loop also
    // ends there.
    for (std::uint64_t c = target; c != kNone; c = prev[c]) {
        order.push_back(c);
        if (c == source) break;
    }
    std::reverse(order.begin(), order.end());

    CategoryPath path;
    path.steps.reserve(order.size());
    path.path_confidence = 1.0;
    for (std::size_t s = 0; s < order.size(); ++s) {
        const std::uint64_t c = order[s];
        // Each step carries the cumulative distance to reach it; the last step has no next hop and
        // keeps hop confidence 0.
        CategoryPathStep step{summaries[c].name, {}, c, dist[c], 0.0};
        if (s + 1 < order.size()) {
            const std::uint64_t next = order[s + 1];
            if (auto it = graph.bridges.find(IndexPair{c, next}); it != graph.bridges.end()) {
                const auto& list = it->second;
                // At most the first three bridges of the (c, next) list.
                step.bridges_to_next.assign(list.begin(),
                                            list.begin() + static_cast<std::ptrdiff_t>(
                                                               std::min(list.size(), kBridgesPerStep)));
            }
            // Only a stored edge can carry bridges.
            double strongest = 0.0;
            if (c < graph.stored_edges.size())
                for (const auto& e : graph.stored_edges[c])
                    if (e.target == next) {
                        strongest = e.max_bridge_strength;
                        break;
                    }
            const double v = voronoi_neighbors(cells, c, next) ? kVoronoiConfidenceFactor : 1.0;
            // Example: strongest bridge 0.6, pair territorial factor 0.9 and a border give 0.6 ×
            // 0.9 × 1.2 = 0.648; a hop along a plain edge has strength 0 and adds only the 0.01
            // floor to the product.
            step.hop_confidence =
                std::fmin(strongest * pair_territorial(territorial_factors, c, next) * v, 1.0);
            path.path_confidence *= std::fmax(step.hop_confidence, kHopConfidenceFloor);
        }
        path.steps.push_back(std::move(step));
    }
    path.total_distance = dist[target];
    return path;
}

}  // namespace korvane::category
