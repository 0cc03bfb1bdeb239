/*
 * Checks DirectionTree queries against brute force over random unit directions from a fixed-seed
 * Lcg64. top_two must match a linear scan exactly, including ties between duplicate directions and
 * sets with NaN directions. candidates_above may return extra indices, but it must list every
 * direction whose product with the probe reaches the bound, and it must list far fewer than all of
 * them when the bound is narrow.
 */
#include "geometry/direction_tree.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/random.hpp"

namespace korvane::geometry {
namespace {

using Dir = std::array<double, 3>;

// The scan the tree stands in for: strictly greater products win, so ties keep the lower index.
DirectionTree::TopTwo scan_top_two(const std::vector<Dir>& dirs, const Dir& p) {
    DirectionTree::TopTwo top;
    for (std::size_t k = 0; k < dirs.size(); ++k) {
        const double d = p[0] * dirs[k][0] + p[1] * dirs[k][1] + p[2] * dirs[k][2];
        // A NaN product compares false here, so a NaN direction is never picked by the scan.
        if (d > top.best_dot) {
            top.second = top.best;
            top.second_dot = top.best_dot;
            top.best = k;
            top.best_dot = d;
        } else if (d > top.second_dot) {
            top.second = k;
            top.second_dot = d;
        }
    }
    return top;
}

std::vector<Dir> random_directions(std::size_t n, std::uint64_t seed) {
    random::Lcg64 rng{seed};
    std::vector<Dir> out(n);
    for (auto& d : out) d = rng.random_direction();
    return out;
}

TEST(DirectionTree, TopTwoMatchesTheScanWithTiesAndNonFiniteDirections) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Dir> many = random_directions(500, 11);
    // Exact duplicates at other indices: ties the scan settles by index.
    for (std::size_t k = 0; k < 60; ++k) many.push_back(many[k * 7]);
    many.push_back({nan, 0.0, 1.0});
    // The sets are a single direction, three equal directions where only index order decides, a
    // fully NaN direction placed first, and the large set.
    const std::vector<std::vector<Dir>> sets = {
        {{1, 0, 0}},
        {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}},
        {{nan, nan, nan}, {1, 0, 0}, {0, 1, 0}},
        many,
    };
    const std::vector<Dir> probes = random_directions(2000, 12);
    for (std::size_t s = 0; s < sets.size(); ++s) {
        const DirectionTree tree(sets[s]);
        for (const Dir& p : probes) {
            const auto want = scan_top_two(sets[s], p);
            const auto got = tree.top_two(p);
            ASSERT_EQ(got.best, want.best) << "set " << s;
            ASSERT_EQ(got.second, want.second) << "set " << s;
        }
        // A probe equal to a stored direction, the tightest tie.
        const auto want = scan_top_two(sets[s], sets[s].back());
        EXPECT_EQ(tree.top_two(sets[s].back()).best, want.best) << "set " << s;
    }
}

TEST(DirectionTree, CandidatesAboveHoldEveryDirectionThatReachesTheBound) {
    const std::vector<Dir> dirs = random_directions(3000, 21);
    const DirectionTree tree(dirs);
    // A bound of -1 must list every finite direction, and a bound of 1.0 only those whose product
    // rounds to at least 1.
    for (const double min_dot : {-1.0, 0.0, 0.9, 0.999, 1.0}) {
        for (const Dir& p : random_directions(50, 22)) {
            std::vector<std::size_t> found;
            tree.candidates_above(p, min_dot, found);
            std::vector<unsigned char> listed(dirs.size(), 0);
            for (const std::size_t k : found) listed[k] = 1;
            for (std::size_t k = 0; k < dirs.size(); ++k) {
                // tree.dot is the reference, so the check uses the tree's own arithmetic for the
                // product.
                if (tree.dot(k, p) < min_dot) continue;
                ASSERT_TRUE(listed[k]) << k << " at " << min_dot;
            }
            // Pruning works: far fewer candidates than directions for a narrow bound.
            if (min_dot >= 0.9) {
                // The cap is 3000 / 4 = 750. A cap of dot >= 0.9 covers (1 - 0.9) / 2 = 5% of the
                // sphere, about 150 of 3000 uniform directions, and narrower bounds cover fewer.
                EXPECT_LT(found.size(), dirs.size() / 4);
            }
        }
    }
}

}  // namespace
}  // namespace korvane::geometry
