// The text of a record store: one JSON array (the older layout) or JSON values one after another
// (one compact object per line, as appends write them).
//
// The array is one value and reads whole or not at all. In the line layout a damaged line (a
// crash mid-write on another system, a run of NUL bytes, a hand edit) is skipped and reported, so
// that it never takes the records of the other lines with it.
#pragma once

#include <cstddef>
#include <filesystem>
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

// Offset of the first character the readers do not skip: a UTF-8 byte-order mark at the very
// start (editors on some systems write one), then Unicode white space.
std::size_t skip_leading(std::string_view text);

// The first byte after what the readers skip (skip_leading); none when nothing else is there.
std::optional<char> first_significant_byte(std::string_view text);

// A line of the line layout that holds no readable record.
struct DamagedLine {
    std::size_t line = 0;  // 1-based
    std::string error;     // the reader's message with its place, "expected value at line 3 column 6"
    friend bool operator==(const DamagedLine&, const DamagedLine&) = default;
};

// One warning event per line, naming the file, the line and the reader's message.
void report_damaged_lines(const std::filesystem::path& path, const std::vector<DamagedLine>& damaged);

// Both lists in line order, one entry per line (the first list's where both name a line).
std::vector<DamagedLine> merge_damaged_lines(std::vector<DamagedLine> a, std::vector<DamagedLine> b);

struct StoreValue {
    json::Value value;
    std::size_t offset = 0;  // where the value starts; only known for the line layout
};

struct StoreValues {
    std::vector<StoreValue> values;
    std::vector<DamagedLine> damaged;  // line layout only, each line once, in order
};

// Every value of the text in order; an empty or all-whitespace text holds none. An array that
// does not parse is invalid data with the reader's message, positions counted in the whole text;
// in the line layout, reading starts again on the line after the start of a value that does not
// parse.
Result<StoreValues, StoreError> parse_store_text(std::string_view text);

// "{message} at line L column C" for a byte offset of `text`.
std::string at_position(std::string message, std::string_view text, std::size_t offset);

// 1-based line of a byte offset of `text`.
std::size_t line_at(std::string_view text, std::size_t offset);

template <class T>
struct StoreRecords {
    std::vector<T> records;
    std::vector<DamagedLine> damaged;
};

// A value of the wrong shape fails an array whole, and makes its line a damaged one in the line
// layout.
template <class T>
Result<StoreRecords<T>, StoreError> read_store_records(std::string_view text) {
    auto values = parse_store_text(text);
    if (!values) return Err{std::move(values).error()};
    StoreRecords<T> out;
    out.damaged = std::move(values->damaged);
    out.records.reserve(values->values.size());
    std::vector<DamagedLine> misshapen;
    for (const StoreValue& v : values->values) {
        auto item = record::read<T>(v.value);
        if (item) {
            out.records.push_back(std::move(item).value());
            continue;
        }
        std::string message = std::move(item).error().message;
        if (v.offset == std::string_view::npos) return Err{invalid_data(std::move(message))};
        const std::size_t line = line_at(text, v.offset);
        if (misshapen.empty() || misshapen.back().line != line)
            misshapen.push_back({line, at_position(std::move(message), text, v.offset)});
    }
    if (!misshapen.empty()) out.damaged = merge_damaged_lines(std::move(out.damaged), std::move(misshapen));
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
