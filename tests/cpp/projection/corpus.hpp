// Corpora for the projection tests, and a scope that sets the data-parallel pool's thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/parallel.hpp"
#include "common/random.hpp"
#include "common/rows.hpp"

namespace korvane::projection::testing {

// n rows of d values each, stored one after another.
struct Corpus {
    std::vector<double> data;
    std::size_t n = 0;
    std::size_t d = 0;
    RowsView view() const { return RowsView{data.data(), n, d, nullptr}; }
    std::span<const double> row(std::size_t i) const { return {data.data() + i * d, d}; }
};

// Rows of any length, as sparse feature vectors come.
struct RaggedCorpus {
    std::vector<double> data;
    std::vector<std::size_t> offsets{0};
    void add(std::vector<double> row) {
        data.insert(data.end(), row.begin(), row.end());
        offsets.push_back(data.size());
    }
    RowsView view() const { return RowsView{data.data(), offsets.size() - 1, 0, offsets.data()}; }
};

// Results must not depend on the thread count; 0 restores the default when the scope ends.
struct ThreadCountScope {
    explicit ThreadCountScope(std::size_t n) { parallel::set_thread_count(n); }
    ~ThreadCountScope() { parallel::set_thread_count(0); }
    ThreadCountScope(const ThreadCountScope&) = delete;
    ThreadCountScope& operator=(const ThreadCountScope&) = delete;
};

// Four Gaussian centres three times as far out as the noise is wide; row i belongs to centre i % 4.
inline Corpus clustered(std::size_t n, std::size_t d, std::uint64_t seed) {
    std::uint64_t state = seed;
    const auto centres = random::gaussian_vector(state, 4 * d);
    Corpus c{std::vector<double>(n * d), n, d};
    for (std::size_t i = 0; i < n; ++i) {
        const auto noise = random::gaussian_vector(state, d);
        for (std::size_t j = 0; j < d; ++j) c.data[i * d + j] = 3 * centres[(i % 4) * d + j] + 0.3 * noise[j];
    }
    return c;
}

}  // namespace korvane::projection::testing
