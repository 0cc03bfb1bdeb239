/*
 * Splits a record store's text into JSON values, either one array or values one after another,
 * after an optional UTF-8 byte-order mark and Unicode white space. The array is parsed whole and a
 * failure aborts; in the line layout a failed value becomes a damaged line and reading resumes
 * after the next newline. Messages gain line and column through at_position.
 */
#include "records/store_text.hpp"

#include <algorithm>
#include <cstdint>

#include "common/json_reader.hpp"
#include "common/log.hpp"

namespace korvane::records {
namespace {

constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `i` and its length in bytes; length 0 for a malformed sequence.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    // The lead byte fixes the length: 0xF0 and up gives 4, 0xE0 3, 0xC0 2; a continuation byte
    // (0x80 to 0xBF) in lead position gives 0, as does a sequence that runs past the end.
    std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return {0, 0};
    // 0x7F >> len keeps the lead byte's payload bits, 0x1F for two bytes; for C3 A9 that is 0x03,
    // then (0x03 << 6) | 0x29 = 0xE9.
    char32_t c = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0, 0};
        c = (c << 6) | (b & 0x3F);
    }
    return {c, len};
}

constexpr bool is_json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_json_ws(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_json_ws(text[pos])) ++pos;
    return pos;
}

StoreError parse_failure(const json::ParseError& error, std::string_view text, std::size_t base) {
    return invalid_data(at_position(error.message, text, base + error.offset));
}

}  // namespace

std::size_t skip_unicode_white_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto [c, len] = decode(text, i);
        if (len == 0 || !is_white_space(c)) break;
        i += len;
    }
    return i;
}

std::size_t skip_leading(std::string_view text) {
    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    const std::size_t bom = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    // The mark is skipped only at offset 0, and its length is added back so the result is an
    // offset into the whole text.
    return bom + skip_unicode_white_space(text.substr(bom));
}

std::optional<char> first_significant_byte(std::string_view text) {
    const std::size_t pos = skip_leading(text);
    if (pos == text.size()) return std::nullopt;
    return text[pos];
}

std::size_t line_at(std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, std::min(offset, text.size()));
    return 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
}

void report_damaged_lines(const std::filesystem::path& path, const std::vector<DamagedLine>& damaged) {
    for (const DamagedLine& d : damaged)
        log::emit({"korvane_embed::feedback",
                   log::Level::Warn,
                   {{"path", path.string()}, {"line", static_cast<std::uint64_t>(d.line)}, {"error", d.error}},
                   "damaged record store line skipped"});
}

std::vector<DamagedLine> merge_damaged_lines(std::vector<DamagedLine> a, std::vector<DamagedLine> b) {
    std::vector<DamagedLine> out;
    out.reserve(a.size() + b.size());
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (j == b.size() || (i < a.size() && a[i].line <= b[j].line)) {
            if (j < b.size() && b[j].line == a[i].line) ++j;
            out.push_back(std::move(a[i++]));
        } else {
            out.push_back(std::move(b[j++]));
        }
    }
    return out;
}

std::string at_position(std::string message, std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, std::min(offset, text.size()));
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t column = last_newline == std::string_view::npos ? before.size() + 1 : before.size() - last_newline;
    return message.append(" at line ").append(std::to_string(line)).append(" column ").append(std::to_string(column));
}

Result<StoreValues, StoreError> parse_store_text(std::string_view text) {
    StoreValues out;
    std::size_t pos = skip_leading(text);
    if (pos == text.size()) return out;
    // A '[' as first significant byte picks the array layout, read as one value; the reader's
    // offset counts from pos, so pos is added back for the message.
    if (text[pos] == '[') {
        auto doc = json::parse(text.substr(pos));
        if (!doc) return Err{parse_failure(doc.error(), text, pos)};
        // Offset npos marks array values, so read_store_records fails the whole store for one
        // misshapen item.
        for (json::Value& item : *doc->as_array()) out.values.push_back({std::move(item), std::string_view::npos});
        return out;
    }
    while (pos < text.size()) {
        auto next = json::parse_prefix(text.substr(pos));
        if (next) {
            out.values.push_back({std::move(next->first), pos});
            // Only JSON white space is skipped between values, so each stored offset is the first
            // byte of its value.
            pos = skip_json_ws(text, pos + next->second);
            continue;
        }
        const std::size_t line = line_at(text, pos);
        if (out.damaged.empty() || out.damaged.back().line != line)
            out.damaged.push_back({line, parse_failure(next.error(), text, pos).message});
        // After a failure reading restarts past the next newline, so on a line `{"a":1} {bad` the
        // first object is kept and the line reported once; with no newline left the rest of the
        // text is dropped.
        const std::size_t newline = text.find('\n', pos);
        pos = newline == std::string_view::npos ? text.size() : skip_json_ws(text, newline + 1);
    }
    return out;
}

}  // namespace korvane::records
