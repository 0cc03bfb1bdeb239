/*
 * Turns embeddings or a pipeline's projected points into VizData and writes it as the compact JSON
 * object a sphere page embeds. project_corpus fits its own PCA and derives Cartesian coordinates
 * from each spherical projection. pipeline_points goes the other way, recomputing spherical
 * coordinates from the pipeline's stored Cartesian ones. build_data_json writes every point in
 * VizPoint field order and routes each string through append_script_string. Together with
 * append_script_safe, that rewrites any "</" or "<!--" so the text can sit inside a <script>
 * element.
 */
#include "viz/data.hpp"

#include <algorithm>
#include <string_view>

#include "common/json_writer.hpp"
#include "geometry/conversions.hpp"
#include "projection/pca.hpp"

namespace korvane::viz {

Result<VizData, projection::ProjectionError> project_corpus(std::span<const std::string> categories,
                                                            const RowsView& embeddings,
                                                            std::span<const std::string> labels) {
    auto fitted = projection::PcaProjection::fit(embeddings, projection::MagnitudeRadius{});
    // A failed fit returns its error unchanged and builds no points.
    if (!fitted) return Err{fitted.error()};
    const projection::PcaProjection& pca = fitted.value();
    VizData data;
    data.evr = pca.explained_variance_ratio();
    // Rows past the last category, and categories past the last row, are dropped: 5 categories and
    // 3 rows give 3 points.
    const std::size_t count = std::min(categories.size(), embeddings.size());
    data.points.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const geometry::SphericalPoint s = pca.project(embeddings[i]);
        // Both coordinate sets come from the same projection, so x, y, z and r, theta, phi always
        // name one point.
        const geometry::CartesianPoint c = geometry::spherical_to_cartesian(s);
        VizPoint& p = data.points.emplace_back();
        p.x = c.x;
        p.y = c.y;
        p.z = c.z;
        p.r = s.r;
        p.theta = s.theta;
        p.phi = s.phi;
        p.cat = categories[i];
        if (i < labels.size()) p.label = labels[i];
    }
    return data;
}

VizData pipeline_points(const pipeline::KorvanePipeline& pipeline) {
    VizData data;
    data.evr = pipeline.projection().explained_variance_ratio();
    const auto items = pipeline.projected_points();
    data.points.reserve(items.size());
    for (const auto& item : items) {
        // The pipeline hands over Cartesian positions only, so r, theta and phi are recomputed
        // from them here.
        const geometry::SphericalPoint s = geometry::cartesian_to_spherical({item.x, item.y, item.z});
        VizPoint& p = data.points.emplace_back();
        p.x = item.x;
        p.y = item.y;
        p.z = item.z;
        p.r = s.r;
        p.theta = s.theta;
        p.phi = s.phi;
        p.cat = std::string(item.category);
        p.label = std::string(item.id);
    }
    return data;
}

namespace {

// `key` carries its own punctuation, such as ",\"y\":", so the caller decides where commas and the
// opening brace go.
void append_number(std::string& out, const char* key, double value) {
    out += key;
    json::append_float(out, value);
}

}  // namespace

void append_script_safe(std::string& out, std::string_view json_text) {
    // Without a '<' neither pattern can occur, so the text is copied in one append.
    if (json_text.find('<') == std::string_view::npos) {
        out.append(json_text);
        return;
    }
    for (std::size_t i = 0; i < json_text.size(); ++i) {
        // The '/' is written as part of "<\/", so i skips it. A compare whose range runs past the
        // end returns nonzero, so a trailing '<' falls through to the plain copy.
        if (json_text.compare(i, 2, "</") == 0) {
            out += "<\\/";
            ++i;
        } else if (json_text.compare(i, 4, "<!--") == 0) {
            out += "\\u003c";
        } else {
            out.push_back(json_text[i]);
        }
    }
}

void append_script_string(std::string& out, std::string_view text) {
    if (text.find('<') == std::string_view::npos) {
        json::append_quoted(out, text);
        return;
    }
    // The text is quoted first and the quoted form is escaped, so the script pass sees exactly the
    // characters that reach the output.
    std::string quoted;
    json::append_quoted(quoted, text);
    append_script_safe(out, quoted);
}

std::string build_data_json(const VizData& data) {
    std::string out;
    // About 200 bytes per point is only an estimate; the string grows past it when needed.
    out.reserve(64 + data.points.size() * 200);
    out += "{\"evr\":";
    json::append_float(out, data.evr);
    out += ",\"points\":[";
    bool first = true;
    for (const VizPoint& p : data.points) {
        if (!first) out.push_back(',');
        first = false;
        append_number(out, "{\"x\":", p.x);
        append_number(out, ",\"y\":", p.y);
        append_number(out, ",\"z\":", p.z);
        append_number(out, ",\"r\":", p.r);
        append_number(out, ",\"theta\":", p.theta);
        append_number(out, ",\"phi\":", p.phi);
        out += ",\"cat\":";
        append_script_string(out, p.cat);
        out += ",\"label\":";
        // A point without a label gets JSON null rather than an empty string.
        if (p.label)
            append_script_string(out, *p.label);
        else
            out += "null";
        out.push_back('}');
    }
    out += "]}";
    return out;
}

}  // namespace korvane::viz
