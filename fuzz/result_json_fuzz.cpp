// The `from_json` readers of the query results.  Every input goes to all of them: each either
// reads it or gives a message, and what reads writes back to text that reads to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "pipeline/result_json.hpp"

namespace {

using korvane::fuzz::require;
namespace pipeline = korvane::pipeline;

template <class Read>
void check(std::string_view text, Read read) {
    auto result = read(text);
    if (!result) {
        require(!result.error().empty(), "a refused result has a message");
        return;
    }
    const std::string written = pipeline::to_json(*result);
    auto again = read(written);
    require(again.ok(), "a written result reads back", written);
    require(pipeline::to_json(*again) == written, "a written result reads back unchanged", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = korvane::fuzz::as_text(data, size);
    check(text, pipeline::nearest_from_json);
    check(text, pipeline::path_step_from_json);
    check(text, pipeline::path_from_json);
    check(text, pipeline::glob_from_json);
    check(text, pipeline::manifold_from_json);
    return 0;
}
