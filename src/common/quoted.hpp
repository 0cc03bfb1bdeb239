// The quoted form of a string in messages and reprs: double quotes around it, backslash escapes
// for `"`, `\`, newline, tab and carriage return, other control characters as \u{hex}. (JSON
// strings have their own escapes: common/json_writer.hpp.)
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// A NUL byte is the one control character the two users write differently: messages show the
// debug form "\0", reprs the \u{0} of the other control characters.
enum class NulEscape { Short, Hex };

void append_debug_quoted(std::string& out, std::string_view text, NulEscape nul = NulEscape::Short);

// The quoted form for messages: a long text is cut as common/message_text.hpp says, the cut
// part quoted and the omitted length after the closing quote.
std::string debug_quoted(std::string_view text);

}  // namespace korvane
