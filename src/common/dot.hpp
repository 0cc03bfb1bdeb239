// The dot product of plain double vectors, with AVX2 clones (and an AVX-512 kernel for blocks)
// that compute the same bits.
#pragma once

#include <cstddef>
#include <vector>

namespace korvane::simd {

// Sixteen lanes, each summing its products in index order, folded in a fixed order: the same
// bits on every CPU and for any thread count.
double dot(const double* a, const double* b, std::size_t n) noexcept;

// dot(a[q], b, n) for the four rows a[0..3] at once, each with exactly dot's operations: one
// pass over b serves all four.
void dot4(const double* const a[4], const double* b, std::size_t n, double out[4]) noexcept;

}  // namespace korvane::simd

namespace korvane::simd {

// out[q][r] = the dot product of a[q] and b[r] over n values, for four rows a and two rows b:
// the register tile of a blocked product. Each pair sums its own four lanes in index order,
// folds them as (0 + 1) + (2 + 3) and adds the tail, so a pair's bits do not depend on the
// tile it is computed in (a short tile may repeat a row). Not dot's bits.
void dot_tile(const double* const a[4], const double* const b[2], std::size_t n, double out[4][2]) noexcept;

}  // namespace korvane::simd

namespace korvane::simd {

// Rows multiplied with many items by dot_block, kept twice: as given, and interleaved by pairs
// four values at a time ([a0 i..i+3 | a1 i..i+3] for i = 0, 4, ...), so that one AVX-512
// register holds the four lanes of two rows and each lane sums what dot_tile's lane sums.
class DotPanel {
public:
    // `rows` holds count × n values, row after row.
    DotPanel(std::vector<double> rows, std::size_t count, std::size_t n);

    std::size_t size() const noexcept { return count_; }
    std::size_t length() const noexcept { return n_; }
    const double* row(std::size_t q) const noexcept { return rows_.data() + q * n_; }
    // Pair p covers rows 2p and 2p + 1 (the last row repeated past size()), n / 4 · 8 values.
    const double* pair(std::size_t p) const noexcept { return pairs_.data() + p * (n_ / 4 * 8); }

private:
    std::vector<double> rows_;
    std::vector<double> pairs_;
    std::size_t count_ = 0;
    std::size_t n_ = 0;
};

// out[q · count + r] = the dot product of panel row q and b[r], each with exactly dot_tile's
// bits, whichever kernel the CPU runs.
void dot_block(const DotPanel& a, const double* const* b, std::size_t count, double* out) noexcept;

// The kernels dot_block picks from; the wide one only where cpu_has_avx512() holds.
void dot_block_narrow(const DotPanel& a, const double* const* b, std::size_t count, double* out) noexcept;
void dot_block_wide(const DotPanel& a, const double* const* b, std::size_t count, double* out) noexcept;

// out[r] = the dot product of a and the single-precision row b[r] widened, each with exactly
// dot_tile's bits on the widened row: for the few pairs worth their own product.
void dot_row(const double* a, const float* const* b, std::size_t count, std::size_t n, double* out) noexcept;

// dot(a, a, n) of the widened row, bit for bit, without a widened copy.
double dot_self(const float* a, std::size_t n) noexcept;

// Queries per group of single-precision estimates: estimate_block reads them as columns.
inline constexpr std::size_t kEstimateGroup = 64;

// Single-precision estimates of the dot products of `count` rows b with queries stored as
// columns (query q's value i at queries[i · width + q], width a multiple of kEstimateGroup):
// out[r · width + q] ≈ Σ_i b[r][i] · query q [i]. Each estimate sums over i in order, with or
// without fused multiply-adds, so it lies within γ_n · Σ_i |a_i b_i| of the exact sum,
// γ_n = n·u / (1 − n·u), u = 2⁻²⁴, while no product or partial sum overflows or falls below the
// normal range.
void estimate_block(const float* queries, std::size_t width, const float* const* b, std::size_t count,
                    std::size_t n, float* out) noexcept;

}  // namespace korvane::simd
