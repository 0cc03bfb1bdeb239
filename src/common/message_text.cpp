/*
 * Shortens echoed input and long numbers for messages; shorten_for_message joins two pieces
 * computed separately, so callers that quote the prefix get the same cut.
 */
#include "common/message_text.hpp"

#include "common/number_format.hpp"

namespace korvane {

std::size_t shown_prefix_length(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    // Starts at text[limit], valid since size exceeds limit: with limit 3 and a three-byte
    // character at bytes 2 to 4, byte 3 is a continuation, so the cut moves to 2.
    std::size_t cut = limit;
    // Back up to the start of a UTF-8 sequence (continuation bytes are 10xxxxxx).
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

std::string omitted_suffix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return {};
    return "\u2026 (" + std::to_string(text.size()) + " bytes)";
}

std::string shorten_for_message(std::string_view text, std::size_t limit) {
    return std::string(text.substr(0, shown_prefix_length(text, limit))) + omitted_suffix(text, limit);
}

std::string shown_number(double value) {
    constexpr std::size_t kShownDigits = 32;
    const std::string text = format_display(value);
    if (text.size() <= kShownDigits) return text;
    return text.substr(0, 17) + "\u2026 (" + std::to_string(text.size()) + " characters)";
}

}  // namespace korvane
