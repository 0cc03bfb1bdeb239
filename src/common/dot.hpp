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
