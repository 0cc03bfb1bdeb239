// The text of a record store: one JSON array (the older layout) or JSON values one after another
// (one compact object per line, as appends write them).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/record_reader.hpp"
#include "common/result.hpp"
#include "records/store_error.hpp"

namespace korvane::records {

// Offset of the first character without the Unicode White_Space property (text.size() if none).
std::size_t skip_unicode_white_space(std::string_view text);

// The first byte after the leading white space, as the readers skip it; none when the text is
// only white space.
std::optional<char> first_significant_byte(std::string_view text);

struct StoreValue {
    json::Value value;
    std::size_t offset = 0;  // where the value starts; only known for the line layout
};

// Every value of the text in order; an empty or all-whitespace text holds none. A parse error
// is invalid data with the reader's message, positions counted in the whole text.
Result<std::vector<StoreValue>, StoreError> parse_store_text(std::string_view text);

// "{message} at line L column C" for a byte offset of `text`.
std::string at_position(std::string message, std::string_view text, std::size_t offset);

template <class T>
Result<std::vector<T>, StoreError> read_store_records(std::string_view text) {
    auto values = parse_store_text(text);
    if (!values) return Err{std::move(values).error()};
    std::vector<T> out;
    out.reserve(values->size());
    for (const StoreValue& v : *values) {
        auto item = record::read<T>(v.value);
        if (!item) {
            std::string message = std::move(item).error().message;
            if (v.offset != std::string_view::npos) message = at_position(std::move(message), text, v.offset);
            return Err{invalid_data(std::move(message))};
        }
        out.push_back(std::move(item).value());
    }
    return out;
}

// Records in the line layout: each compact object followed by "\n".
template <class T>
std::string render_lines(const std::vector<T>& items) {
    std::string out;
    for (const T& item : items) {
        json::JsonWriter writer(out);
        record::write(writer, item);
        out.push_back('\n');
    }
    return out;
}

}  // namespace korvane::records
