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

KORVANE_AVX2_CLONES
void dot_tile(const double* const a[4], const double* const b[2], std::size_t n, double out[4][2]) noexcept {
    V4 s00 = {}, s01 = {}, s10 = {}, s11 = {}, s20 = {}, s21 = {}, s30 = {}, s31 = {};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        V4 b0, b1, a0, a1, a2, a3;
        std::memcpy(&b0, b[0] + i, sizeof b0);
        std::memcpy(&b1, b[1] + i, sizeof b1);
        std::memcpy(&a0, a[0] + i, sizeof a0);
        std::memcpy(&a1, a[1] + i, sizeof a1);
        std::memcpy(&a2, a[2] + i, sizeof a2);
        std::memcpy(&a3, a[3] + i, sizeof a3);
        s00 += a0 * b0;
        s01 += a0 * b1;
        s10 += a1 * b0;
        s11 += a1 * b1;
        s20 += a2 * b0;
        s21 += a2 * b1;
        s30 += a3 * b0;
        s31 += a3 * b1;
    }
    const V4 sums[4][2] = {{s00, s01}, {s10, s11}, {s20, s21}, {s30, s31}};
    for (int q = 0; q < 4; ++q) {
        for (int r = 0; r < 2; ++r) {
            double total = (sums[q][r][0] + sums[q][r][1]) + (sums[q][r][2] + sums[q][r][3]);
            for (std::size_t j = i; j < n; ++j) total += a[q][j] * b[r][j];
            out[q][r] = total;
        }
    }
}

}  // namespace korvane::simd
