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

}  // namespace
}  // namespace korvane::simd
