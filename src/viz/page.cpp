/*
 * Fills a page template with the data JSON and an HTML-escaped title by scanning only the template
 * for the two markers.
 */
#include "viz/page.hpp"

#include <algorithm>

namespace korvane::viz {

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Single quotes and every other byte pass through unchanged, so the result suits text content
    // and double-quoted attributes.
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string render_html(std::string_view data_json, std::string_view title) {
    return render_template(page_template(), data_json, title);
}

std::string render_template(std::string_view page, std::string_view data_json, std::string_view title) {
    const std::string safe_title = escape_html(title);
    std::string out;
    out.reserve(page.size() + data_json.size() + safe_title.size());
    std::size_t at = 0;
    while (at < page.size()) {
        const std::size_t data = page.find(kDataMarker, at);
        const std::size_t title_at = page.find(kTitleMarker, at);
        // npos is the largest size_t, so min picks whichever marker comes first, and it is npos
        // only when neither marker is left.
        const std::size_t next = std::min(data, title_at);
        if (next == std::string_view::npos) {
            out.append(page.substr(at));
            break;
        }
        out.append(page.substr(at, next - at));
        if (next == data) {
            out.append(data_json);
            // Scanning resumes after the marker in the template, never inside the text just
            // inserted.
            at = next + kDataMarker.size();
        } else {
            out.append(safe_title);
            at = next + kTitleMarker.size();
        }
    }
    return out;
}

}  // namespace korvane::viz
