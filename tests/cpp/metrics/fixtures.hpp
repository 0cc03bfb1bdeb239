// A labelled corpus held as one row-major array, as the metrics read it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/rows.hpp"

namespace korvane::metrics::testing {

struct Corpus {
    std::vector<std::string> labels;
    std::vector<double> flat;
    std::size_t dim = 0;
    RowsView view() const { return {flat.data(), labels.size(), dim, nullptr}; }
};

}  // namespace korvane::metrics::testing
