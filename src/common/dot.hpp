// The dot product of plain double vectors, with AVX2 clones that compute the same bits.
#pragma once

#include <cstddef>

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
