// The pipeline configuration reader: any text either reads or gives a message, and what reads
// writes back to a configuration that reads to the same text, in object and positional form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_writer.hpp"
#include "config/pipeline_config.hpp"
#include "fuzz_check.hpp"

namespace {

using korvane::fuzz::require;
namespace config = korvane::config;
namespace json = korvane::json;

// The same record with each object's values in declared order and the keys dropped.
json::Value positional(const json::Value& value) {
    const json::Object* members = value.as_object();
    if (!members) return value;
    json::Array items;
    for (const json::Member& m : *members) items.push_back(positional(m.value));
    return json::Value(std::move(items));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto read = config::from_json(korvane::fuzz::as_text(data, size));
    if (!read) {
        require(!read.error().message.empty(), "a refused configuration has a message");
        return 0;
    }
    const std::string written = config::to_json(*read);
    require(json::write(config::to_value(*read)) == written, "the DOM and streaming writers agree", written);

    auto again = config::from_json(written);
    require(again.ok(), "a written configuration reads back", written);
    require(config::to_json(*again) == written, "a written configuration reads back unchanged", written);

    auto by_position = config::from_value(positional(config::to_value(*read)));
    require(by_position.ok() && config::to_json(*by_position) == written,
            "the positional form reads to the same configuration", written);
    return 0;
}
