// The JSON a pipeline is built from: {"categories": [labels], "embeddings": [[numbers], ...]}.
//
// Only the shape is checked here; row lengths, counts and labels are the build's to judge, so
// ragged rows come through unchanged and are reported by the build with their row index.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/rows.hpp"

namespace korvane::pipeline {

struct PipelineInput {
    std::vector<std::string> categories;
    std::vector<double> values;          // every row, concatenated
    std::vector<std::size_t> offsets{0};  // row i spans [offsets[i], offsets[i + 1])

    std::size_t row_count() const noexcept { return offsets.size() - 1; }
    // Length of the first row, 0 when there is none.
    std::size_t dimension() const noexcept { return row_count() ? offsets[1] : 0; }
    // Borrows `values` and `offsets`: valid while this input lives and is not changed.
    RowsView rows() const noexcept { return RowsView{values.data(), row_count(), 0, offsets.data()}; }
};

// Errors are the message to raise, e.g. "missing 'categories' array".
Result<PipelineInput, std::string> pipeline_input_from_json(std::string_view text);

}  // namespace korvane::pipeline
