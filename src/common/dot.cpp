/*
 * Dot-product kernels built on compiler vector types, each with a fixed summation order so results
 * do not vary with the CPU. dot and dot4 give one order; dot_tile gives another, which the blocked
 * kernels reproduce. DotPanel stores rows both plain and pair-interleaved. dot_block picks at run
 * time between the narrow kernel, which calls dot_tile, and the wide kernel, which reads the
 * interleaved copy. The float routines either widen values exactly to double or, in
 * estimate_block, accumulate in single precision.
 */
#include "common/dot.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/simd.hpp"

#if KORVANE_HAS_AVX512_PATH
// The broadcast intrinsic starts from an undefined register, which GCC's header reports as unset.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace korvane::simd {

KORVANE_AVX2_CLONES
double dot(const double* a, const double* b, std::size_t n) noexcept {
    // Sixteen lanes in all: index i feeds lane i mod 16. Example: for n = 20, indices 0–15 fill
    // the lanes once and 16–19 are added in order after the fold.
    V4 s0 = {}, s1 = {}, s2 = {}, s3 = {};
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        V4 a0, a1, a2, a3, b0, b1, b2, b3;
        // memcpy loads vectors from any alignment without breaking aliasing rules.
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
    // The fold order is fixed; regrouping these sums changes the result's bits.
    const V4 s = (s0 + s1) + (s2 + s3);
    double total = (s[0] + s[1]) + (s[2] + s[3]);
    for (; i < n; ++i) total += a[i] * b[i];
    return total;
}

KORVANE_AVX2_CLONES
void dot4(const double* const a[4], const double* b, std::size_t n, double out[4]) noexcept {
    // Each row keeps dot's own sixteen-lane layout, so out[q] matches dot(a[q], b, n) exactly
    // while b is loaded once per step.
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
        // The tail is added after the fold, as in dot.
        for (std::size_t j = i; j < n; ++j) total += a[q][j] * b[j];
        out[q] = total;
    }
}

KORVANE_AVX2_CLONES
void dot_tile(const double* const a[4], const double* const b[2], std::size_t n, double out[4][2]) noexcept {
    // One four-lane accumulator per row–item pair: index i feeds lane i mod 4. This stride differs
    // from dot's, hence different bits.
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
            // Same fold, then the tail, per pair.
            double total = (sums[q][r][0] + sums[q][r][1]) + (sums[q][r][2] + sums[q][r][3]);
            for (std::size_t j = i; j < n; ++j) total += a[q][j] * b[r][j];
            out[q][r] = total;
        }
    }
}

DotPanel::DotPanel(std::vector<double> rows, std::size_t count, std::size_t n)
    : rows_(std::move(rows)), count_(count), n_(n) {
    // Only whole groups of four are interleaved; tail values are read from the plain rows.
    // Example: n = 10 gives body 8, and values 8 and 9 come from row().
    const std::size_t body = n / 4 * 4;
    // Rounded up to a multiple of four pairs, so the wide kernel's eight-row steps always find
    // their pairs. Example: count = 9 gives 8 pairs, or 16 rows, with rows 9–15 repeating row 8.
    const std::size_t pairs = (count + 7) / 8 * 4;
    pairs_.resize(pairs * body * 2);
    // With count 0, count − 1 would wrap, so nothing is copied.
    for (std::size_t p = 0; p < pairs && count > 0; ++p) {
        const double* first = row(std::min(2 * p, count - 1));
        const double* second = row(std::min(2 * p + 1, count - 1));
        double* out = pairs_.data() + p * body * 2;
        for (std::size_t i = 0; i < body; i += 4) {
            // For each group of four values: the first row's four, then the second row's four.
            std::memcpy(out + 2 * i, first + i, 4 * sizeof(double));
            std::memcpy(out + 2 * i + 4, second + i, 4 * sizeof(double));
        }
    }
}

void dot_block_narrow(const DotPanel& a, const double* const* b, std::size_t count, double* out) noexcept {
    const std::size_t m = a.size(), n = a.length();
    // Empty inputs would make m − 1 and count − 1 wrap.
    if (m == 0 || count == 0) return;
    for (std::size_t q0 = 0; q0 < m; q0 += 4) {
        // A short tile repeats its last row or item; the repeats are not written.
        const double* rows[4];
        for (std::size_t t = 0; t < 4; ++t) rows[t] = a.row(std::min(q0 + t, m - 1));
        for (std::size_t r0 = 0; r0 < count; r0 += 2) {
            // An odd count repeats the last item; the repeat's results are skipped below.
            const double* items[2] = {b[r0], b[std::min(r0 + 1, count - 1)]};
            double tile[4][2];
            dot_tile(rows, items, n, tile);
            // Output is row-major: row q's results fill out[q · count .. q · count + count).
            for (std::size_t t = 0; t < 4 && q0 + t < m; ++t)
                for (std::size_t r = 0; r < 2 && r0 + r < count; ++r) out[(q0 + t) * count + r0 + r] = tile[t][r];
        }
    }
}

