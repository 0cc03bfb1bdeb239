// The Gram matrix XᵀX of a corpus, accumulated in cache-sized blocks of rows.
#pragma once

#include <cstddef>
#include <vector>

namespace korvane::projection {

// Width the Gram kernels work in: d rounded up to a multiple of 8 (padding columns are zero).
constexpr std::size_t gram_width(std::size_t d) { return (d + 7) / 8 * 8; }

// c[a][b] += Σ_k r[k][a]·r[k][b] for a ≤ b (the upper triangle), over `rows` rows of width
// `width` (a multiple of 8) held as panels: panel p stores the rows' columns 8p..8p+7, row after
// row (see store_panel_row). c is width × width, row-major. Each entry sums its rows in order,
// so the result does not depend on the CPU or the thread count.
void accumulate_gram_upper(double* c, const double* panels, std::size_t rows, std::size_t width) noexcept;

// The two kernels accumulate_gram_upper chooses between by CPU (same bits); the wide one only
// runs where simd::cpu_has_avx512() holds.
void accumulate_gram_upper_narrow(double* c, const double* panels, std::size_t rows, std::size_t width) noexcept;
void accumulate_gram_upper_wide(double* c, const double* panels, std::size_t rows, std::size_t width) noexcept;

// Writes row k (width values, a multiple of 8) into a block of panels laid out for `rows` rows.
void store_panel_row(double* panels, std::size_t rows, std::size_t k, const double* row, std::size_t width) noexcept;

// Mirrors the upper triangle of the width × width matrix into the lower one.
void symmetrize_from_upper(std::vector<double>& c, std::size_t width) noexcept;

}  // namespace korvane::projection
