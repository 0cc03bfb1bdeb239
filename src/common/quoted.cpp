/*
 * Builds the quoted message form of a string: append_debug_quoted escapes byte by byte into the
 * caller's buffer, and debug_quoted first cuts long input with the message_text helpers, quotes
 * only the kept prefix, then appends the omitted length after the closing quote.
 */
#include "common/quoted.hpp"

#include <cstdio>

#include "common/message_text.hpp"

namespace korvane {

void append_debug_quoted(std::string& out, std::string_view text, NulEscape nul) {
    out.push_back('"');
    for (const char ch : text) {
        // Taken as unsigned so bytes of 0x80 and up, such as UTF-8, fall through to be copied
        // unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c == 0 && nul == NulEscape::Short) {
                    out += "\\0";
                } else if (c < 0x20 || c == 0x7f) {
                    char buffer[12];
                    std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
                    out += buffer;
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

std::string debug_quoted(std::string_view whole) {
    const std::string_view text = whole.substr(0, shown_prefix_length(whole));
    std::string out;
    out.reserve(text.size() + 2);
    append_debug_quoted(out, text);
    return out + omitted_suffix(whole);
}

}  // namespace korvane
