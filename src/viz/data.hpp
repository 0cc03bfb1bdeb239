// The points a sphere page shows, and the JSON object the page embeds.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/rows.hpp"
#include "pipeline/pipeline.hpp"
#include "projection/error.hpp"

namespace korvane::viz {

// Fields in JSON key order.
struct VizPoint {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double r = 0.0;
    double theta = 0.0;
    double phi = 0.0;
    std::string cat;
    std::optional<std::string> label;
};

struct VizData {
    double evr = 0.0;
    std::vector<VizPoint> points;
};

// Fits a (non-volumetric) magnitude-radius PCA and places every row. There are min(categories,
// rows) points; point i takes labels[i] when there is one.
Result<VizData, projection::ProjectionError> project_corpus(std::span<const std::string> categories,
                                                            const RowsView& embeddings,
                                                            std::span<const std::string> labels);

// The pipeline's own points, labelled with their item ids, and its projection's quality figure.
VizData pipeline_points(const pipeline::KorvanePipeline& pipeline);

// JSON text made safe inside a <script> element: no string in it can end that element ("</" is
// written "<\/") or switch the HTML parser into its comment-like script states ("<!--" is
// written "\u003c!--"); both are the same string to a JSON or JavaScript reader. Only strings
// can hold "<", so the rest of the text is never changed.
void append_script_safe(std::string& out, std::string_view json_text);
// `text` quoted as a JSON string, made safe the same way.
void append_script_string(std::string& out, std::string_view text);

// {"evr":…,"points":[{"x":…,"y":…,"z":…,"r":…,"theta":…,"phi":…,"cat":…,"label":…},…]}, compact.
// Its strings are made safe for a <script> element as above.
std::string build_data_json(const VizData& data);

}  // namespace korvane::viz