namespace {

// Four values into both halves of a register: a load that needs no shuffle unit.
KORVANE_AVX512_TARGET inline V8 broadcast_four(const double* p) noexcept {
#if KORVANE_HAS_AVX512_PATH
    // Lanes 0–3 and 4–7 hold the same four item values. These meet the lower (row 2p) and upper
    // (row 2p + 1) halves of an interleaved pair.
    return reinterpret_cast<V8>(_mm512_broadcast_f64x4(_mm256_loadu_pd(p)));
#else
    V4 y;
    std::memcpy(&y, p, sizeof y);
    // Without AVX-512, the same doubled register is built by a shuffle.
    return __builtin_shufflevector(y, y, 0, 1, 2, 3, 0, 1, 2, 3);
#endif
}

}  // namespace

// Eight rows (four pairs) by four items: sixteen independent accumulators keep both AVX-512
// units busy, and each item's four values are broadcast to both halves of a register.
KORVANE_AVX512_TARGET
void dot_block_wide(const DotPanel& a, const double* const* b, std::size_t count, double* out) noexcept {
    const std::size_t m = a.size(), n = a.length(), body = n / 4 * 4;
    if (m == 0 || count == 0) return;
    // Eight rows are four pairs; the constructor's padding guarantees pair(q0 / 2 + 3) exists.
    for (std::size_t q0 = 0; q0 < m; q0 += 8) {
        const double* pairs[4];
        for (std::size_t p = 0; p < 4; ++p) pairs[p] = a.pair(q0 / 2 + p);
        for (std::size_t r0 = 0; r0 < count; r0 += 4) {
            const double* items[4];
            for (std::size_t r = 0; r < 4; ++r) items[r] = b[std::min(r0 + r, count - 1)];
            // The lower half of acc[p][r] sums exactly what dot_tile's lanes sum for row 2p, the
            // upper half for row 2p + 1, each in index order with stride 4.
            V8 acc[4][4] = {};
            for (std::size_t i = 0; i < body; i += 4) {
                V8 x[4];
                for (std::size_t p = 0; p < 4; ++p) std::memcpy(&x[p], pairs[p] + 2 * i, sizeof(V8));
                for (std::size_t r = 0; r < 4; ++r) {
                    const V8 both = broadcast_four(items[r] + i);
                    for (std::size_t p = 0; p < 4; ++p) acc[p][r] += x[p] * both;
                }
            }
            for (std::size_t p = 0; p < 4; ++p) {
                for (std::size_t h = 0; h < 2; ++h) {
                    const std::size_t q = q0 + 2 * p + h;
                    // Padding rows are computed but never written.
                    if (q >= m) continue;
                    const double* row = a.row(q);
                    for (std::size_t r = 0; r < 4 && r0 + r < count; ++r) {
                        const V8& s = acc[p][r];
                        // Folds each half with dot_tile's grouping, then adds the tail from the
                        // plain row, reproducing its bits.
                        double total = (s[4 * h] + s[4 * h + 1]) + (s[4 * h + 2] + s[4 * h + 3]);
                        for (std::size_t j = body; j < n; ++j) total += row[j] * items[r][j];
                        out[q * count + r0 + r] = total;
                    }
                }
            }
        }
    }
}

void dot_block(const DotPanel& a, const double* const* b, std::size_t count, double* out) noexcept {
    // Chosen per call, so both kernels must return identical bits.
    if (cpu_has_avx512())
        dot_block_wide(a, b, count, out);
    else
        dot_block_narrow(a, b, count, out);
}

namespace {

// Through a reference, not a return: a returned vector would change the ABI of the baseline
// clone, which Clang refuses.
[[gnu::always_inline]] inline void widen(const float* p, V4& out) noexcept {
    // Converting float to double is exact, so widening loses nothing.
    float f[4];
    std::memcpy(f, p, sizeof f);
    out = V4{f[0], f[1], f[2], f[3]};
}

}  // namespace

