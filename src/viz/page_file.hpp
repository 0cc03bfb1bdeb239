// Putting a rendered page on disk and naming it for a browser.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace korvane::viz {

// Creates or truncates `path` and writes `content` whole. The error is the message
// "failed to write {path}: {system error text}".
Result<Unit, std::string> write_page(const std::string& path, std::string_view content);

// The absolute canonical path, symbolic links resolved. The error is
// "failed to resolve path: {system error text}".
Result<std::string, std::string> resolve_path(const std::string& path);

// "file://" and the absolute path, with every byte outside the unreserved URL characters and
// "/" percent-encoded, so that names holding "#", "?", "%" or spaces still open the file.
std::string file_url(std::string_view absolute_path);

}  // namespace korvane::viz
