// What `Pipeline.from_json` does with a document that reads: build a pipeline from it and
// answer a query.  Inputs are kept small and the configuration's sampling budgets low so that a
// build takes milliseconds; the code paths are those of the defaults.  The build must refuse or
// succeed without crashing, and a built pipeline must place every item somewhere finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/pipeline_json.hpp"

namespace {

using korvane::fuzz::require;
namespace pipeline = korvane::pipeline;

constexpr std::size_t kMaxRows = 24;
constexpr std::size_t kMaxValues = 24 * 8;

korvane::config::PipelineConfig small_budget() {
    korvane::config::PipelineConfig config;
    config.spatial = {200, 100, 200};
    return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = pipeline::pipeline_input_from_json(korvane::fuzz::as_text(data, size));
    if (!input || input->row_count() > kMaxRows || input->values.size() > kMaxValues) return 0;
    static const korvane::config::PipelineConfig config = small_budget();
    auto built = pipeline::KorvanePipeline::new_with_config(input->categories, input->rows(), config);
    if (!built) {
        require(!pipeline::display(built.error()).empty(), "a refused build has a message");
        return 0;
    }
    const pipeline::KorvanePipeline& p = *built;
    require(p.size() == input->row_count(), "every row becomes an item");
    for (const auto& point : p.cartesian())
        require(std::isfinite(point[0]) && std::isfinite(point[1]) && std::isfinite(point[2]),
                "every item has a finite position");
    const auto hits = p.default_nearest(input->rows()[0], 3);
    require(hits.size() <= 3, "nearest gives at most k results");
    return 0;
}
