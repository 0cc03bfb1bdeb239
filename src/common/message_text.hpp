// Echoing caller input in messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane {

// How much of an echoed input a message shows.
inline constexpr std::size_t kShownInputBytes = 200;

// `text` as a message shows it: whole when short, otherwise its first `limit` bytes (never
// splitting a UTF-8 sequence) followed by "… ({n} bytes)", so a megabyte id or a 300-digit
// number does not turn into a megabyte message.
std::string shorten_for_message(std::string_view text, std::size_t limit = kShownInputBytes);

// The two pieces of that form, for callers that quote or escape the shown part: the length of the
// shown prefix, and the suffix to append after it ("" when `text` is shown whole).
std::size_t shown_prefix_length(std::string_view text, std::size_t limit = kShownInputBytes);
std::string omitted_suffix(std::string_view text, std::size_t limit = kShownInputBytes);

// A number in its display form, cut like echoed text when its positional digits run long (1e308
// has 309): "10000000000000000… (309 characters)".
std::string shown_number(double value);

}  // namespace korvane
