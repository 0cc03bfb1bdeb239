// The JSON a pipeline is built from (`Pipeline.from_json`): any text either reads or gives a
// message; what reads has consistent rows and writes back to the same labels and bits.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_writer.hpp"
#include "fuzz_check.hpp"
#include "pipeline/pipeline_json.hpp"

namespace {

using korvane::fuzz::require;
namespace json = korvane::json;
namespace pipeline = korvane::pipeline;

// Rebuilds the input as a JSON object with "categories" and "embeddings" keys: the labels are
// copied as they stand, and each row of the RowsView becomes an array of its doubles in order.
std::string write_input(const pipeline::PipelineInput& input) {
    json::Array labels(input.categories.begin(), input.categories.end());
    json::Array rows;
    const korvane::RowsView view = input.rows();
    for (std::size_t i = 0; i < view.size(); ++i) {
        json::Array row;
        for (double x : view[i]) row.emplace_back(x);
        rows.emplace_back(std::move(row));
    }
    return json::write(json::Value::object().push("categories", std::move(labels)).push("embeddings", std::move(rows)));
}

// Compares bit patterns rather than values, so 0.0 and -0.0 count as different even though ==
// calls them equal. NaN cannot reach here, since every value is checked finite first.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = pipeline::pipeline_input_from_json(korvane::fuzz::as_text(data, size));
    if (!input) {
        require(!input.error().empty(), "a refused input has a message");
        return 0;
    }
    // Requires at least one offset, a first offset of 0 and a last one equal to values.size().
    // With the ascending check below, every gap between neighbouring offsets then lies inside
    // values.
    const auto& offsets = input->offsets;
    require(!offsets.empty() && offsets.front() == 0 && offsets.back() == input->values.size(),
            "row offsets span the values");
    for (std::size_t i = 1; i < offsets.size(); ++i) require(offsets[i - 1] <= offsets[i], "row offsets ascend");
    for (double x : input->values) require(std::isfinite(x), "every embedding value is finite");

    // Offsets are compared too, so the written text must keep every row boundary, empty rows
    // included, and not only the flat run of values.
    const std::string written = write_input(*input);
    auto again = pipeline::pipeline_input_from_json(written);
    require(again.ok(), "a written input reads back", written);
    // again is dereferenced only after the line above, because require aborts when the read
    // failed.
    require(again->categories == input->categories && again->offsets == offsets &&
                same_bits(again->values, input->values),
            "a written input reads back unchanged", written);
    return 0;
}
