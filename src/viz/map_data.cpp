/*
 * Packs VizData into the map page's data object. Category names are deduplicated and numbered in
 * sorted order through a std::map. Positions become float32 and category numbers become uint16 or
 * uint32, all little-endian and base64-encoded. Names and labels go out as JSON string arrays
 * escaped for a <script> element.
 */
#include "viz/map_data.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "common/base64.hpp"
#include "common/json_writer.hpp"

namespace korvane::viz {
namespace {

template <class T>
void put_little_endian(std::vector<unsigned char>& out, T value) {
    // Lowest byte first: a uint16 of 0x0102 is pushed as 0x02 then 0x01.
    for (std::size_t b = 0; b < sizeof(T); ++b) out.push_back(static_cast<unsigned char>(value >> (8 * b)));
}

void append_string_table(std::string& out, const std::vector<std::string_view>& names) {
    out.push_back('[');
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out.push_back(',');
        // An empty view is written as "", so a point without a label and a point with an empty
        // label look alike in this table.
        append_script_string(out, names[i]);
    }
    out.push_back(']');
}

}  // namespace

std::string build_map_json(const VizData& data, std::string_view kind, std::string_view extras_json) {
    const std::size_t n = data.points.size();
    std::map<std::string_view, std::uint32_t> index;
    // emplace keeps one entry per distinct name, and the map orders the names by byte comparison.
    for (const VizPoint& p : data.points) index.emplace(p.cat, 0);
    std::vector<std::string_view> categories;
    categories.reserve(index.size());
    for (auto& [name, number] : index) {
        // Numbers follow sorted order: categories "b", "a", "b" become a = 0 and b = 1, so the
        // points carry 1, 0, 1.
        number = static_cast<std::uint32_t>(categories.size());
        categories.push_back(name);
    }
    // Up to 65536 names give numbers 0 to 65535, which fit in two bytes; one more name switches
    // every number to four bytes.
    const bool narrow = categories.size() <= std::numeric_limits<std::uint16_t>::max() + std::size_t{1};

    std::vector<unsigned char> xyz;
    xyz.reserve(12 * n);
    std::vector<unsigned char> category;
    category.reserve((narrow ? 2 : 4) * n);
    std::vector<std::string_view> labels;
    labels.reserve(n);
    for (const VizPoint& p : data.points) {
        // Each coordinate is narrowed to float and its bit pattern written, 12 bytes per point.
        for (const double v : {p.x, p.y, p.z}) put_little_endian(xyz, std::bit_cast<std::uint32_t>(static_cast<float>(v)));
        // at() always finds the name, since every point's category was inserted above.
        const std::uint32_t c = index.at(p.cat);
        if (narrow)
            put_little_endian(category, static_cast<std::uint16_t>(c));
        else
            put_little_endian(category, c);
        labels.push_back(p.label ? std::string_view(*p.label) : std::string_view());
    }

    std::string out;
    out.reserve(256 + 16 * n + (narrow ? 3 : 6) * n + 12 * n + extras_json.size());
    out += "{\"kind\":";
    append_script_string(out, kind);
    out += ",\"quality\":";
    json::append_float(out, data.evr);
    out += ",\"count\":" + std::to_string(n) + ",\"xyz\":\"";
    append_base64(out, xyz);
    out += "\",\"category_bytes\":";
    out += narrow ? "2" : "4";
    out += ",\"category\":\"";
    append_base64(out, category);
    out += "\",\"categories\":";
    append_string_table(out, categories);
    out += ",\"labels\":";
    append_string_table(out, labels);
    out += ",\"extras\":";
    // Missing extras become JSON null. Given extras are escaped whole, because strings the caller
    // wrote may hold "<".
    append_script_safe(out, extras_json.empty() ? std::string_view("null") : extras_json);
    out.push_back('}');
    return out;
}

}  // namespace korvane::viz
