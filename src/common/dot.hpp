// The dot product of plain double vectors, with AVX2 clones that compute the same bits.
#pragma once

#include <cstddef>

namespace korvane::simd {

// Sixteen lanes, each summing its products in index order, folded in a fixed order: the same
// bits on every CPU and for any thread count.
double dot(const double* a, const double* b, std::size_t n) noexcept;

}  // namespace korvane::simd
