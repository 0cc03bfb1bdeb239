#include "projection/gram.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <utility>
#include <cstdint>
#include <vector>

#include "common/random.hpp"
#include "common/simd.hpp"

namespace korvane::projection {
namespace {

// The blocked kernel must give every entry exactly the bits of adding its products one row at
// a time, in row order, onto what the entry held: fitted PCA axes depend on it bit for bit. Each
// kernel the CPU can run is checked, so all of them give the same bits.
TEST(GramKernel, EveryEntrySumsItsRowsInOrderBitForBit) {
    using Kernel = void (*)(double*, const double*, std::size_t, std::size_t) noexcept;
    std::vector<std::pair<const char*, Kernel>> kernels = {{"dispatched", accumulate_gram_upper},
                                                           {"narrow", accumulate_gram_upper_narrow}};
    if (simd::cpu_has_avx512()) kernels.emplace_back("wide", accumulate_gram_upper_wide);
    struct Shape {
        std::size_t rows, d;
    };
    for (const Shape shape : {Shape{1, 3}, Shape{7, 8}, Shape{128, 20}, Shape{128, 384}, Shape{37, 390}}) {
        const std::size_t width = gram_width(shape.d);
        std::uint64_t state = 5 + shape.d;
        std::vector<double> rows(shape.rows * width, 0.0);
        for (std::size_t k = 0; k < shape.rows; ++k) {
            const std::vector<double> values = random::gaussian_vector(state, shape.d);
            std::copy(values.begin(), values.end(), rows.begin() + static_cast<std::ptrdiff_t>(k * width));
        }
        std::vector<double> start = random::gaussian_vector(state, width * width);

        std::vector<double> panels(shape.rows * width);
        for (std::size_t k = 0; k < shape.rows; ++k) store_panel_row(panels.data(), shape.rows, k, &rows[k * width], width);
        for (const auto& [name, kernel] : kernels) {
            std::vector<double> got = start;
            kernel(got.data(), panels.data(), shape.rows, width);

            for (std::size_t a = 0; a < shape.d; ++a) {
                for (std::size_t b = a; b < shape.d; ++b) {
                    double want = start[a * width + b];
                    for (std::size_t k = 0; k < shape.rows; ++k) want += rows[k * width + a] * rows[k * width + b];
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(got[a * width + b]), std::bit_cast<std::uint64_t>(want))
                        << name << " " << shape.rows << "x" << shape.d << " entry " << a << "," << b;
                }
            }
        }
    }
}

}  // namespace
}  // namespace korvane::projection
