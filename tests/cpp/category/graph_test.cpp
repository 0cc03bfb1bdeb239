/*
 * Exercises build_graph and shortest_category_path on small category graphs whose weights and
 * confidences can be worked out by hand. The first tests feed summaries, a directed bridge map and
 * Voronoi cells into build_graph, then read both the sparse stored_edges and the full per-category
 * lists from edges(). The path tests skip build_graph: DiamondGraph writes stored_edges and
 * bridges directly, so route costs are fixed numbers. Only the search, the bridges listed per hop
 * and the confidence product are then under test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "category/graph.hpp"
#include "fixtures.hpp"

namespace korvane::category {
namespace {

// Angle between any two coordinate-axis directions, which is the angular distance of every edge in
// the first test.
constexpr double kHalfPi = 1.5707963267948966;

// Only the name and the centroid direction are set; every other summary field keeps its default.
CategorySummary at(std::string name, geometry::SphericalPoint p) {
    CategorySummary s;
    s.name = std::move(name);
    s.centroid_position = p;
    return s;
}

using testing::bridge;
using testing::cell;

// Targets in list order, so comparing against a vector also checks how the edges are sorted.
std::vector<std::uint64_t> targets(const std::vector<CategoryEdge>& edges) {
    std::vector<std::uint64_t> out;
    for (const auto& e : edges) out.push_back(e.target);
    return out;
}

TEST(BuildEdges, WeightsFromDistanceBridgesAndVoronoiAdjacency) {
    using testing::direction;
    // Three centroids on the x, y and z axes, each pair pi/2 apart, so only bridges and Voronoi
    // adjacency make the weights differ.
    const std::vector<CategorySummary> summaries = {at("x", direction(1, 0, 0)), at("y", direction(0, 1, 0)),
                                                    at("z", direction(0, 0, 1))};
    BridgeMap bridges;
    // Bridges are keyed by the ordered pair: {0, 1} lowers the 0 -> 1 edge only, and 1 -> 0 stays
    // unbridged.
    bridges[{0, 1}] = {bridge(4, 0, 1, 0.6), bridge(2, 0, 1, 0.2)};
    // Only cells 0 and 2 list each other, so 0-2 is the one bordering pair; cell 1 borders
    // nothing.
    const std::vector<geometry::VoronoiCell> cells = {cell(0, {2}), cell(1, {}), cell(2, {0})};
    const CategoryGraph graph = build_graph(summaries, bridges, cells);
    std::vector<std::vector<CategoryEdge>> adjacency;
    // edges(i) gives the complete list towards every other category, filling in the pairs that
    // stored_edges leaves out.
    for (std::uint64_t i = 0; i < summaries.size(); ++i) adjacency.push_back(graph.edges(i));
    // Only the bridged and bordering edges are stored.
    EXPECT_EQ(targets(graph.stored_edges[0]), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(graph.stored_edges[1].empty());
    EXPECT_EQ(targets(graph.stored_edges[2]), (std::vector<std::uint64_t>{0}));
    ASSERT_EQ(adjacency.size(), 3u);
    // With three categories, each complete list holds exactly the two others.
    for (const auto& edges : adjacency) ASSERT_EQ(edges.size(), 2u);

    // 0 -> 1: two bridges of mean 0.4 divide by 1.8; 0 -> 2: Voronoi neighbours, x 0.8.
    EXPECT_EQ(targets(adjacency[0]), (std::vector<std::uint64_t>{1, 2}));
    // Order check: pi/2 / 1.8 = 0.873 is below the bordering edge's 0.8 x pi/2 = 1.257, which is
    // why target 1 comes first.
    const auto& e01 = adjacency[0][0];
    EXPECT_NEAR(e01.angular_distance, kHalfPi, 1e-15);
    EXPECT_EQ(e01.bridge_count, 2u);
    EXPECT_EQ(e01.max_bridge_strength, 0.6);
    EXPECT_NEAR(e01.mean_bridge_strength, 0.4, 1e-15);
    EXPECT_NEAR(e01.weight, kHalfPi / 1.8, 1e-15);
    const auto& e02 = adjacency[0][1];
    EXPECT_EQ(e02.bridge_count, 0u);
    EXPECT_EQ(e02.max_bridge_strength, 0.0);
    EXPECT_EQ(e02.mean_bridge_strength, 0.0);
    EXPECT_NEAR(e02.weight, 0.8 * kHalfPi, 1e-15);

    // Equal weights keep ascending targets; direction matters for bridges.
    EXPECT_EQ(targets(adjacency[1]), (std::vector<std::uint64_t>{0, 2}));
    // Category 1 has no bridges out and no Voronoi neighbour, so both of its edges weigh a plain
    // pi/2.
    EXPECT_NEAR(adjacency[1][0].weight, kHalfPi, 1e-15);
    EXPECT_EQ(adjacency[1][0].bridge_count, 0u);
    EXPECT_EQ(targets(adjacency[2]), (std::vector<std::uint64_t>{0, 1}));
    // 2 -> 0 (1.257) sorts before 2 -> 1 (1.571) because the border discount applies in both
    // directions, while only 0 -> 1 carries bridges.
    EXPECT_NEAR(adjacency[2][0].weight, 0.8 * kHalfPi, 1e-15);

    // The distance matrix is symmetric.
    for (std::size_t i = 0; i < 3; ++i)
        for (const auto& e : adjacency[i])
            for (const auto& back : adjacency[e.target])
                if (back.target == i) {
                    // Exact equality: both directions must produce the same distance to the last
                    // bit.
                    EXPECT_EQ(back.angular_distance, e.angular_distance);
                }
}

TEST(BuildEdges, NoCategoriesAndOneCategory) {
    // No summaries gives no edge lists at all; one summary gives a single list that stays empty,
    // since there is no other category to link to.
    EXPECT_TRUE(build_graph({}, {}, {}).stored_edges.empty());
    const std::vector<CategorySummary> one = {at("x", testing::direction(1, 0, 0))};
    const CategoryGraph graph = build_graph(one, {}, {});
    ASSERT_EQ(graph.stored_edges.size(), 1u);
    EXPECT_TRUE(graph.edges(0).empty());
}

// Sets only target, weight and max_bridge_strength; the max strengths passed in DiamondGraph match
// the strongest bridge of each bridged pair.
CategoryEdge edge(std::uint64_t target, double weight, double max_strength = 0.0) {
    CategoryEdge e;
    e.target = target;
    e.weight = weight;
    e.max_bridge_strength = max_strength;
    return e;
}

// 0 -1-> 1 -1-> 2 -1-> 3 beats 0 -> 3 (10), 0 -> 2 (4) and 1 -> 3 (5).
struct DiamondGraph {
    CategoryGraph graph;
    // Centroids stay default, so the expected costs come from the stored weights alone.
    std::vector<CategorySummary> summaries = {at("p", {}), at("q", {}), at("r", {}), at("s", {})};
    // Territorial factors per category; the 0.25 at category 2 scales the 1 -> 2 hop through
    // sqrt(1 x 0.25) = 0.5.
    std::vector<double> factors = {1.0, 1.0, 0.25, 1.0};
    // Voronoi cells form a chain 0-1-2-3, so every hop of the cheapest route borders its next
    // category and earns the 1.2 factor.
    std::vector<geometry::VoronoiCell> cells = {cell(0, {1}), cell(1, {0, 2}), cell(2, {1, 3}), cell(3, {2})};
    DiamondGraph() {
        graph.stored_edges = {
            {edge(1, 1.0, 0.5), edge(2, 4.0), edge(3, 10.0)},
            {edge(2, 1.0, 3.0), edge(0, 1.0), edge(3, 5.0)},
            {edge(3, 1.0), edge(0, 4.0), edge(1, 9.0)},
            {edge(0, 10.0), edge(1, 5.0), edge(2, 1.0)},
        };
        // Five bridges 0 -> 1 for items 10 to 14, with strengths 0.5, 0.4, 0.3, 0.2 and 0.1, more
        // than a single hop lists.
        for (std::uint64_t i = 0; i < 5; ++i) graph.bridges[{0, 1}].push_back(bridge(10 + i, 0, 1, 0.5 - 0.1 * i));
        // A single bridge 1 -> 2 whose strength of 3.0 is above 1, so its hop shows the confidence
        // cap.
        graph.bridges[{1, 2}] = {bridge(20, 1, 2, 3.0)};
    }
};

TEST(ShortestCategoryPath, FollowsCheapestChainWithHopConfidences) {
    DiamondGraph g;
    const auto path = shortest_category_path(g.graph, g.summaries, g.factors, g.cells, 0, 3);
    ASSERT_TRUE(path.has_value());
    ASSERT_EQ(path->steps.size(), 4u);
    const std::vector<std::string> names = {"p", "q", "r", "s"};
    for (std::size_t s = 0; s < 4; ++s) {
        EXPECT_EQ(path->steps[s].category_index, s);
        EXPECT_EQ(path->steps[s].category_name, names[s]);
        // Cumulative distance counts the cost up to and including each step: 0, 1, 2, 3.
        EXPECT_EQ(path->steps[s].cumulative_distance, static_cast<double>(s));
    }
    EXPECT_EQ(path->total_distance, 3.0);

    // Three strongest of the five bridges 0 -> 1.
    const auto& first = path->steps[0].bridges_to_next;
    ASSERT_EQ(first.size(), 3u);
    // Bridges are listed by descending strength: 0.5, 0.4 and 0.3 belong to items 10, 11 and 12.
    EXPECT_EQ(first[0].item_index, 10u);
    EXPECT_EQ(first[2].item_index, 12u);
    EXPECT_EQ(path->steps[1].bridges_to_next.size(), 1u);
    EXPECT_TRUE(path->steps[2].bridges_to_next.empty());
    EXPECT_TRUE(path->steps[3].bridges_to_next.empty());

    // 0 -> 1: 0.5 x 1 x 1.2 (neighbours); 1 -> 2: 3.0 x sqrt(0.25) x 1.2 capped at 1;
    // 2 -> 3: no bridges, floored at 0.01 in the product.
    EXPECT_NEAR(path->steps[0].hop_confidence, 0.6, 1e-15);
    EXPECT_EQ(path->steps[1].hop_confidence, 1.0);
    // A hop without bridges reports 0 in its own step; the 0.01 floor only enters path_confidence,
    // so the whole path is not zeroed.
    EXPECT_EQ(path->steps[2].hop_confidence, 0.0);
    // The last step has no next hop; its 0 is not multiplied in, since the product below has only
    // three factors.
    EXPECT_EQ(path->steps[3].hop_confidence, 0.0);
    EXPECT_NEAR(path->path_confidence, 0.6 * 1.0 * 0.01, 1e-15);
}

TEST(ShortestCategoryPath, SameCategoryAndUnreachable) {
    DiamondGraph g;
    // A path from a category to itself is a single step with zero distance and full confidence.
    const auto self = shortest_category_path(g.graph, g.summaries, g.factors, g.cells, 2, 2);
    ASSERT_TRUE(self.has_value());
    ASSERT_EQ(self->steps.size(), 1u);
    EXPECT_EQ(self->steps[0].category_name, "r");
    EXPECT_TRUE(self->steps[0].bridges_to_next.empty());
    EXPECT_EQ(self->total_distance, 0.0);
    EXPECT_EQ(self->path_confidence, 1.0);

    // Cut every edge into 3.
    for (auto& edges : g.graph.stored_edges)
        std::erase_if(edges, [](const CategoryEdge& e) { return e.target == 3; });
    // Once no edge reaches 3, the search reports no path instead of a partial one.
    EXPECT_FALSE(shortest_category_path(g.graph, g.summaries, g.factors, g.cells, 0, 3).has_value());
    // Index 7 is past the four categories, which also gives no path.
    EXPECT_FALSE(shortest_category_path(g.graph, g.summaries, g.factors, g.cells, 0, 7).has_value());
}

TEST(ShortestCategoryPath, ReverseDirectionUsesItsOwnEdges) {
    DiamondGraph g;
    // 3 -> 2 (1) -> 0 (4) = 5 equals 3 -> 1 (5) and beats 3 -> 0 (10); 3 -> 2 -> 1 costs 10.
    const auto path = shortest_category_path(g.graph, g.summaries, g.factors, g.cells, 3, 0);
    ASSERT_TRUE(path.has_value());
    // The cost comes from the rows of 3 and 2, not from the forward edges mirrored.
    EXPECT_EQ(path->total_distance, 5.0);
    EXPECT_EQ(path->steps.front().category_index, 3u);
    EXPECT_EQ(path->steps.back().category_index, 0u);
    // Every hop of the reverse route is unbridged.
    EXPECT_NEAR(path->path_confidence, std::pow(0.01, path->steps.size() - 1), 1e-18);
}

}  // namespace
}  // namespace korvane::category
