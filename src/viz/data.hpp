// The points a sphere page shows, and the JSON object the page embeds.
#pragma once

#include <optional>
#include <span>
#include <string>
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

// {"evr":…,"points":[{"x":…,"y":…,"z":…,"r":…,"theta":…,"phi":…,"cat":…,"label":…},…]}, compact.
// The text goes inside a <script> element, so no string in it can end that element ("</" is
// written "<\/") or switch the HTML parser into its comment-like script states ("<!--" is
// written "\u003c!--"); both are the same string to a JSON or JavaScript reader.
std::string build_data_json(const VizData& data);

}  // namespace korvane::viz
