// Shared helpers of the vector-store tests: a runtime to block on and small record builders.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/random.hpp"
#include "vector_store/runtime.hpp"
#include "vector_store/types.hpp"

namespace korvane::vector_store::testing {

inline Runtime& runtime() {
    static Runtime shared(2);
    return shared;
}

template <class T>
T run(asio::awaitable<T> operation) {
    return runtime().block_on(std::move(operation));
}

inline VectorRecord record(std::string id, std::vector<double> vector, Metadata metadata = {}) {
    return VectorRecord{std::move(id), std::move(vector), std::move(metadata)};
}

// `n` records "r-0", "r-1", ... around three well separated centres in `dim` dimensions, with
// their centre's name under "category".
inline std::vector<VectorRecord> clustered_records(std::size_t n, std::size_t dim, std::uint64_t seed = 7) {
    std::uint64_t state = seed;
    std::vector<VectorRecord> out;
    const char* names[] = {"alpha", "beta", "gamma"};
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = i % 3;
        std::vector<double> v(dim);
        for (std::size_t j = 0; j < dim; ++j) v[j] = (j % 3 == c ? 3.0 : 0.0) + 0.3 * (random::splitmix64_next_f64(state) - 0.5);
        out.push_back(record("r-" + std::to_string(i), std::move(v), Metadata{{"category", names[c]}}));
    }
    return out;
}

}  // namespace korvane::vector_store::testing
