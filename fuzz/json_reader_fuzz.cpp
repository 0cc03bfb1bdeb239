// The strict JSON reader, whole documents and the prefix form JSON Lines reading builds on:
// no input may crash it, both forms must agree, and whatever it accepts must write and read
// back to the same value in both writer styles.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "fuzz_check.hpp"

namespace {

using korvane::fuzz::require;
namespace json = korvane::json;

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

void check_error(const json::ParseError& error, std::string_view text) {
    require(!error.message.empty(), "a parse error has a message");
    require(error.offset <= text.size(), "a parse error points into the text");
    require(error.line >= 1 && error.column >= 1 && error.column <= error.offset + 1,
            "line and column are 1-based and within the text", error.display());
}

void check_round_trip(const json::Value& value) {
    for (const json::Style style : {json::Style::Compact, json::Style::Pretty}) {
        const std::string written = json::write(value, style);
        auto reread = json::parse(written);
        require(reread.ok(), "written JSON reads back", written);
        require(*reread == value, "a written value reads back equal", written);
        require(json::write(*reread, style) == written, "writing what was read back gives the same text", written);
    }
}

// One document at the front of `text`, as a JSON Lines reader asks for it.
void check_prefix(std::string_view text) {
    auto prefix = json::parse_prefix(text);
    auto whole = json::parse(text);
    if (!prefix) {
        check_error(prefix.error(), text);
        require(!whole.ok(), "a whole document is also a valid prefix");
        return;
    }
    const auto& [value, end] = *prefix;
    require(end > 0 && end <= text.size(), "the prefix ends inside the text");
    auto alone = json::parse(text.substr(0, end));
    require(alone.ok() && *alone == value, "the prefix alone reads as the same document");
    require(whole.ok() == blank(text.substr(end)), "a document is a prefix followed only by whitespace");
    if (whole) require(*whole == value, "document and prefix read the same value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = korvane::fuzz::as_text(data, size);
    auto parsed = json::parse(text);
    if (parsed)
        check_round_trip(*parsed);
    else
        check_error(parsed.error(), text);

    // The first few lines, each as the start of what a line reader hands over.
    std::size_t start = 0;
    for (int line = 0; line < 4 && start <= text.size(); ++line) {
        check_prefix(text.substr(start));
        const std::size_t newline = text.find('\n', start);
        if (newline == std::string_view::npos) break;
        start = newline + 1;
    }
    return 0;
}
