// Standard base64 (RFC 4648, with padding), for binary data carried inside text formats.
#pragma once

#include <span>
#include <string>

namespace korvane {

void append_base64(std::string& out, std::span<const unsigned char> bytes);

}  // namespace korvane
