/*
 * Checks that the dot-product kernels agree bit for bit: dot4 with dot on each row, dot_tile
 * whatever slot a pair fills, every dot_block kernel with dot_tile, and dot_row on float rows with
 * dot_tile on widened copies. Lengths such as 0, 3, 17 and 389 exercise empty input and partial
 * tails. Inputs come from seeded gaussian_vector calls, so each run sees the same data.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/dot.hpp"
#include "common/random.hpp"
#include "common/simd.hpp"

namespace korvane::simd {
namespace {

TEST(Dot4, EachRowHasExactlyTheBitsOfDot) {
    for (const std::size_t n : {0u, 3u, 16u, 17u, 384u, 389u}) {
        // The seed depends on n, and each gaussian_vector call advances state, so b and the four
        // rows all differ.
        std::uint64_t state = n + 1;
        const auto b = random::gaussian_vector(state, n);
        std::vector<std::vector<double>> rows;
        for (int q = 0; q < 4; ++q) rows.push_back(random::gaussian_vector(state, n));
        const double* a[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
        double out[4];
        dot4(a, b.data(), n, out);
        // EXPECT_EQ demands identical bits, so dot4 must sum each row in the same order as dot.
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
                // Against plain dot only closeness is required, with a tolerance growing with n,
                // because the two may add in different orders.
                EXPECT_NEAR(out[q][r], dot(a[q], b[r], n), 1e-12 * (1.0 + static_cast<double>(n))) << n;
            }
        }
    }
}

// Rows with tails, fewer rows or items than a tile, and repeated rows: every product of a block,
// from either kernel, has the bits of the same pair in a dot_tile.
TEST(DotBlock, EveryKernelGivesEachPairTheBitsOfDotTile) {
    struct Case {
        std::size_t rows, items, n;
    };
    for (const Case c : {Case{1, 1, 0}, Case{1, 1, 3}, Case{3, 2, 4}, Case{9, 5, 17}, Case{17, 11, 384},
                         Case{8, 4, 389}, Case{2, 7, 2}}) {
        // The seed depends on the shape, so each case gets its own data.
        std::uint64_t state = c.rows * 131 + c.items * 7 + c.n;
        std::vector<double> values;
        for (std::size_t q = 0; q < c.rows; ++q) {
            // Every third row repeats the one before it.
            const auto row = q % 3 == 2 ? std::vector<double>(values.end() - static_cast<std::ptrdiff_t>(c.n), values.end())
                                        : random::gaussian_vector(state, c.n);
            values.insert(values.end(), row.begin(), row.end());
        }
        std::vector<std::vector<double>> items;
        for (std::size_t r = 0; r < c.items; ++r) items.push_back(random::gaussian_vector(state, c.n));
        std::vector<const double*> b;
        for (const auto& item : items) b.push_back(item.data());
        const DotPanel panel(values, c.rows, c.n);

        // narrow and wide start at -1, so an entry a kernel never writes fails the comparison.
        std::vector<double> narrow(c.rows * c.items, -1.0), wide(c.rows * c.items, -1.0), picked(c.rows * c.items);
        dot_block_narrow(panel, b.data(), c.items, narrow.data());
        dot_block(panel, b.data(), c.items, picked.data());
        // The wide kernel runs only where the CPU reports AVX-512.
        if (cpu_has_avx512()) dot_block_wide(panel, b.data(), c.items, wide.data());
        for (std::size_t q = 0; q < c.rows; ++q) {
            for (std::size_t r = 0; r < c.items; ++r) {
                // Filling every slot with the same pair makes tile[0][0] the reference bits for
                // that pair.
                const double* pair_a[4] = {panel.row(q), panel.row(q), panel.row(q), panel.row(q)};
                const double* pair_b[2] = {b[r], b[r]};
                double tile[4][2];
                dot_tile(pair_a, pair_b, c.n, tile);
                // Block output is row-major, one row of c.items products per panel row.
                const std::size_t at = q * c.items + r;
                EXPECT_EQ(narrow[at], tile[0][0]) << c.rows << "x" << c.items << "x" << c.n << " at " << q << "," << r;
                EXPECT_EQ(picked[at], tile[0][0]) << c.rows << "x" << c.items << "x" << c.n << " at " << q << "," << r;
                if (cpu_has_avx512()) {
                    EXPECT_EQ(wide[at], tile[0][0]) << c.rows << "x" << c.items << "x" << c.n << " at " << q << "," << r;
                }
            }
        }
    }
}

TEST(DotRow, SinglePrecisionRowsHaveTheBitsOfTheirWidenedCopies) {
    for (const std::size_t n : {0u, 1u, 3u, 4u, 16u, 17u, 384u, 389u}) {
        std::uint64_t state = n + 3;
        const auto a = random::gaussian_vector(state, n);
        std::vector<std::vector<float>> single;
        std::vector<std::vector<double>> wide;
        for (std::size_t r = 0; r < 5; ++r) {
            const auto values = random::gaussian_vector(state, n);
            single.emplace_back(values.begin(), values.end());
            // wide is built from the float copy, so it holds the float-rounded values; widening
            // float to double is exact.
            wide.emplace_back(single.back().begin(), single.back().end());
        }
        std::vector<const float*> b;
        for (const auto& row : single) b.push_back(row.data());
        std::vector<double> out(b.size());
        // Computes the dot of one double vector with each of b.size() float rows.
        dot_row(a.data(), b.data(), b.size(), n, out.data());
        for (std::size_t r = 0; r < b.size(); ++r) {
            const double* pair_a[4] = {a.data(), a.data(), a.data(), a.data()};
            const double* pair_b[2] = {wide[r].data(), wide[r].data()};
            double tile[4][2];
            dot_tile(pair_a, pair_b, n, tile);
            EXPECT_EQ(out[r], tile[0][0]) << n << " row " << r;
            // dot_self on a float row must match dot of its widened copy with itself.
            EXPECT_EQ(dot_self(single[r].data(), n), dot(wide[r].data(), wide[r].data(), n)) << n << " row " << r;
        }
    }
}

}  // namespace
}  // namespace korvane::simd