KORVANE_AVX2_CLONES
void dot_row(const double* a, const float* const* b, std::size_t count, std::size_t n, double* out) noexcept {
    // Four-lane accumulators with stride 4, matching dot_tile's lanes.
    const std::size_t body = n / 4 * 4;
    for (std::size_t r0 = 0; r0 < count; r0 += 4) {
        const float* items[4];
        // A short final group repeats the last row; with count 0 the loop never runs.
        for (std::size_t r = 0; r < 4; ++r) items[r] = b[std::min(r0 + r, count - 1)];
        V4 s[4] = {};
        for (std::size_t i = 0; i < body; i += 4) {
            V4 x;
            std::memcpy(&x, a + i, sizeof x);
            for (std::size_t r = 0; r < 4; ++r) {
                V4 y;
                widen(items[r] + i, y);
                s[r] += x * y;
            }
        }
        for (std::size_t r = 0; r < 4 && r0 + r < count; ++r) {
            double total = (s[r][0] + s[r][1]) + (s[r][2] + s[r][3]);
            // Tail values are widened too, matching dot_tile applied to the widened row.
            for (std::size_t j = body; j < n; ++j) total += a[j] * static_cast<double>(items[r][j]);
            out[r0 + r] = total;
        }
    }
}

KORVANE_AVX2_CLONES
double dot_self(const float* a, std::size_t n) noexcept {
    // dot's sixteen-lane layout, so the result equals dot on a widened copy.
    V4 s0 = {}, s1 = {}, s2 = {}, s3 = {};
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        V4 a0, a1, a2, a3;
        widen(a + i, a0);
        widen(a + i + 4, a1);
        widen(a + i + 8, a2);
        widen(a + i + 12, a3);
        s0 += a0 * a0;
        s1 += a1 * a1;
        s2 += a2 * a2;
        s3 += a3 * a3;
    }
    const V4 s = (s0 + s1) + (s2 + s3);
    double total = (s[0] + s[1]) + (s[2] + s[3]);
    for (; i < n; ++i) total += static_cast<double>(a[i]) * static_cast<double>(a[i]);
    return total;
}

namespace {

using V16F = float __attribute__((vector_size(64)));

// Six rows by 64 queries: 24 accumulators, each row value broadcast once per step.
[[gnu::always_inline]] inline void estimate_all(const float* queries, std::size_t width, const float* const* b,
                                                std::size_t count, std::size_t n, float* out) noexcept {
    // Each group of 64 queries is four 16-float registers. The columns come from the queries[i ·
    // width + q] layout, so width must be a multiple of the group size.
    for (std::size_t q0 = 0; q0 < width; q0 += kEstimateGroup) {
        for (std::size_t r0 = 0; r0 < count; r0 += 6) {
            const float* rows[6];
            // Rows are taken six at a time; a short final group repeats the last row, whose
            // results are not written.
            for (std::size_t r = 0; r < 6; ++r) rows[r] = b[std::min(r0 + r, count - 1)];
            V16F acc[6][4] = {};
            for (std::size_t i = 0; i < n; ++i) {
                V16F c[4];
                // Loads queries q0 to q0 + 63 for input index i, which sit contiguously in this
                // layout.
                for (std::size_t g = 0; g < 4; ++g) std::memcpy(&c[g], queries + i * width + q0 + 16 * g, sizeof(V16F));
                for (std::size_t r = 0; r < 6; ++r) {
                    const float v = rows[r][i];
                    // Broadcasts row r's value i to all sixteen lanes, pairing it with sixteen
                    // queries at once.
                    const V16F broadcast = {v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v};
                    for (std::size_t g = 0; g < 4; ++g) acc[r][g] += broadcast * c[g];
                }
            }
            for (std::size_t r = 0; r < 6 && r0 + r < count; ++r)
                std::memcpy(out + (r0 + r) * width + q0, acc[r], sizeof acc[r]);
        }
    }
}

// Fused multiply-adds only tighten the estimate, and halve its instructions. Clang (the fuzz
// build) has no such attribute and keeps separate operations: the bound holds either way.
#if defined(__clang__)
#define KORVANE_CONTRACT_FAST
#else
// Lets GCC fuse multiplies and adds in the function it marks.
#define KORVANE_CONTRACT_FAST [[gnu::optimize("fp-contract=fast")]]
#endif
// The AVX-512 build of the shared loop; it runs only where cpu_has_avx512() holds.
KORVANE_AVX512_TARGET KORVANE_CONTRACT_FAST void estimate_block_wide(
    const float* queries, std::size_t width, const float* const* b, std::size_t count, std::size_t n,
    float* out) noexcept {
    estimate_all(queries, width, b, count, n, out);
}

KORVANE_AVX2_CLONES void estimate_block_narrow(const float* queries, std::size_t width, const float* const* b,
                                               std::size_t count, std::size_t n, float* out) noexcept {
    estimate_all(queries, width, b, count, n, out);
}

}  // namespace

void estimate_block(const float* queries, std::size_t width, const float* const* b, std::size_t count,
                    std::size_t n, float* out) noexcept {
    // An empty block returns at once; otherwise count − 1 in the row repetition would wrap.
    if (count == 0 || width == 0) return;
    if (cpu_has_avx512())
        estimate_block_wide(queries, width, b, count, n, out);
    else
        estimate_block_narrow(queries, width, b, count, n, out);
}

}  // namespace korvane::simd
