#include "common/dot.hpp"

#include <cstring>

#include "common/simd.hpp"

namespace korvane::simd {

KORVANE_AVX2_CLONES
double dot(const double* a, const double* b, std::size_t n) noexcept {
    V4 s0 = {}, s1 = {}, s2 = {}, s3 = {};
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        V4 a0, a1, a2, a3, b0, b1, b2, b3;
        std::memcpy(&a0, a + i, sizeof a0);
        std::memcpy(&a1, a + i + 4, sizeof a1);
        std::memcpy(&a2, a + i + 8, sizeof a2);
        std::memcpy(&a3, a + i + 12, sizeof a3);
        std::memcpy(&b0, b + i, sizeof b0);
        std::memcpy(&b1, b + i + 4, sizeof b1);
        std::memcpy(&b2, b + i + 8, sizeof b2);
        std::memcpy(&b3, b + i + 12, sizeof b3);
        s0 += a0 * b0;
        s1 += a1 * b1;
        s2 += a2 * b2;
        s3 += a3 * b3;
    }
    const V4 s = (s0 + s1) + (s2 + s3);
    double total = (s[0] + s[1]) + (s[2] + s[3]);
    for (; i < n; ++i) total += a[i] * b[i];
    return total;
}

KORVANE_AVX2_CLONES
void dot4(const double* const a[4], const double* b, std::size_t n, double out[4]) noexcept {
    V4 s[4][4] = {};
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        V4 b0, b1, b2, b3;
        std::memcpy(&b0, b + i, sizeof b0);
        std::memcpy(&b1, b + i + 4, sizeof b1);
        std::memcpy(&b2, b + i + 8, sizeof b2);
        std::memcpy(&b3, b + i + 12, sizeof b3);
        for (int q = 0; q < 4; ++q) {
            V4 a0, a1, a2, a3;
            std::memcpy(&a0, a[q] + i, sizeof a0);
            std::memcpy(&a1, a[q] + i + 4, sizeof a1);
            std::memcpy(&a2, a[q] + i + 8, sizeof a2);
            std::memcpy(&a3, a[q] + i + 12, sizeof a3);
            s[q][0] += a0 * b0;
            s[q][1] += a1 * b1;
            s[q][2] += a2 * b2;
            s[q][3] += a3 * b3;
        }
    }
    for (int q = 0; q < 4; ++q) {
        const V4 sum = (s[q][0] + s[q][1]) + (s[q][2] + s[q][3]);
        double total = (sum[0] + sum[1]) + (sum[2] + sum[3]);
        for (std::size_t j = i; j < n; ++j) total += a[q][j] * b[j];
        out[q] = total;
    }
}

}  // namespace korvane::simd
