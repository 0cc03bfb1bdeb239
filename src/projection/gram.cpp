#include "projection/gram.hpp"

#include "common/simd.hpp"

namespace korvane::projection {

using simd::V4;

// A 4 × 8 tile of c per step: four broadcast values of row k times eight consecutive values of
// the same row, so c stays in registers. Both operands stream through their panels in order;
// with plain row-major rows the 8-value slices of consecutive rows sit a row's width apart, a
// stride that maps a whole block onto a handful of cache sets.
KORVANE_AVX2_CLONES void accumulate_gram_upper(double* c, const double* panels, std::size_t rows,
                                               std::size_t width) noexcept {
    for (std::size_t a0 = 0; a0 < width; a0 += 4) {
        const double* pa = panels + (a0 / 8) * rows * 8 + a0 % 8;
        for (std::size_t b0 = a0 / 8 * 8; b0 < width; b0 += 8) {
            const double* pb = panels + (b0 / 8) * rows * 8;
            V4 acc[4][2];
            for (int i = 0; i < 4; ++i) __builtin_memcpy(acc[i], c + (a0 + i) * width + b0, sizeof acc[i]);
            for (std::size_t k = 0; k < rows; ++k) {
                V4 x0, x1;
                __builtin_memcpy(&x0, pb + k * 8, sizeof x0);
                __builtin_memcpy(&x1, pb + k * 8 + 4, sizeof x1);
                for (int i = 0; i < 4; ++i) {
                    const double s = pa[k * 8 + i];
                    const V4 sv = {s, s, s, s};
                    acc[i][0] += sv * x0;
                    acc[i][1] += sv * x1;
                }
            }
            for (int i = 0; i < 4; ++i) __builtin_memcpy(c + (a0 + i) * width + b0, acc[i], sizeof acc[i]);
        }
    }
}

void store_panel_row(double* panels, std::size_t rows, std::size_t k, const double* row, std::size_t width) noexcept {
    for (std::size_t p = 0; p < width / 8; ++p) __builtin_memcpy(panels + (p * rows + k) * 8, row + p * 8, 8 * sizeof(double));
}

void symmetrize_from_upper(std::vector<double>& c, std::size_t width) noexcept {
    for (std::size_t a = 0; a < width; ++a)
        for (std::size_t b = a + 1; b < width; ++b) c[b * width + a] = c[a * width + b];
}

}  // namespace korvane::projection
