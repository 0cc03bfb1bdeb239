// Properties checked inside fuzz targets.  A broken one aborts, which libFuzzer reports and
// saves as a finding like any crash, and which fails a replay.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace korvane::fuzz {

inline void require(bool holds, std::string_view property, std::string_view detail = {}) {
    if (holds) return;
    std::fprintf(stderr, "broken property: %.*s\n", static_cast<int>(property.size()), property.data());
    if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace korvane::fuzz
