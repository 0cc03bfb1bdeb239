// The record store reader: any file text either reads as feedback events (damaged lines of the
// line layout skipped and named) or gives a message, and what reads is written in the line layout
// that reads back to the same events and text, with nothing damaged.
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
    for (std::size_t i = 0; i < events->damaged.size(); ++i) {
        require(!events->damaged[i].error.empty(), "a damaged line has a message");
        require(i == 0 || events->damaged[i - 1].line < events->damaged[i].line, "damaged lines in order, once");
    }
    const std::string lines = records::render_lines(events->records);
    auto again = records::read_store_records<records::FeedbackEvent>(lines);
    require(again.ok() && again->damaged.empty(), "the line layout reads back", lines);
    require(records::render_lines(again->records) == lines, "the line layout reads back unchanged", lines);
    require(again->records.size() == events->records.size(), "every record survives", lines);
    return 0;
}
