#include <gtest/gtest.h>

#include <vector>

#include "common/dot.hpp"
#include "common/random.hpp"

namespace korvane::simd {
namespace {

TEST(Dot4, EachRowHasExactlyTheBitsOfDot) {
    for (const std::size_t n : {0u, 3u, 16u, 17u, 384u, 389u}) {
        std::uint64_t state = n + 1;
        const auto b = random::gaussian_vector(state, n);
        std::vector<std::vector<double>> rows;
        for (int q = 0; q < 4; ++q) rows.push_back(random::gaussian_vector(state, n));
        const double* a[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
        double out[4];
        dot4(a, b.data(), n, out);
        for (int q = 0; q < 4; ++q) EXPECT_EQ(out[q], dot(a[q], b.data(), n)) << n << " row " << q;
    }
}

TEST(DotTile, EachPairHasTheSameBitsInAnySlotOfTheTile) {
    for (const std::size_t n : {0u, 3u, 4u, 17u, 384u, 389u}) {
        std::uint64_t state = n + 7;
        std::vector<std::vector<double>> rows, items;
        for (int q = 0; q < 4; ++q) rows.push_back(random::gaussian_vector(state, n));
        for (int r = 0; r < 2; ++r) items.push_back(random::gaussian_vector(state, n));
        const double* a[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
        const double* b[2] = {items[0].data(), items[1].data()};
        double out[4][2];
        dot_tile(a, b, n, out);
        for (int q = 0; q < 4; ++q) {
            for (int r = 0; r < 2; ++r) {
                // The pair alone, in the last slots of a tile of repeats.
                const double* solo_a[4] = {a[(q + 1) % 4], a[(q + 2) % 4], a[(q + 3) % 4], a[q]};
                const double* solo_b[2] = {b[1 - r], b[r]};
                double solo[4][2];
                dot_tile(solo_a, solo_b, n, solo);
                EXPECT_EQ(out[q][r], solo[3][1]) << n << " pair " << q << r;
                EXPECT_NEAR(out[q][r], dot(a[q], b[r], n), 1e-12 * (1.0 + static_cast<double>(n))) << n;
            }
        }
    }
}

}  // namespace
}  // namespace korvane::simd
