// The sphere page: its template and the filling-in of data and title.
#pragma once

#include <string>
#include <string_view>

namespace korvane::viz {

inline constexpr std::string_view kDataMarker = "/*__KORVANE_DATA__*/";
inline constexpr std::string_view kTitleMarker = "__KORVANE_TITLE__";
inline constexpr std::string_view kDefaultTitle = "Korvane Visualization";

// The sphere page template (page.html, compiled in, drawn by three.js from a CDN), holding each
// marker once.
std::string_view page_template();
// The standalone map page template (map.html, compiled in, its own WebGL renderer inside, so it
// needs no network), holding the data marker once and the title marker wherever it shows the title.
std::string_view map_template();

// `&`, `<`, `>` and `"` as character references; everything else unchanged.
std::string escape_html(std::string_view text);

// The template with the data JSON in place of the data marker and the HTML-escaped title in
// place of the title marker. Markers are looked for in the template only, so neither inserted
// text is ever searched again: a label or title that spells a marker stays as it is.
std::string render_html(std::string_view data_json, std::string_view title);
// The same filling-in of any template; render_html fills the sphere page's.
std::string render_template(std::string_view page, std::string_view data_json, std::string_view title);

}  // namespace korvane::viz
