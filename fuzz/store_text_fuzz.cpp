// The record store reader: any file text either reads as feedback events or gives a message, and
// what reads is written in the line layout that reads back to the same events and text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "records/feedback.hpp"
#include "records/store_text.hpp"

namespace records = korvane::records;
using korvane::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = korvane::fuzz::as_text(data, size);
    auto events = records::read_store_records<records::FeedbackEvent>(text);
    if (!events) {
        require(!events.error().message.empty(), "a refused store has a message");
        return 0;
    }
    const std::string lines = records::render_lines(events.value());
    auto again = records::read_store_records<records::FeedbackEvent>(lines);
    require(again.ok(), "the line layout reads back", lines);
    require(records::render_lines(again.value()) == lines, "the line layout reads back unchanged", lines);
    require(again->size() == events->size(), "every record survives", lines);
    return 0;
}
