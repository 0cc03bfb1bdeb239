#include "projection/gram.hpp"

#include "common/simd.hpp"

namespace korvane::projection {

using simd::V4;
using simd::V8;

// Every kernel here adds an entry's products onto what it held one row at a time, in row order,
// whatever its tile: so they all give the same bits and the CPU picks only the speed. Both
// operands stream through their panels in order; with plain row-major rows the 8-value slices of
// consecutive rows sit a row's width apart, a stride that maps a whole block onto a handful of
// cache sets.

// A 4 × 8 tile of c per step: four broadcast values of row k times eight consecutive values of
// the same row, so c stays in registers (eight AVX registers, or sixteen SSE2 ones).
KORVANE_AVX2_CLONES void accumulate_gram_upper_narrow(double* c, const double* panels, std::size_t rows,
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

namespace {

// An 8 × (8·Panels) tile: eight rows of c against `Panels` panels of the b side.
template <std::size_t Panels>
[[gnu::always_inline]] inline void wide_tile(double* c, const double* panels, std::size_t rows, std::size_t width,
                                             std::size_t a0, std::size_t b0) noexcept {
    const double* pa = panels + (a0 / 8) * rows * 8;
    V8 acc[8][Panels];
    for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t j = 0; j < Panels; ++j) __builtin_memcpy(&acc[i][j], c + (a0 + i) * width + b0 + 8 * j, sizeof(V8));
    for (std::size_t k = 0; k < rows; ++k) {
        V8 x[Panels];
        for (std::size_t j = 0; j < Panels; ++j) __builtin_memcpy(&x[j], panels + ((b0 / 8 + j) * rows + k) * 8, sizeof(V8));
        for (std::size_t i = 0; i < 8; ++i) {
            const double s = pa[k * 8 + i];
            const V8 sv = {s, s, s, s, s, s, s, s};
            for (std::size_t j = 0; j < Panels; ++j) acc[i][j] += sv * x[j];
        }
    }
    for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t j = 0; j < Panels; ++j) __builtin_memcpy(c + (a0 + i) * width + b0 + 8 * j, &acc[i][j], sizeof(V8));
}

}  // namespace

// 8 × 16 tiles: sixteen independent accumulator chains keep both AVX-512 units busy (about twice
// the narrow kernel's rate), with one 8 × 8 tile where a row of tiles has an odd panel left.
KORVANE_AVX512_TARGET void accumulate_gram_upper_wide(double* c, const double* panels, std::size_t rows,
                                                      std::size_t width) noexcept {
    for (std::size_t a0 = 0; a0 < width; a0 += 8) {
        std::size_t b0 = a0;
        for (; b0 + 16 <= width; b0 += 16) wide_tile<2>(c, panels, rows, width, a0, b0);
        if (b0 < width) wide_tile<1>(c, panels, rows, width, a0, b0);
    }
}

void accumulate_gram_upper(double* c, const double* panels, std::size_t rows, std::size_t width) noexcept {
    if (simd::cpu_has_avx512())
        accumulate_gram_upper_wide(c, panels, rows, width);
    else
        accumulate_gram_upper_narrow(c, panels, rows, width);
}

void store_panel_row(double* panels, std::size_t rows, std::size_t k, const double* row, std::size_t width) noexcept {
    for (std::size_t p = 0; p < width / 8; ++p) __builtin_memcpy(panels + (p * rows + k) * 8, row + p * 8, 8 * sizeof(double));
}

void symmetrize_from_upper(std::vector<double>& c, std::size_t width) noexcept {
    for (std::size_t a = 0; a < width; ++a)
        for (std::size_t b = a + 1; b < width; ++b) c[b * width + a] = c[a * width + b];
}

}  // namespace korvane::projection
